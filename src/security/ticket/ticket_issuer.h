#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

class KeyStore;
class TicketValidator;

struct TicketUser {
  std::optional<std::string> userName;
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
};

// In seconds; points in time count from the epoch.
struct TicketTimes {
  uint64_t expiryTime = 0;
  uint64_t maxRenewalTimeSec = 0;  // Unless 0, the ticket ends at most this long after creation.
  std::optional<uint64_t> creationTimeSec;  // Now, when left out.
  uint64_t lastRenewalTime = 0;
};

struct TicketOptionalParams {
  bool canUserImpersonate = false;     // The issuing process's own user always may.
  bool canUserGenerateTicket = false;  // Counts only for a user who may impersonate.
  bool isExternal = false;
  bool isTenant = false;
  std::vector<IpAddr> ips;  // The addresses the ticket is bound to; any, when empty.
  std::vector<uint32_t> impersonatedUids;
  std::vector<uint32_t> impersonatedGids;
  std::vector<uint32_t> rids;
  bool isTempTicket = false;
  uint64_t clusterOpsMask = 0;
};

// Makes tickets, each with a fresh user key. Thread-safe. A failed call leaves `*ticketAndKey`
// alone: ENOENT when the store lacks the key, EINVAL for a bad key or key type or no expiry time.
class VEKT_EXPORT TicketIssuer {
 public:
  // The expiry time of a ticket that must not run out.
  static constexpr uint64_t MAX_EXPIRY_TIME = INT64_MAX / 10000;

  TicketIssuer(const KeyStore& keys, const TicketValidator& validator, uid_t processUid)
      : serverKeys_(keys), validator_(validator), processUid_(processUid) {}

  // Seals with the stored key of `keyType`.
  [[nodiscard]] int GenerateTicketAndKey(ServerKeyType keyType, const TicketUser& user,
                                         const TicketTimes& times,
                                         const TicketOptionalParams& params,
                                         TicketAndKey* ticketAndKey) const;
  [[nodiscard]] int GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, const Key& key,
                                                       const TicketUser& user,
                                                       const TicketTimes& times,
                                                       const TicketOptionalParams& params,
                                                       TicketAndKey* ticketAndKey) const;

  // Both open the source as `DecryptTicketAwait` does and pass on its user and rights, but not its
  // role ids or its temporary flag. A clone starts a new life. A renewal keeps the creation time
  // and the renewal limit, and gives ESTALE past that limit.
  [[nodiscard]] int CloneTicketAndKey(ServerKeyType keyType, const TicketAndKey& inTicketAndKey,
                                      uint64_t expiryTime, uint64_t maxRenewableTimeSec,
                                      bool isExternal, TicketAndKey* ticketAndKey) const;
  [[nodiscard]] int RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey& inTicketAndKey,
                                      std::span<const uint32_t> gids, uint64_t expiryTime,
                                      TicketAndKey* ticketAndKey) const;

 private:
  struct Successor;
  int OpenSource(const char* operation, ServerKeyType keyType, const TicketAndKey& source,
                 Successor* successor) const;

  const KeyStore& serverKeys_;
  const TicketValidator& validator_;
  const uid_t processUid_;
};

}  // namespace vekt::fs

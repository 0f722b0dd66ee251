#pragma once

#include <cstdint>
#include <string_view>

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

class Blacklist;
class IpAddr;
class KeyStore;

// Opens and checks what was sealed under a server key. A sealed ticket is one length byte, a
// `TicketDescriptor` of that length that names the key, and the `Ticket` as a payload. Thread-safe.
class VEKT_EXPORT TicketValidator {
 public:
  TicketValidator(const KeyStore& keys, const Blacklist& blacklist)
      : keys_(keys), blacklist_(blacklist) {}

  // Reads the descriptor alone. 0, or EINVAL also for a key type that has no name here.
  [[nodiscard]] static int GetTicketKeyType(const uint8_t* encryptedTicket, int len,
                                            ServerKeyType* keyType);

  // ENOENT without the key, EIO for a broken seal, ETIME when expired, EKEYREVOKED when
  // blacklisted, EINVAL when malformed or bound to addresses other than `clientIp` (which may be
  // null). A ticket that opens is left in `*ticket` even when it is refused.
  [[nodiscard]] int DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* ticket,
                                  const IpAddr* clientIp) const;

  // The same, but where the main RPC queue runs it waits its turn there, behind any blacklist
  // update already queued.
  [[nodiscard]] int DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* ticket,
                                       const IpAddr* clientIp) const;

  // Opens a message sealed under `ServerKey`; results as for a ticket.
  [[nodiscard]] int DecryptImpersonationMsg(std::string_view encryptedMsg,
                                            ImpersonationMsg* msg) const;

  // In the very second of its expiry a holder no longer uses a ticket, but a server still takes it.
  static bool IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey);
  static bool IsTicketExpired(const Ticket* ticket);

 private:
  const KeyStore& keys_;
  const Blacklist& blacklist_;
};

}  // namespace vekt::fs

#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/cpu_queue.h"
#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

// Users whose tickets were revoked. Each RPC queue has its own table, so that it sees an update
// and closes the connections concerned in one step; the RPC layer sends every update to every
// queue. Any other thread works on the main RPC queue's table. Thread-safe.
class VEKT_EXPORT Blacklist {
 public:
  // Times are milliseconds since the epoch. A user's time only grows, unless `reinitBlacklist`
  // empties the table first.
  void UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes, int numUids,
                           bool reinitBlacklist);
  void RemoveBlacklistedAe(const uint32_t* uids, int numUids);

  // 0 for a user who is not blacklisted.
  uint64_t GetBlacklistTime(uint32_t id) const;

  // Whether this is an external ticket made at or before its user's blacklist time.
  bool IsTicketBlacklisted(const Ticket* ticket) const;

 private:
  struct AeHashTable {
    mutable std::mutex mutex;  // Guards times.
    std::unordered_map<uint32_t, uint64_t> times;
  };
  std::array<AeHashTable, MAX_RPC_THREADS_PER_INSTANCE> aeHashTable_;
};

}  // namespace vekt::fs

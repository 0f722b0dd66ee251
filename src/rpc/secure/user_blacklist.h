#pragma once

#include <cstdint>
#include <vector>

#include "base/callback.h"

namespace vekt::fs {

// One change to the blacklist: the external tickets that user `uids[i]` got at or before
// `blacklistTimes[i]`, in milliseconds, are revoked.
struct BlacklistUpdate {
  std::vector<uint32_t> uids;
  std::vector<uint64_t> blacklistTimes;
  bool reinitBlacklist = false;  // Forget every earlier entry first.
};

// Carries changes of the blacklist to an RPC server of the caller's instance, each of which keeps
// its own. Any thread may call; both return at once. `serverId` is 0 to 3.
class UserBlacklist {
 public:
  // Also closes, with ECONNABORTED, the server's connections from holders of revoked tickets. Then
  // runs `cb`, if given, with 0: on the caller's queue, or on the server's if the caller has none.
  static void BlacklistUsersAndCloseConnections(BlacklistUpdate update, int serverId,
                                                CallbackFunc* cb = nullptr, void* cbarg = nullptr);

  static void RemoveFromBlacklist(std::vector<uint32_t> uids, int serverId);
};

}  // namespace vekt::fs

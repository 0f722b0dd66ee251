// Whom the calling thread acts for. A thread without a user of its own acts as the default user of
// whichever client it calls; a thread's user applies to every client of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cluster/identity/user_info.h"

namespace vekt::fs {

// A thread's user at one moment, "none" included: what an operation carries to another thread.
using CapturedUser = std::optional<UserInfo>;

// Every function concerns the calling thread only, and none takes a lock.
class ThreadUser {
 public:
  // The thread's record, or null. AddCredentials completes it in place.
  static UserInfo* Get();
  static CapturedUser Capture();

  // Allocates nothing once the thread has had as many groups, also after a ScopedUser took its
  // user away. The name is kept for the same uid.
  static void Set(uint32_t uid, std::span<const uint32_t> gids, uint32_t egid = kNoGid,
                  std::string_view impersonationMsg = {}, uint32_t clientIp = 0);
  static void Clear();
};

// Gives the thread back exactly its earlier user, or none, at the end of the scope.
class [[nodiscard]] ScopedUser {
 public:
  // Changes nothing yet; undoes whatever the scope sets. Its copy of the thread's user allocates
  // nothing once an earlier scope on the thread has given its storage back.
  ScopedUser();
  // Acts as `user`; with none, as the default user.
  explicit ScopedUser(CapturedUser user);
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;
  ~ScopedUser();

 private:
  CapturedUser saved_;
};

}  // namespace vekt::fs

// Running an asynchronous operation for a caller that blocks.
#pragma once

#include <optional>
#include <utility>

#include "cluster/call/async.h"
#include "cluster/identity/thread_user.h"
#include "cluster/identity/user_info.h"

namespace vekt::fs {

class CredentialsMsg;

// Starts `op` as the user whom `creds` name, or without them as the calling thread's user, and
// blocks until it has ended. The operation keeps that user on every thread that it moves to. The
// threads on which it must not be called are those of Async::Wait.
[[nodiscard]] inline int StartAndWait(Async op, const CredentialsMsg* creds = nullptr) {
  std::optional<ScopedUser> user;
  if (creds != nullptr) user.emplace(UserInfo::From(*creds));
  return std::move(op).Wait();
}

}  // namespace vekt::fs

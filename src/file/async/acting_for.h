// Steps that leave the queue for threads which serve every user in turn.
#pragma once

#include "cluster/call/async.h"
#include "cluster/identity/client_identity.h"
#include "cluster/identity/thread_user.h"

namespace vekt::fs {

class CredentialsMsg;

// Blocking(step), acting for `creds` if they are given. The thread's user is the operation's again
// afterwards, so that neither the thread nor the operation keeps the identity of a request.
template <typename Step>
auto BlockingAs(const ClientIdentity& identity, const CredentialsMsg* creds, Step step) {
  return Blocking([&identity, creds, step]() mutable {
    const ScopedUser restore;
    identity.SetThreadLocalUserInfo(creds);
    return step();
  });
}

}  // namespace vekt::fs

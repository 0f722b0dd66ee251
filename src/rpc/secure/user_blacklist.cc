/*
 * Carries a blacklist change to the RPC queue of the chosen server and applies it there. A
 * heap-allocated BlacklistWA travels with the request. After an addition, BlacklistAndClose also
 * closes the affected connections and may send the work area back to the caller's queue. Both
 * paths end in Finish, which frees it.
 */
#include "rpc/secure/user_blacklist.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "dispatch/dispatch.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

struct BlacklistWA {
  BlacklistUpdate update;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  // Evaluated when the work area is created, thus on the caller's thread, which is how the way
  // back is known.
  CpuQid srcCpuQid = GetMyQid();
  GlobalDispatchWA dispWA;
};

void RunAt(uint32_t qid, CallbackFunc* step, BlacklistWA* wa) {
  // The dispatch entry is part of the work area, which must therefore live until the step runs.
  // The return trip reuses it once the first step is running.
  GlobalDispatch::ExecuteAt(qid, step, wa, 0, 0, &wa->dispWA);
}

void CloseBlacklistedConnections(RpcBindingInstance& instance) {
  // All are chosen first, because a close can make a binding forget its peer's ticket.
  std::vector<std::pair<RpcConnection*, uint32_t>> revoked;
  for (RpcConnection* conn : instance.AllConnections()) {
    const auto ticket = conn->binding_->ticketObtained();
    if (ticket != nullptr && Security::GetSecurityInstance()->IsTicketBlacklisted(ticket.get())) {
      // The uid is copied now, since the ticket may be gone by the time it is logged.
      revoked.emplace_back(conn, ticket->usercreds().uid());
    }
  }
  for (const auto& [conn, uid] : revoked) {
    if (!conn->hasSocket()) continue;
    VEKT_RPC_LOG(*instance.server(), 1,
                 "Closing connection to [%s]:%u for uid %u because the ticket is blacklisted",
                 conn->ip_, conn->binding_->port_, uid);
    conn->CloseConnection(ECONNABORTED);
  }
}

void Finish(void* arg, int err) {
  // Frees the work area after the callback has returned.
  const std::unique_ptr<BlacklistWA> wa(static_cast<BlacklistWA*>(arg));
  if (wa->cb != nullptr) wa->cb(wa->cbarg, err);
}

void BlacklistAndClose(void* arg, int /*err*/) {
  auto* wa = static_cast<BlacklistWA*>(arg);
  const BlacklistUpdate& update = wa->update;
  Security::GetSecurityInstance()->UpdateBlacklistedAe(
      update.uids.data(), update.blacklistTimes.data(),
      static_cast<int>(std::min(update.uids.size(), update.blacklistTimes.size())),
      update.reinitBlacklist);
  auto* instance = RpcBindingInstance::Find(GetMyInstanceId(), GetRPCServerIdx(GetMyQid()));
  // Follows the update, so that tickets are judged by the new list. If there is no instance, the
  // list is still updated and the callback still runs.
  if (instance != nullptr) CloseBlacklistedConnections(*instance);

  // Without a callback or a queue to return to, the work ends on this thread.
  if (wa->cb == nullptr || wa->srcCpuQid < CpuQ_Min) return Finish(wa, 0);
  RunAt(wa->srcCpuQid, Finish, wa);
}

void RemoveFromBlacklistUsers(void* arg, int /*err*/) {
  const std::vector<uint32_t>& uids = static_cast<BlacklistWA*>(arg)->update.uids;
  Security::GetSecurityInstance()->RemoveBlacklistedAe(uids.data(), static_cast<int>(uids.size()));
  // No callback was set for a removal, so this only frees the work area.
  Finish(arg, 0);
}

}  // namespace

void UserBlacklist::BlacklistUsersAndCloseConnections(BlacklistUpdate update, int serverId,
                                                      CallbackFunc* cb, void* cbarg) {
  RunAt(GetRPCQid(serverId), BlacklistAndClose,
        new BlacklistWA{.update = std::move(update), .cb = cb, .cbarg = cbarg});
}

void UserBlacklist::RemoveFromBlacklist(std::vector<uint32_t> uids, int serverId) {
  RunAt(GetRPCQid(serverId), RemoveFromBlacklistUsers,
        new BlacklistWA{.update = {.uids = std::move(uids)}});
}

}  // namespace vekt::fs

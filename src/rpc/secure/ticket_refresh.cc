/*
 * Sends the current ticket of each listed binding to its peer and reports once when all the
 * answers are in. The scan starts one self-owned RefreshTicketWA per binding, and each of these
 * reports to the shared UpdateAllBindingWA when it ends. The counter there decides who runs the
 * callback.
 */
#include "rpc/secure/ticket_refresh.h"

#include <set>

#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/frame/program_ids.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kMaxResends = 5;

void OneFinished(UpdateAllBindingWA* all) {
  // The callback may dispose of the work area, so nothing may touch it after this.
  if (--all->counter == 0) all->cb(all, all->err);
}

struct RefreshTicketWA {
  void Send() {
    binding->SendRequest(ProgramId::SecureServer, RefreshTicketProc, &request, 0, nullptr,
                         RpcBinding::TimeoutSeconds(), &response, RefreshTicketCB, this, &rpcWA);
  }

  static void RefreshTicketCB(void* arg, int err) {
    auto* wa = static_cast<RefreshTicketWA*>(arg);
    RpcBinding& binding = *wa->binding;
    // Only transport errors are retried: five resends make six sends in all. A refusal arrives
    // with err 0 and is final.
    if (err != 0 && ++wa->retryCount <= kMaxResends) {
      VEKT_LOG("Failed to refresh ticket to %s retry %u", binding.GetPeerSockAddr(),
               wa->retryCount);
      return wa->Send();
    }
    if (err == 0) {
      if (wa->rpcWA.context != nullptr) binding.ConsumeStaleOrFreeContext(wa->rpcWA.context);
      err = wa->response.status();
    }
    // Read before the delete, because the parent is still needed afterwards.
    UpdateAllBindingWA* parent = wa->parent;
    delete wa;
    if (err != 0) {
      VEKT_LOG("Failed to update ticket to %s error %d", binding.GetPeerSockAddr(), err);
      parent->err = err;
    }
    OneFinished(parent);
  }

  RpcBinding* binding;
  UpdateAllBindingWA* parent;
  uint32_t retryCount = 0;
  RefreshTicketReq request;
  RefreshTicketResp response;
  RpcWorkArea rpcWA;
};

void RefreshTicket(RpcBinding* binding, UpdateAllBindingWA* parent) {
  binding->InitTicketAndKey();
  const auto ticket = binding->ticketAndKeyToUse();
  if (ticket == nullptr || binding->connectState() == ConnectState::Disconnect) return;
  auto* wa = new RefreshTicketWA{.binding = binding, .parent = parent};
  wa->request.set_encryptedticket(ticket->encryptedticket());
  // Counted before the send, so that the completion always has its own count to take back.
  ++parent->counter;
  wa->Send();
}

}  // namespace

void TicketRefresh::RefreshTicketOnAllBinding(void* arg, int /*err*/) {
  auto* all = static_cast<UpdateAllBindingWA*>(arg);
  // Keeps early completions from ending the refresh during the scan. With two sends the count goes
  // to 3, and the last of the three to finish runs the callback; with none, the scan itself does.
  all->counter = 1;  // Held by this scan.
  all->err = 0;
  if (RpcBindingInstance* instance = RpcBindingInstance::Find(all->iid, all->serverId)) {
    // Several connections can share a binding, which is to be refreshed once.
    std::set<RpcBinding*> visited;
    for (RpcConnection* conn : instance->directory().WellKnownConnections()) {
      if (visited.insert(conn->binding_).second) RefreshTicket(conn->binding_, all);
    }
  }
  OneFinished(all);
}

}  // namespace vekt::fs

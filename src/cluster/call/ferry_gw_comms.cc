/*
 * Sends one request to a volume's gateway and repeats it until GatewayResend calls it done. The
 * binding is looked up in a blocking step, the operation moves to the file's queue, and each
 * round's transport error, reply status and refusal flag go to GatewayResend::After, which picks
 * the next step. A refresh overwrites the same local binding, so the next round sends to whatever
 * gateway it then names.
 */
#include "cluster/call/ferry_gw_comms.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "base/clock.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/gateway_resend.h"
#include "cluster/call/proc.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

std::string Peer(RpcBinding* binding) {
  return binding != nullptr ? binding->GetPeerSockAddr() : std::string("none");
}

}  // namespace

Async FerryGWComms::SendReqToFERRYGw(FerryGwBindings& bindings, Fid fid, uint16_t procId,
                                     const Message* req, Message* resp, GetStatusFn getStatus,
                                     GatewayReplyData data) {
  RpcBinding* binding = nullptr;
  int err = co_await Blocking(
      [&bindings, &binding, fid] { return bindings.GetFerryGWBinding(fid.cid, &binding); });
  // A lookup can succeed and still yield null, so from here on the loop can rely on a binding.
  if (err == 0 && binding == nullptr) err = ENODEV;
  if (err != 0) {
    VEKT_TRACE(Client, Err, "SendReqToFERRYGw: Error in GetFerryGWBinding %llu.%llu.%llu err:%d",
               VEKT_FID(fid), err);
    co_return err;
  }
  const bool profile = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = profile ? MonotonicMillis() : 0;
  const bool withData = data.setup != nullptr || !data.iov.empty();
  // A setup callback takes precedence: when one is given, the caller's `iov` is passed on as
  // empty.
  SendOptions send{.replyData = data.setup != nullptr ? std::span<iovec>() : data.iov,
                   .iovSetupCB = data.setup,
                   .iovSetupCBArg = data.setupArg};
  const Proc proc{kGatewayProgram, GatewayProcedure(procId, withData)};
  GatewayResend resend;
  co_await OnQueue(fid);
  while (true) {
    // The same message serves every round, so fields left from an earlier reply must not reach
    // `getStatus`.
    resp->Clear();
    VEKT_TRACE(Client, Debug, ">SendReqToFERRYGw: 38.%d fid %llu.%llu.%llu gateway %s", procId,
               VEKT_FID(fid), Peer(binding));
    err = co_await FsrvComms::Transmit(binding, proc, req, resp, send);
    // After a transport error the reply is not read, and the status counts as 0.
    const int status = err == 0 && getStatus != nullptr ? getStatus(resp) : 0;
    const GatewayResend::Step step =
        resend.After(err, status, data.refused != nullptr && *data.refused);
    if (step.closeConnection) {
      (void)co_await Blocking([binding] { return RpcThr::CloseBinding(binding); });
    }
    if (step.action == GatewayResend::Action::kDone) {
      if (step.result == 0) break;
      VEKT_TRACE(Client, Err, "Got response from gateway %s for procid %lld err %lld cid %lld",
                 Peer(binding), procId, step.result, fid.cid);
      co_return step.result;
    }
    // With `err` 0 the status was ENODEV, the one status that is sent again, so `cause` is not 0
    // here.
    const int cause = err != 0 ? err : status;
    VEKT_TRACE(Client, Debug, "SendReqToFERRYGw: FERRYGw %s RPC error%s(%lld) failed",
               Peer(binding), STRERROR(cause), cause);
    if (step.action == GatewayResend::Action::kPauseAndRefresh) {
      // A timer: the executor's threads wait for flushes meanwhile, and no queue is held up.
      co_await Delay(std::chrono::seconds(GatewayResend::kPauseSecs));
    }
    err = co_await Blocking(
        [&bindings, &binding, fid] { return bindings.RefreshFerryGWBinding(&binding, fid.cid); });
    // A volume that no gateway serves now has no binding to send over.
    if (err == 0 && binding == nullptr) err = ENODEV;
    // A failed refresh ends the request at once, however many resends are left.
    if (err != 0) {
      VEKT_TRACE(Client, Err, "SendReqToFERRYGw: RPC error%s(%lld) to FERRYGw failed",
                 STRERROR(err), err);
      co_return err;
    }
  }
  // Only success gets here. The time covers sends, pauses and refreshes, but not the first lookup,
  // which ended before `start` was read.
  if (profile) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: FerryGWRPC proc %d FID %u.%u.%u error %d took %ld msec to %s", procId,
               VEKT_FID(fid), 0, MonotonicMillis() - start, Peer(binding));
  }
  VEKT_TRACE(Client, Debug, "<SendReqToFERRYGw: Success 38.%d fid %llu.%llu.%llu gateway %s",
             procId, VEKT_FID(fid), Peer(binding));
  co_return 0;
}

}  // namespace vekt::fs

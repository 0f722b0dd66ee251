/*
 * Sends one try without waiting and relays its end to the owner. Send stores the owner's callback,
 * Replied records the RPC's error and runs it, and Answered then combines that error with the
 * reply's own status.
 */
#include "table/data/sent_try.h"

#include "cluster/call/client_stats.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {

void SentTry::Send(const CallTry& attempt, const RpcThr::Message* request, RpcThr::Message* reply,
                   SendOptions send, CallbackFunc* done, void* arg) {
  // Stored before sending, because the callback may run, and the owner move on, before SendRequest
  // returns.
  attempt_ = attempt;
  done_ = done;
  doneArg_ = arg;
  send.asyncCB = Replied;
  send.asyncCBarg = this;
  ClientStatsRpcStart(attempt_.proc.progId, attempt_.proc.procId);
  (void)RpcThr::SendRequest(attempt_.binding, attempt_.proc.progId, attempt_.proc.procId, request,
                            reply, send);
}

void SentTry::Replied(void* arg, int err) {
  auto& self = *static_cast<SentTry*>(arg);
  self.err_ = err;
  self.done_(self.doneArg_, 0);
}

bool SentTry::Answered(const Call& call) const {
  // Closes the count that Send opened, whatever the outcome.
  ClientStatsRpcEnd(attempt_.proc.progId, attempt_.proc.procId);
  if (err_ != 0 || call.Status() != 0) return false;
  VEKT_TRACE(Client, Debug, "Successfully received response from %s to rpc %lld.%lld",
             attempt_.binding->GetPeerSockAddr(), attempt_.proc.progId, attempt_.proc.procId);
  return true;
}

}  // namespace vekt::fs

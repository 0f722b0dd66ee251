/*
 * Starts the calls of a binding. SendRequest fills the work area on the caller's thread, and
 * NewCall takes it on in the RPC thread. A call that stays in this process branches off there;
 * another gets an id, enters the call table and the timer, and goes to a connection, dialled first
 * if the binding is disconnected.
 */
#include "rpc/binding/call_sender.h"

#include <cerrno>
#include <utility>

#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/rdma_hooks.h"
#include "rpc/server/local_calls.h"

namespace vekt::fs {

RpcBinding& CallSender::self() { return static_cast<RpcBinding&>(*this); }

void CallSender::SendRequest(uint16_t programId, uint16_t procedureId,
                             const google::protobuf::MessageLite* request, int iovlen, iovec* iov,
                             uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                             CallbackFunc* done, void* arg, RpcWorkArea* wa, bool encryptProtobuf,
                             bool hasRdmaPayload) {
  wa->Begin(RpcWorkArea::Kind::kRequest, &self(), done, arg);
  if (self().connectState() == ConnectState::Unusable) return done(arg, EPROTO);
  wa->programId = programId;
  wa->procedureId = procedureId;
  wa->requestMsg = request;
  wa->replyMsg = reply;
  wa->iov = iov;
  wa->iovlen = iovlen;
  // Widened before the product: 5,000,000 seconds make 5,000,000,000 ms, more than 32 bits hold.
  wa->timeoutMillis_ = timeoutSeconds * uint64_t{1000};
  wa->encryptProtobuf_ = encryptProtobuf;
  wa->hasRdmaPayload_ = hasRdmaPayload;
  RunOnRpcThread(wa, [](void* call, int) {
    static_cast<RpcWorkArea*>(call)->callBinding->NewCall(static_cast<RpcWorkArea*>(call));
  });
}

void CallSender::NewCall(RpcWorkArea* wa) {
  RpcBinding& binding = self();
  if (wa->hasRdmaPayload_) wa->iovlen = 0;
  wa->encryptMsg_ = binding.secure_;
  // The no-time-out mark is a bit of the procedure number: it is read first and then cleared, so
  // that later steps see the bare number.
  wa->doNotTimeout_ = (wa->procedureId & kNoTimeoutProcBit) != 0;
  wa->procedureId &= ~kNoTimeoutProcBit;
  wa->responseReceived_ = false;
  wa->replyHasRdmaPayload_ = false;
  if (binding.IsInProcess()) return LocalRequest(wa);

  if (!wa->isAuthRequest_) CloseIfIdle();
  if (binding.connectState() == ConnectState::Unusable) return CallAllCBs(wa, EADDRNOTAVAIL);
  wa->callId = ++nextCallId_;
  // Entered after CloseIfIdle, so that closing the old connections cannot fail this call too, and
  // before the connect or send, so that whatever ends the call finds it in both places.
  binding.calls_.SaveCallWA(wa);
  binding.instance().timer().RememberWA(wa);
  if (binding.connectState() == ConnectState::Disconnect && !binding.ConnectToPeer()) return;
  binding.XmitOnAnyConnection(wa);
}

bool CallSender::CanStartInPlace() {
  const RpcBinding& binding = self();
  const RdmaHelper& rdma = *g_RdmaHelper;
  return binding.connectState() == ConnectState::Connected && !binding.secure_ && !binding.anon_ &&
         !binding.IsInProcess() && binding.rdmaPort() == 0 && rdma.GetRdmaServerFunc == nullptr &&
         rdma.RdmaDisconnectFunc == nullptr &&
         !IdleTooLong(binding.instance().timer().rpcStartEra());
}

// A middlebox may have dropped a connection that has been quiet for long, and would not say so.
void CallSender::CloseIfIdle() {
  const uint64_t now = self().instance().timer().rpcStartEra();
  const bool idle = IdleTooLong(now);
  lastSendRequestEra_ = now;
  if (idle && self().connectState() != ConnectState::Disconnect) {
    self().CloseAllConnections(ECONNRESET);
  }
}

bool CallSender::IdleTooLong(uint64_t now) const {
  // Both sides count tenths of a second. A setting of 800 seconds gives 800 * 3 / 4 * 10 = 6000: a
  // gap of 6000 eras still passes, 6001 is too long.
  const uint32_t threshold = RpcBinding::BindingInactiveThreshold();
  return threshold != 0 && now - lastSendRequestEra_ > threshold;
}

// With a connect time-out of 5000, a call gets 5000 ms until the binding is connected, and the
// general time-out from then on.
uint64_t CallSender::GetTimeoutMillis() {
  const int connectMillis = RpcBinding::ConnectTimeoutMillis();
  const bool connected = self().connectState() == ConnectState::Connected;
  return connected || connectMillis <= 0 ? RpcBinding::TimeoutMillis()
                                         : static_cast<uint64_t>(connectMillis);
}

}  // namespace vekt::fs

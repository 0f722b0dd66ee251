// A call's first try sent from the calling thread without waiting: where it went, who hears of its
// reply, and how the RPC ended. The reply is read on the RPC thread, which calls back at once, so
// that the call's owner hears of it with one hand-off; the owner then takes the reply as the
// call's answer, or hands the try to the asynchronous driver to be judged as the call's first.
#pragma once

#include "base/callback.h"
#include "cluster/call/call.h"
#include "rpc/front/rpc_thr.h"

namespace vekt::fs {

class SentTry {
 public:
  // Sends `request` (null: the lone buffer of `send.requestData` is the message) with `reply`,
  // on `attempt`'s binding, counted in the statistics. `done(arg, 0)` then runs exactly once, on
  // the RPC thread that read the reply or inside this call, and must not block; whoever owns the
  // try may have gone on before this returns.
  void Send(const CallTry& attempt, const RpcThr::Message* request, RpcThr::Message* reply,
            SendOptions send, CallbackFunc* done, void* arg);

  // After done, for an owner that parses the reply itself: the RPC's outcome once it has, which is
  // EPROTO for a reply that does not parse, as the RPC layer's own parse would have ended it.
  void Unpacked(int err) { err_ = err; }

  // After done, once: whether the RPC succeeded and `call`'s reply, which it came into, says 0.
  [[nodiscard]] bool Answered(const Call& call) const;

  // For the driver that judges the try as the call's first.
  MadeTry Made() const { return {.attempt = attempt_, .err = err_}; }

 private:
  static void Replied(void* arg, int err);

  CallTry attempt_;
  CallbackFunc* done_ = nullptr;
  void* doneArg_ = nullptr;
  int err_ = 0;
};

}  // namespace vekt::fs

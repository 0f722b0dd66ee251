// The asynchronous driver: sends a Call to the right file server until it succeeds or the reply
// policy gives it up, and never blocks a work queue.
#pragma once

#include <cstdint>
#include <utility>

#include "cluster/call/async.h"
#include "cluster/call/call.h"
#include "cluster/call/reply_policy.h"
#include "cluster/client_core.h"
#include "vekt/export.h"

namespace vekt::fs {

// Whatever is passed by reference or pointer must outlive the step. A request stays on the work
// queue that it starts on; started on none, it moves to that of its target.
class VEKT_EXPORT FsrvComms {
 public:
  FsrvComms() = delete;

  // The whole of an operation; see call.h. `context` is passed on to its Apply.
  template <typename Op, typename... Context>
  static Async Run(ClientCore& core, Op op, Context&... context) {
    return RunOn(/*fileQueue=*/false, core, std::move(op), context...);
  }

  // The same, always on the queue of its target.
  template <typename Op, typename... Context>
  static Async RunOnFileQueue(ClientCore& core, Op op, Context&... context) {
    return RunOn(/*fileQueue=*/true, core, std::move(op), context...);
  }

  // The two halves, for a pager or a caller that works on the messages itself.

  template <typename Op>
  static Async Prepare(ClientCore& core, TypedCall<Op>& call) {
    CallUser user;
    if constexpr (requires { call.op.User(); }) user = call.op.User();
    const auto prepare = [&core, &call] {
      const int err = call.Prepare(core);
      if (err != 0) TraceUnprepared(call, err);
      return err;
    };
    return MustOffload(core, user) ? Offloaded(prepare) : Async::Ready(prepare());
  }

  // Starts with a fresh try counter and sends the request as it then stands. `neverGiveUp` retries
  // as on a hard mount, whatever the client's. `outcome`, if given, learns whether an earlier try
  // may have been carried out, and whether the last one found no server and sent nothing. With
  // `made`, that try is judged as the first, and the next is sent only if the reply policy asks.
  static Async SendRequestToFsrv(ClientCore& core, Call& call, CallResult* outcome = nullptr,
                                 bool neverGiveUp = false, const MadeTry* made = nullptr);

  // ClientIdentity::AddCredentials for the operation's user, or a copy of `given`.
  static Async AddCredentials(ClientCore& core, const CredentialsMsg* given, CredentialsMsg* creds);

  // The pieces, for a request with a loop of its own.

  // Fills in the binding and the server. Without one, the result is never 0. `options` name the
  // server of the container's record that the request alone goes to, and whether to look for one
  // as a soft mount would (ContainerLocator::GetBinding).
  static Async GetBinding(ClientCore& core, Fid fid, Access access, CallTry* attempt,
                          const CallOptions& options = {});

  // One RPC, counted in the statistics; EAGAIN at once if the server is marked down, unless
  // `checkAlive` is false. With `replyQueue` the operation goes on on that work queue, wherever it
  // was sent from: a thread that serves no queue hands the request to the socket itself and is
  // free again at once.
  static Async SendRequestToServer(ClientCore& core, const CallTry& attempt,
                                   const RpcThr::Message* request, RpcThr::Message* reply,
                                   const SendOptions& send, bool checkAlive = true,
                                   uint32_t replyQueue = 0);

  // One RPC on any binding.
  static auto Transmit(RpcBinding* binding, Proc proc, const RpcThr::Message* request,
                       RpcThr::Message* reply, SendOptions send = {}) {
    return Completion([=](CallbackFunc* cb, void* arg) mutable {
      send.asyncCB = cb;
      send.asyncCBarg = arg;
      (void)RpcThr::SendRequest(binding, proc.progId, proc.procId, request, reply, send);
    });
  }

  // Applies the reply policy to a try that ended with RPC error `err` or reply status `status`:
  // repairs the container cache, moves the counter and waits. Go on while ShouldRetry says so.
  static Async HandleServerReply(ClientCore& core, int err, int status, const CallTry& attempt,
                                 Fid fid, Access access, TryCounter* counter, MountMode mount,
                                 RefreshableTable* table = nullptr);

 private:
  template <typename Op, typename... Context>
  static Async RunOn(bool fileQueue, ClientCore& core, Op op, Context&... context) {
    TypedCall<Op> call(std::move(op));
    CallResult result;
    result.err = co_await Prepare(core, call);
    if (result.err != 0) co_return result.err;
    if (fileQueue) co_await OnQueue(call.Target());
    result.err = co_await SendRequestToFsrv(core, call, &result);
    co_return call.Finish(result, context...);
  }

  // Whether this thread must not block, and finding out who `user` is could.
  static bool MustOffload(ClientCore& core, const CallUser& user);
  static void TraceUnprepared(const Call& call, int err);

  template <typename Step>
  static Async Offloaded(Step step) {
    co_return co_await Blocking(step);
  }
};

}  // namespace vekt::fs

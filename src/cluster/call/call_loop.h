// The blocking driver: sends a Call to the right file server until it succeeds or the reply policy
// gives it up.
#pragma once

#include <cstdint>
#include <utility>

#include "cluster/call/call.h"
#include "cluster/call/reply_policy.h"
#include "cluster/call/server_features.h"
#include "vekt/export.h"

namespace vekt::fs {

class CidCache;

// One per client. Any number of threads may use it at once, but no RPC or dispatch thread: it waits
// for replies and sleeps through back-offs, on a hard mount for ever.
class VEKT_EXPORT CallLoop {
 public:
  CallLoop(ClientIdentity& identity, CidCache& cidCache)
      : identity_(identity), cidCache_(cidCache) {}

  // The whole of an operation; see call.h. `context` is passed on to its Apply.
  template <typename Op, typename... Context>
  [[nodiscard]] int Run(Op op, Context&... context) {
    TypedCall<Op> call(std::move(op));
    if (const int err = Prepare(call)) return err;
    return call.Finish(Send(call), context...);
  }

  // The two halves, for a pager or a caller that works on the messages itself. Every Send starts
  // with a fresh try counter and sends the request as it then stands. When no server can be bound
  // it returns the container cache's code, with `nothingSent`.
  template <typename Op>
  [[nodiscard]] int Prepare(TypedCall<Op>& call) {
    return call.Prepare(identity_);
  }
  [[nodiscard]] CallResult Send(Call& call);
  // Send after a first try that the caller made itself with the call's request as it stands. That
  // try is judged as the first, on the same counter, and the next is sent only if the reply
  // policy asks.
  [[nodiscard]] CallResult SendAfter(Call& call, const MadeTry& made);

  // The pieces, for a request with a loop of its own.

  MountMode Mount(bool forceSoftMount = false) const;
  bool isHardMount(bool forceSoftMount = false) const { return Mount(forceSoftMount).hard(); }

  // One RPC, counted in the statistics. Returns the RPC's error.
  [[nodiscard]] static int Transmit(const CallTry& attempt, const RpcThr::Message* request,
                                    RpcThr::Message* reply, const SendOptions& send = {});

  // Applies the reply policy to a try that ended with RPC error `err` or reply status `status`:
  // repairs the container cache, moves the counter and sleeps. Go on while ShouldRetry says so.
  [[nodiscard]] int HandleRpcReply(int err, int status, const CallTry& attempt, Fid fid,
                                   Access access, TryCounter* counter,
                                   const CallOptions& options = {});

  // HandleRpcReply up to the sleep, which is left to the caller. Blocks only in a repair.
  Verdict Judge(int err, int status, const CallTry& attempt, Fid fid, Access access,
                TryCounter counter, const CallOptions& options);

  // Makes a repair that the policy asked for and returns its answer. For either driver.
  int MakeRepair(Repair repair, const CallTry& attempt, uint32_t cid, bool isUpdate,
                 const CallOptions& options);

  // A call on a binding that the caller holds, tried up to three times while the server asks for
  // that. The container cache is not involved.
  template <typename Reply>
  [[nodiscard]] static int MakeRpcBindingCall(RpcBinding* binding, Proc proc,
                                              const RpcThr::Message* request, Reply* reply) {
    return CallOnBinding(binding, proc, request, reply, &GetRespStatus<Reply>);
  }

  // Reads the status of a reply whose type has been forgotten.
  using StatusReader = int(const RpcThr::Message& reply);
  template <typename Reply>
  static int GetRespStatus(const RpcThr::Message& reply) {
    return static_cast<const Reply&>(reply).status();
  }

  ServerFeatures& features() { return features_; }

 private:
  static int CallOnBinding(RpcBinding* binding, Proc proc, const RpcThr::Message* request,
                           RpcThr::Message* reply, StatusReader* readStatus);
  // Send's loop, entered with the caller's try when `made` is set.
  CallResult Drive(Call& call, const MadeTry* made);
  // May turn `access` from the master to any copy, for this try's verdict and the ones after.
  // With `sentErr`, the try was already made on `attempt` and ended with that RPC error: it is
  // judged, not sent.
  int TryOnce(Call& call, const CallTry& attempt, const CallOptions& options, Access* access,
              TryCounter* counter, bool* unanswered, const int* sentErr = nullptr);

  ClientIdentity& identity_;
  CidCache& cidCache_;
  ServerFeatures features_;
};

// Times one try, but reads the clock only if the slow-call trace or the profile trace wants it.
class TryTimer {
 public:
  void Start();
  // Both return -1 when their trace is not to be written, else the milliseconds since Start.
  int64_t SlowMillis() const;
  int64_t ProfileMillis() const;

 private:
  uint64_t startMicros_ = 0;
  bool running_ = false;
};

}  // namespace vekt::fs

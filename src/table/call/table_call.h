// How the table client calls the table service: one description per procedure, run by the file
// client's two drivers against the server of a tablet's container.
//
//   struct IncrementOp {
//     using Request = IncrementRequest;
//     using Reply = IncrementResponse;
//     static constexpr Access kAccess = Access::kUpdateReadOnCopy;
//     static constexpr Proc kProc = VEKT_DB_PROC(IncrementProc);
//     static constexpr bool kCheckServerAlive = false;
//
//     Fid tablet;
//     std::string_view key;
//
//     Fid Target() const { return tablet; }
//     void Fill(Request& request) const;  // The tablet and the row; the driver adds `creds`.
//     bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
//     void Trace(TraceAs as) const {
//       VEKT_CALL_TRACE(as, "IncrementProc tablet %u.%u.%u", VEKT_FID(tablet));
//     }
//   };
//
//   int err = RunTableCall(core.calls(), IncrementOp{tablet, key});
//   Async twin: co_return co_await RunTableCallAsync(core, IncrementOp{tablet, key});
//
// The hooks are call.h's. What table procedures choose among them:
// - kAccess: kRead for lookups; kUpdate for puts and update-and-get, which must reach the master;
//   kUpdateReadOnCopy for the rest, so that a snapshot or a mirror is read from its replicas.
// - kCheckServerAlive: true skips a server marked down as an EAGAIN try; false sends to it and
//   lets its failure be reported.
// - EndsAt: the statuses that go back to the caller at once, the reply policy unasked.
// - Options(): `{.table = &state}` for the calls whose plain-text refusal (EILSEQ) is mended by
//   fetching the table's attributes again; see TableState.
// - NoServer and Slow: the calls that name their fid when no server is found or a try is slow
//   hand these to request_traces.h.
//
// The result of a table call is 0; a positive errno, from the reply's status or the reply policy;
// or, when no server of the container could be bound so that nothing was sent, the negated code
// of the container cache (-ENODEV, -EINVAL, -EPERM). Callers such as the scanner rely on the sign.
#pragma once

#include <cerrno>
#include <utility>

#include "cluster/call/async.h"
#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/proc.h"

namespace vekt::fs {

class ClientCore;

// The key lies outside the tablet (ERANGE) or the tablet is gone (ESTALE): the caller looks the
// tablet up again and repeats the call.
constexpr bool NeedsTabletMapRefresh(int status) { return status == ERANGE || status == ESTALE; }

// What a table call returns for how its last try ended and what its operation made of it.
constexpr int TableCallResult(const CallResult& result, int finished) {
  return result.nothingSent ? -result.err : finished;
}

// Blocks the calling thread, which may be any but an RPC or dispatch thread. `context` is passed on
// to the operation's Apply, which runs also when nothing was sent.
template <typename Op, typename... Context>
[[nodiscard]] int RunTableCall(CallLoop& calls, Op op, Context&... context) {
  TypedCall<Op> call(std::move(op));
  if (const int err = calls.Prepare(call)) return err;
  const CallResult result = calls.Send(call);
  return TableCallResult(result, call.Finish(result, context...));
}

// The same on a work queue, never blocking it. What is passed by reference must outlive the step.
template <typename Op, typename... Context>
Async RunTableCallAsync(ClientCore& core, Op op, Context&... context) {
  TypedCall<Op> call(std::move(op));
  CallResult result;
  result.err = co_await FsrvComms::Prepare(core, call);
  if (result.err != 0) co_return result.err;
  result.err = co_await FsrvComms::SendRequestToFsrv(core, call, &result);
  co_return TableCallResult(result, call.Finish(result, context...));
}

}  // namespace vekt::fs

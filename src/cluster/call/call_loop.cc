/*
 * Sends a request repeatedly until it succeeds or the reply policy ends it. Drive takes a binding
 * from the container cache, TryOnce makes one try, and HandleRpcReply runs the policy, makes its
 * repair and sleeps; ShouldRetry then decides from the error and the counter. The counter, the
 * access mode and the unanswered flag live in Drive and carry over between tries. TryOnce ends a
 * call early by raising the counter to the hard-mount limit. CallOnBinding is a separate short
 * loop without cache or policy.
 */
#include "cluster/call/call_loop.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/clock.h"
#include "cluster/call/backoff.h"
#include "cluster/call/client_stats.h"
#include "cluster/call/reply_traces.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/settings.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kBindingCallTries = 3;

// A negative time means that the trace is not wanted. The call is offered the slow trace first,
// and the general line is written only when TraceSlow returns false.
void TraceTiming(const Call& call, const CallTry& attempt, const TryTimer& timer, int err) {
  if (const int64_t millis = timer.SlowMillis(); millis >= 0 && !call.TraceSlow(attempt, millis)) {
    call.Trace(TraceAs::kError);
    VEKT_TRACE(Client, Err, "%s to fileserver %s took %ld ms error %d", attempt.proc.name,
               attempt.binding->GetPeerSockAddr(), millis, err);
  }
  if (const int64_t millis = timer.ProfileMillis(); millis >= 0) {
    call.Trace(TraceAs::kProfile);
    VEKT_TRACE(ClntProfileRpc, Debug, "Profile: %s to fileserver %s took %ld ms error %d",
               attempt.proc.name, attempt.binding->GetPeerSockAddr(), millis, err);
  }
}

}  // namespace

MountMode CallLoop::Mount(bool forceSoftMount) const {
  return {cidCache_.isHardMount(), forceSoftMount};
}

CallResult CallLoop::Send(Call& call) { return Drive(call, nullptr); }

CallResult CallLoop::SendAfter(Call& call, const MadeTry& made) { return Drive(call, &made); }

CallResult CallLoop::Drive(Call& call, const MadeTry* made) {
  const CallOptions options = call.Options();
  const uint32_t cid = call.Target().cid;
  Access access = call.access();
  CallResult result;
  TryCounter counter;
  bool unanswered = false;
  while (true) {
    // Set before the try, so it speaks of earlier tries only: if try 1 loses its reply and try 2
    // succeeds, it is true, while a lone failed try leaves it false.
    result.maybeRepeated = unanswered;
    if (made != nullptr) {
      // Clearing `made` lets the caller's try be judged just once; a retry then takes its binding
      // from the cache below.
      const MadeTry first = *std::exchange(made, nullptr);
      result.err =
          TryOnce(call, first.attempt, options, &access, &counter, &unanswered, &first.err);
      if (!ShouldRetry(result.err, counter, Mount(options.forceSoftMount))) return result;
      continue;
    }
    CallTry attempt;
    attempt.binding = cidCache_.GetBinding(cid, IsUpdate(access), &attempt.serverId, &result.err,
                                           options.forceSoftMount, options.serverPosition);
    // Asked again for every try, since a repair may have switched features off in the meantime. It
    // comes before the null check because the failure trace prints the name.
    attempt.proc = call.Procedure(features_);
    attempt.isUpdate = IsUpdate(access);
    if (attempt.binding == nullptr) {
      const bool quiet = options.forceSoftMount;
      if (!call.TraceNoServer(result.err)) {
        call.Trace(quiet ? TraceAs::kDebug : TraceAs::kError);
        VEKT_TRACE_AT(Module::Client, quiet ? TraceLevel::Debug : TraceLevel::Err,
                      "%s GetBinding failed for cid %u", attempt.proc.name, cid);
      }
      // A copy has no master to find; its replicas are asked at once, and this is no try.
      if (access == Access::kUpdateReadOnCopy && cidCache_.IsSnapOrMirror(cid)) {
        access = Access::kRead;
        continue;
      }
      if (!quiet) cidCache_.DumpCidInfo(cid);
      result.nothingSent = true;
      return result;
    }
    result.err = TryOnce(call, attempt, options, &access, &counter, &unanswered);
    if (!ShouldRetry(result.err, counter, Mount(options.forceSoftMount))) return result;
  }
}

int CallLoop::TryOnce(Call& call, const CallTry& attempt, const CallOptions& options,
                      Access* access, TryCounter* counter, bool* unanswered, const int* sentErr) {
  TryTimer timer;
  // Started before the liveness check and read after the policy has run, so the time traced at the
  // end includes repairs and back-off. For a try that the caller made, the RPC itself is not in
  // it.
  timer.Start();
  // A try already made went to a server that was alive enough to be sent to.
  const bool alive =
      sentErr != nullptr || !call.checksServerAlive() || cidCache_.IsServerAlive(attempt.serverId);
  const int limit = Mount(options.forceSoftMount).TryLimit();
  // Stays EAGAIN when the server is not alive and no soft mount is forced: nothing is sent, yet
  // the policy judges it like a failed try.
  int err = EAGAIN;
  int status = 0;
  if (alive || options.forceSoftMount) {
    if (!alive) counter->numTries = limit;
    if (sentErr != nullptr) {
      err = *sentErr;
    } else {
      if (VEKT_TRACE_ON(Client, Debug)) {
        VEKT_TRACE(Client, Debug, "%s to fileserver %s", attempt.proc.name,
                   attempt.binding->GetPeerSockAddr());
        call.Trace(TraceAs::kDebug);
      }
      SendOptions send;
      if (const int prepareErr = call.PrepareTry(attempt, send)) {
        // Nothing went out, and no other server would fare better.
        counter->numTries = MountMode{.hardClient = true}.TryLimit();
        TraceTiming(call, attempt, timer, prepareErr);
        return prepareErr;
      }
      err = Transmit(attempt, &call.RequestMessage(), &call.ReplyMessage(), send);
    }
    // Read only after a successful RPC, so err and status are never both nonzero below.
    if (err == 0) status = call.Status();
    // A rejection is an answer: the server did not carry the request out.
    if (err != 0 && err != ENOSYS) *unanswered = true;
    if (err == 0 && status != 0 && call.EndsAt(status)) {
      // Ends the request with a counter that no client's limit lets go on.
      counter->numTries = MountMode{.hardClient = true}.TryLimit();
      TraceTiming(call, attempt, timer, status);
      return status;
    }
  } else if (counter->numTries == limit - 1) {
    cidCache_.DumpCidInfo(call.Target().cid);
  }
  // Done before the policy runs, so that this failure is already judged as a read's. Once turned,
  // the access never goes back.
  if (*access == Access::kUpdateReadOnCopy && (err != 0 || status != 0) &&
      cidCache_.IsSnapOrMirror(call.Target().cid)) {
    *access = Access::kRead;
  }
  // What the server may have carried out is not sent again when it would be carried out twice:
  // the failure ends the call, once the policy has made its repairs.
  const int lost = *unanswered && err != 0 && !call.repeatable() ? err : 0;
  // Suppose the first try of an unrepeatable call fails. ETIMEDOUT sets both unanswered and lost,
  // so the call returns ETIMEDOUT whatever the policy answers; ENOSYS leaves both clear, and the
  // policy may ask for another try.
  err = HandleRpcReply(err, status, attempt, call.Target(), *access, counter, options);
  if (lost != 0) {
    counter->numTries = MountMode{.hardClient = true}.TryLimit();
    err = lost;
  }
  TraceTiming(call, attempt, timer, err);
  return err;
}

int CallLoop::Transmit(const CallTry& attempt, const RpcThr::Message* request,
                       RpcThr::Message* reply, const SendOptions& send) {
  const Proc& proc = attempt.proc;
  ClientStatsRpcStart(proc.progId, proc.procId);
  // The flag goes only into the number that is sent. The statistics get the bare procId, because
  // their lookup matches exact procedure numbers.
  const uint16_t procId = proc.procId | (attempt.neverTimeOut ? kRpcNeverTimeOut : 0);
  const int err = RpcThr::SendRequest(attempt.binding, proc.progId, procId, request, reply, send);
  ClientStatsRpcEnd(proc.progId, proc.procId);
  return err;
}

int CallLoop::HandleRpcReply(int err, int status, const CallTry& attempt, Fid fid, Access access,
                             TryCounter* counter, const CallOptions& options) {
  const Verdict verdict = Judge(err, status, attempt, fid, access, *counter, options);
  *counter = verdict.counter;
  if (verdict.delay.count() > 0) SleepFor(verdict.delay);
  return verdict.result;
}

// The order matters: the diagnosis picks the repair, and the repair's answer is an input to the
// verdict. attempt.binding must not be null, since the traces dereference it.
Verdict CallLoop::Judge(int err, int status, const CallTry& attempt, Fid fid, Access access,
                        TryCounter counter, const CallOptions& options) {
  TryFacts facts = FactsOfTry(attempt, access, err, status, Mount(options.forceSoftMount), counter,
                              options.table, Driver::kBlocking);
  facts.unsupportedIsFinal = options.unsupportedIsFinal;
  const Diagnosis diagnosis = DiagnoseTry(facts);
  const ReplyTraces traces{facts, *attempt.binding, fid, options.table};
  traces.Diagnosed(diagnosis);
  const int answer = MakeRepair(diagnosis.repair, attempt, fid.cid, facts.isUpdate, options);
  const Verdict verdict = JudgeTry(facts, diagnosis, answer);
  if (verdict.result != 0) traces.Judged(diagnosis, answer, verdict);
  return verdict;
}

// Removing a server, reporting a node failure and refreshing the table return a code that goes
// into the verdict; the other repairs answer 0. Feature changes stay in features_ and so affect
// later calls too.
int CallLoop::MakeRepair(Repair repair, const CallTry& attempt, uint32_t cid, bool isUpdate,
                         const CallOptions& options) {
  switch (repair) {
    case Repair::kNone:
      break;
    case Repair::kDropEntry:
      cidCache_.RemoveEntryForCid(cid);
      break;
    case Repair::kNoteNotOnNode:
      cidCache_.HandleEnodevForCid(cid, attempt.binding, isUpdate, attempt.serverId);
      break;
    case Repair::kRemoveServer:
      return cidCache_.RemoveServer(cid, /*isUpdate=*/false, attempt.serverId);
    case Repair::kReportFailure:
      return cidCache_.ReportNodeFailure(cid, attempt.binding, attempt.serverId);
    case Repair::kRefreshTable:
      return options.table->RefreshAttributes(options.forceSoftMount);
    case Repair::kStopUsingMCProcs:
      features_.StopUsingMCProcs();
      break;
    case Repair::kStopUsingSUProcs:
      features_.StopUsingSUProcs();
      break;
    case Repair::kStopUsingRdma:
      features_.SetSupportRdmaTransport(false);
      break;
  }
  return 0;
}

// Folds the RPC error and the reply's own status into one err, so either can ask for a retry. If
// all three tries do, it backs off after the first and second and returns the third's error.
int CallLoop::CallOnBinding(RpcBinding* binding, Proc proc, const RpcThr::Message* request,
                            RpcThr::Message* reply, StatusReader* readStatus) {
  for (int numTries = 1;; ++numTries) {
    VEKT_TRACE(Client, Debug, "Rpc: %s to Server: %s", proc.name, binding->GetPeerSockAddr());
    int err = RpcThr::SendRequest(binding, proc.progId, proc.procId, request, reply);
    if (err == 0) err = readStatus(*reply);
    if (err == 0) {
      VEKT_TRACE(Client, Debug, "Successfully received response from %s for rpc %d.%d",
                 binding->GetPeerSockAddr(), proc.progId, proc.procId);
      return 0;
    }
    if (!AsksForRetry(err)) {
      VEKT_TRACE(Client, Err, "failed response from %s for rpc %d.%d err %d numTries %d",
                 binding->GetPeerSockAddr(), proc.progId, proc.procId, err, numTries);
      return err;
    }
    VEKT_TRACE(Client, Debug, "EAGAIN response from %s for rpc %d.%d numTries %d",
               binding->GetPeerSockAddr(), proc.progId, proc.procId, numTries);
    if (numTries == kBindingCallTries) return err;
    VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
               "MakeRpcBindingCall", __LINE__, numTries, false);
    GatewayBackoff(numTries, /*isHardMount=*/false);
  }
}

// The decision is kept in running_: if neither trace was on at the start, one switched on in
// mid-try is skipped instead of being measured from 0.
void TryTimer::Start() {
  running_ = g_settings.slowOpsTraceThreshold > 0 || VEKT_TRACE_ON(ClntProfileRpc, Debug);
  if (running_) startMicros_ = MonotonicMicros();
}

// Compares whole milliseconds, rounded down: at a threshold of 10, 9,999 microseconds give 9 and
// return -1, while 10,000 give 10 and are traced.
int64_t TryTimer::SlowMillis() const {
  const int threshold = g_settings.slowOpsTraceThreshold;
  if (!running_ || threshold <= 0) return -1;
  const int64_t millis = (MonotonicMicros() - startMicros_) / 1000;
  return millis >= threshold ? millis : -1;
}

// Has no lower bound: a try of 400 microseconds returns 0, which TraceTiming still writes.
int64_t TryTimer::ProfileMillis() const {
  if (!running_ || !VEKT_TRACE_ON(ClntProfileRpc, Debug)) return -1;
  return (MonotonicMicros() - startMicros_) / 1000;
}

}  // namespace vekt::fs

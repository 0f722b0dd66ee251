/*
 * Drives a call to a file server through rounds of finding a binding, sending, and judging the
 * result. SendRequestToFsrv owns the loop and the try counter; GetBinding fills in the attempt,
 * SendRequestToServer performs the RPC, and HandleServerReply diagnoses a failure, repairs what
 * the client knows, moves the counter and waits. ShouldRetry then decides on another round. Steps
 * that may block are handed to Blocking, so the work queue stays free, while a cached binding or a
 * successful reply is answered by a ready result.
 */
#include "cluster/call/fsrv_comms.h"

#include <cerrno>

#include "base/cpu_queue.h"
#include "cluster/call/client_stats.h"
#include "cluster/containers/cid_cache.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Returns null for the other kinds, and the caller then leaves out its "Received" trace.
const char* StatusName(TryClass kind) {
  switch (kind) {
    case TryClass::kNoMaster:
      return "NoMasterForContainer";
    case TryClass::kNotOnNode:
      return "ContainerNotOnNode";
    case TryClass::kStale:
      return "ESTALE";
    case TryClass::kRetryLater:
    case TryClass::kTieredFile:
      return "ErrServerRetry";
    default:
      return nullptr;
  }
}

void TraceDiagnosis(const TryFacts& facts, const Diagnosis& diagnosis, const RpcBinding& binding,
                    Fid fid) {
  const int err = diagnosis.code;
  if (const char* name = StatusName(diagnosis.kind)) {
    VEKT_TRACE(Client, Debug,
               "Received %s err in response from %s to rpc %lld.%lld fid %llu.%llu.%llu", name,
               binding.GetPeerSockAddr(), facts.progId, facts.procId, VEKT_FID(fid));
  }
  // This depends on the order of the TryClass enumerators: kinds placed before kFatal get no
  // failure trace.
  if (diagnosis.kind < TryClass::kFatal) return;
  VEKT_TRACE(Client, Debug, "rpc to %s %lld.%lld, fid %llu.%llu.%llu, upd %lld, failed err %lld",
             binding.GetPeerSockAddr(), facts.progId, facts.procId, VEKT_FID(fid), facts.isUpdate,
             err);
  if (diagnosis.kind == TryClass::kOldServer) return;

  const bool unsupported = diagnosis.kind == TryClass::kUnsupported;
  if (unsupported && (facts.progId == kTableProgram || facts.procId == kUpdateAndGetProc)) {
    VEKT_TRACE(Client, Err,
               "UpdateAndGetProc call to %s numtries:%lld returns err %lld %lld.%lld, fid "
               "%llu.%llu.%llu, upd %lld",
               binding.GetPeerSockAddr(), facts.counter.numTries, err, facts.progId, facts.procId,
               VEKT_FID(fid), facts.isUpdate);
  } else if (unsupported || facts.counter.numTries == 0) {
    // Under a forced soft mount a first failure is traced at Debug only, unless the procedure is
    // unsupported.
    const bool quiet = facts.mount.forceSoftMount && !unsupported;
    VEKT_TRACE_AT(Module::Client, quiet ? TraceLevel::Debug : TraceLevel::Err,
                  "rpc to %s err %s(%lld) %lld.%lld, fid %llu.%llu.%llu, upd %lld",
                  binding.GetPeerSockAddr(), STRERROR(err), err, facts.progId, facts.procId,
                  VEKT_FID(fid), facts.isUpdate);
  }
}

void TraceReport(const TryFacts& facts, int report, const Verdict& verdict,
                 const RpcBinding& binding, Fid fid) {
  // `facts` holds the counter as it was before this try was judged, so 0 means the first try.
  // EAGAIN and ECONNRESET are traced only then, which keeps a long series of retries from filling
  // the log.
  const bool first = facts.counter.numTries == 0;
  if (report == EAGAIN && first) {
    VEKT_TRACE(Client, Err,
               "rpc to server: %s %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: "
               "%llu.%llu.%llu, sleeping...",
               binding.GetPeerSockAddr(), facts.progId, facts.procId, VEKT_FID(fid));
  } else if (report == ECONNRESET && first) {
    VEKT_TRACE(Client, Err,
               "rpc %lld.%lld failed for fid %llu.%llu.%lluZIVU not reachable at %s, sleeping...",
               facts.progId, facts.procId, VEKT_FID(fid), binding.GetPeerSockAddr());
  } else if (report != 0 && report != EAGAIN && report != ECONNRESET) {
    VEKT_TRACE(Client, Err, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", facts.progId,
               facts.procId, VEKT_FID(fid));
  }
  if (verdict.backoff == Backoff::kDecreasing) {
    VEKT_TRACE(Client, Debug,
               "ZivuBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
               verdict.counter.numTries, facts.mount.hard(), verdict.delay.count() / 1000);
  }
}

// ENOENT is an ordinary answer to a lookup, so it is traced at Debug like success. A negative
// SlowMillis means that there is no slowness to report.
void TraceTryDone(const CallTry& attempt, Fid fid, int err, const TryTimer& timer) {
  const Proc& proc = attempt.proc;
  VEKT_TRACE_AT(Module::Client, err == 0 || err == ENOENT ? TraceLevel::Debug : TraceLevel::Err,
                "SendRequestDone %d:%d %u.%u.%u err %d %s", proc.progId, proc.procId, VEKT_FID(fid),
                err, attempt.binding->GetPeerSockAddr());
  if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Client, Err, "RPC %d.%d took %d ms to server %s", proc.progId, proc.procId, millis,
               attempt.binding->GetPeerSockAddr());
  }
}

// `options` is taken by value because this coroutine can outlive the reference that GetBinding was
// given. The blocking step writes straight into `*attempt`, which the caller must keep alive until
// the end.
Async LookUpBinding(CidCache& cache, Fid fid, bool isUpdate, CallTry* attempt,
                    CallOptions options) {
  const int err = co_await Blocking([&] {
    int lookupErr = 0;
    attempt->binding = cache.GetBinding(fid.cid, isUpdate, &attempt->serverId, &lookupErr,
                                        options.forceSoftMount, options.serverPosition);
    return lookupErr;
  });
  if (attempt->binding != nullptr) co_return 0;
  VEKT_TRACE(Client, Err, "SendRequest to server failed, no server found for fid %llu.%llu.%llu",
             VEKT_FID(fid));
  // A missing binding must not look like success, so a lookup error of 0 or less becomes ENODEV.
  co_return err > 0 ? err : ENODEV;
}

// Runs in a fixed order: diagnose, repair, judge with the repair's answer, store the counter,
// wait. `facts` is passed by value because HandleServerReply builds it as a temporary and returns
// before this coroutine is finished.
Async HandleFailedTry(ClientCore& core, TryFacts facts, const CallTry& attempt, Fid fid,
                      TryCounter* counter, RefreshableTable* table) {
  const Diagnosis diagnosis = DiagnoseTry(facts);
  TraceDiagnosis(facts, diagnosis, *attempt.binding, fid);
  const auto repair = [&] {
    return core.calls().MakeRepair(diagnosis.repair, attempt, fid.cid, facts.isUpdate,
                                   {facts.mount.forceSoftMount, table});
  };
  int answer = 0;
  // Reporting a node failure and refreshing a table go through Blocking; the other repairs run at
  // once on the current thread.
  if (diagnosis.repair == Repair::kReportFailure || diagnosis.repair == Repair::kRefreshTable) {
    answer = co_await Blocking(repair);
  } else {
    answer = repair();
  }
  const Verdict verdict = JudgeTry(facts, diagnosis, answer);
  if (diagnosis.kind == TryClass::kUpdateFailed) {
    TraceReport(facts, answer, verdict, *attempt.binding, fid);
  }
  *counter = verdict.counter;
  // The back-off is spent here, so the caller can send again as soon as this step ends.
  co_await Delay(verdict.delay);
  co_return verdict.result;
}

}  // namespace

// Every round ends in a return or in another try with the updated counter. `access` is a local
// copy because it can drop from an update to a read on the way, and stays a read from then on.
Async FsrvComms::SendRequestToFsrv(ClientCore& core, Call& call, CallResult* outcome,
                                   bool neverGiveUp, const MadeTry* made) {
  const CallOptions options = call.Options();
  const Fid fid = call.Target();
  Access access = call.access();
  CallTry attempt{.proc = call.Procedure(core.features())};
  VEKT_TRACE(Client, Debug, "SendRequestToFsrv %d:%d %u.%u.%u wa %p", attempt.proc.progId,
             attempt.proc.procId, VEKT_FID(fid), &call);
  // Queue 0 means that the thread serves no work queue. A request that is already on a queue stays
  // there.
  if (CurrentWorkQueue() == 0) co_await OnQueue(fid);

  TryCounter counter;
  bool unanswered = false;
  int prevErr = 0;
  while (true) {
    // Set before the try, so it speaks only of earlier ones: if the first try ends in ECONNRESET
    // and the second succeeds, it is true.
    if (outcome != nullptr) outcome->maybeRepeated = unanswered;
    int err = 0;
    bool raw = false;
    TryTimer timer;
    // A try made by the caller takes the place of the first send. The pointer is cleared so that
    // the next round, if there is one, looks up a binding and sends.
    if (made != nullptr) {
      attempt = made->attempt;
      err = made->err;
      made = nullptr;
      timer.Start();
    } else {
      VEKT_TRACE(Client, Debug, "GetBindingAndSendRequest  %d:%d %u.%u.%u err %d",
                 attempt.proc.progId, attempt.proc.procId, VEKT_FID(fid), 0);
      err = co_await GetBinding(core, fid, access, &attempt, options);
      if (err != 0) {
        (void)call.TraceNoServer(err);
        // A copy has no master to find; its replicas are asked at once, and this is no try.
        if (access == Access::kUpdateReadOnCopy && core.GetCidCache().IsSnapOrMirror(fid.cid)) {
          // This cannot repeat: once `access` is kRead the condition is false, and a second failed
          // lookup returns its error.
          access = Access::kRead;
          continue;
        }
        if (outcome != nullptr) outcome->nothingSent = true;
        co_return err;
      }

      // Asked again in each round, since handling the last reply may have changed the known
      // features, and with them the procedure.
      attempt.proc = call.Procedure(core.features());
      timer.Start();
      SendOptions send;
      // Nothing went out, and no other server would fare better.
      if (const int prepareErr = call.PrepareTry(attempt, send)) co_return prepareErr;
      // With an envelope callback set by PrepareTry, the two messages are passed as null and their
      // accessors are not called.
      raw = send.envCB != nullptr;
      const RpcThr::Message* request = raw ? nullptr : &call.RequestMessage();
      RpcThr::Message* reply = raw ? nullptr : &call.ReplyMessage();
      err = co_await SendRequestToServer(core, attempt, request, reply, send,
                                         call.checksServerAlive());
    }
    // The status is read only after a successful RPC; otherwise the reply has nothing to say about
    // this try.
    const int status = err == 0 ? call.Status() : 0;
    if (raw) {
      VEKT_TRACE(Client, Debug, "HandleServerRespFromFSRV %d:%d %u.%u.%u err %d status %d",
                 attempt.proc.progId, attempt.proc.procId, VEKT_FID(fid), err, status);
    } else {
      VEKT_TRACE(Client, Debug, "HandleServerRespFromFSRV %d:%d %u.%u.%u err %d",
                 attempt.proc.progId, attempt.proc.procId, VEKT_FID(fid), err);
    }
    // Neither a rejection nor a try that was never sent can have been carried out.
    if (err != 0 && err != ENOSYS && err != EAGAIN) unanswered = true;
    // What the server may have carried out is not sent again when it would be carried out
    // twice: the failure ends the call, once the policy has made its repairs.
    const int lost = unanswered && err != 0 && !call.repeatable() ? err : 0;
    // A status that the call accepts as final skips the reply policy: no repair, no wait, no
    // change to the counter.
    if (err == 0 && status != 0 && call.EndsAt(status)) co_return status;
    if (access == Access::kUpdateReadOnCopy && (err != 0 || status != 0) &&
        core.GetCidCache().IsSnapOrMirror(fid.cid)) {
      // Changed before the reply is judged, so the policy already sees this failed try as a read,
      // and the next lookup asks for a read binding.
      access = Access::kRead;
    }

    MountMode mount = core.calls().Mount(options.forceSoftMount);
    // `neverGiveUp` can only turn the hard mount on; it leaves a client that is already hard as it
    // is.
    mount.hardClient |= neverGiveUp;
    // Kept to tell, after the reply is judged, whether the policy fell back during this try.
    const uint8_t fallBacks = counter.fallBacks;
    err = co_await HandleServerReply(core, err, status, attempt, fid, access, &counter, mount,
                                     options.table);
    TraceTryDone(attempt, fid, err, timer);
    // `err` now holds the policy's result, so the original error is returned from `lost`. A call
    // that is not repeatable and meets ECONNRESET on its first try has its repair made, then ends
    // with ECONNRESET.
    if (lost != 0) co_return lost;
    // A server without the procedure is asked again only with an older one.
    if (counter.fallBacks != fallBacks &&
        call.Procedure(core.features()).procId == attempt.proc.procId) {
      // The policy fell back, yet the call still names the procedure just sent, so there is no
      // older one to try.
      co_return ENOSYS;
    }
    // Both values are results of the policy, not raw RPC errors: two resets in a row end a forced
    // soft mount's call with ENODEV.
    if (options.forceSoftMount && err == ECONNRESET && prevErr == ECONNRESET) co_return ENODEV;
    // Success leaves here too, as every other return in the loop carries an error or a non-zero
    // status.
    if (!ShouldRetry(err, counter, mount)) co_return err;
    prevErr = err;
  }
}

// Not a coroutine itself: a cached binding gives a ready result, and only a miss or a chosen
// server position starts the blocking lookup.
Async FsrvComms::GetBinding(ClientCore& core, Fid fid, Access access, CallTry* attempt,
                            const CallOptions& options) {
  CidCache& cache = core.GetCidCache();
  const bool isUpdate = IsUpdate(access);
  attempt->isUpdate = isUpdate;
  // The cache answers only for the usual choice; a chosen server is looked up in its record.
  if (options.serverPosition < 0) {
    attempt->binding = cache.GetCachedBinding(fid.cid, isUpdate, &attempt->serverId);
    if (attempt->binding != nullptr) return Async::Ready(0);
  }
  return LookUpBinding(cache, fid, isUpdate, attempt, options);
}

Async FsrvComms::SendRequestToServer(ClientCore& core, const CallTry& attempt,
                                     const RpcThr::Message* request, RpcThr::Message* reply,
                                     const SendOptions& send, bool checkAlive,
                                     uint32_t replyQueue) {
  const Proc& proc = attempt.proc;
  // This check comes before ClientStatsRpcStart, so each counted start has its end.
  // SendRequestToFsrv knows EAGAIN as a try that was not sent and does not mark the call as
  // possibly carried out.
  if (checkAlive && !core.GetCidCache().IsServerAlive(attempt.serverId)) {
    // The early end moves to the reply queue as well, so the caller goes on there whichever way
    // this step ends.
    if (replyQueue != 0) co_await OnQueue(replyQueue);
    co_return EAGAIN;
  }
  ClientStatsRpcStart(proc.progId, proc.procId);
  Proc sent = proc;
  // The flag goes on a copy. The statistics, the traces and the caller's comparison of procedure
  // numbers need the plain number.
  if (attempt.neverTimeOut) sent.procId |= kRpcNeverTimeOut;
  int err = 0;
  if (replyQueue == 0) {
    err = co_await Transmit(attempt.binding, sent, request, reply, send);
  } else {
    err = co_await CompletionOn(replyQueue, [&](CallbackFunc* cb, void* arg) {
      // `send` is const and belongs to the caller, so the completion callback is put into a copy.
      SendOptions options = send;
      options.asyncCB = cb;
      options.asyncCBarg = arg;
      (void)RpcThr::SendRequest(attempt.binding, sent.progId, sent.procId, request, reply, options);
    });
    co_await OnQueue(replyQueue);
  }
  ClientStatsRpcEnd(proc.progId, proc.procId);
  co_return err;
}

Async FsrvComms::HandleServerReply(ClientCore& core, int err, int status, const CallTry& attempt,
                                   Fid fid, Access access, TryCounter* counter, MountMode mount,
                                   RefreshableTable* table) {
  // Success leaves the counter as it is and needs no coroutine.
  if (err == 0 && status == 0) {
    VEKT_TRACE(Client, Debug,
               "Successfully received response from %s to rpc %lld.%lld fid %llu.%llu.%llu",
               attempt.binding->GetPeerSockAddr(), attempt.proc.progId, attempt.proc.procId,
               VEKT_FID(fid));
    return Async::Ready(0);
  }
  return HandleFailedTry(
      core, FactsOfTry(attempt, access, err, status, mount, *counter, table, Driver::kAsync),
      attempt, fid, counter, table);
}

// Given credentials are copied at once. Otherwise they are made on this thread or, where that
// could block a work queue, through Blocking; `creds` must then stay alive until the step ends.
Async FsrvComms::AddCredentials(ClientCore& core, const CredentialsMsg* given,
                                CredentialsMsg* creds) {
  if (given != nullptr) {
    *creds = *given;
    return Async::Ready(0);
  }
  const auto add = [&core, creds] { return core.AddCredentials(creds); };
  // The empty user names nobody, so the decision rests on the thread's own user.
  return MustOffload(core, {}) ? Offloaded(add) : Async::Ready(add());
}

// False on a thread without a work queue, which may block, and for a user that needs no finding
// out: none at all, or one with credentials. A name does need it.
bool FsrvComms::MustOffload(ClientCore& core, const CallUser& user) {
  if (GetMyQid() == 0 || user.none || user.creds != nullptr) return false;
  if (user.name != nullptr) return true;
  const UserInfo* own = ThreadUser::Get();
  const DefaultUser& self = core.defaultUser();
  // A thread user with the client's own uid stays inline. Another uid goes elsewhere if its groups
  // are not known, or if impersonation is scoped and it has no impersonation message yet.
  return own != nullptr && own->uid != self.clientUid &&
         (own->gids.empty() || (self.scopedImpersonation && !own->impersonationMsg));
}

// Only the procedure's name is used, so default features are enough to ask for it.
void FsrvComms::TraceUnprepared(const Call& call, int err) {
  VEKT_TRACE(Client, Err, "%s: AddCreds err %s(%lld) for fid: %llu.%llu.%llu",
             call.Procedure(ServerFeatures()).name, STRERROR(err), err, VEKT_FID(call.Target()));
}

}  // namespace vekt::fs

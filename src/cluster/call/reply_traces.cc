/*
 * Writes the trace lines for one try, in two steps: Diagnosed tells how the try ended, and Judged,
 * which needs the repair's answer and the verdict, tells what follows. The facts are held by
 * reference and several lines are written only while their numTries is 0. The driver must
 * therefore keep the facts alive and leave their counter unmoved until Judged has run, or those
 * lines would be lost. Nothing here alters the outcome of the request.
 */
#include "cluster/call/reply_traces.h"

#include <cerrno>

#include "cluster/call/call.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A fixed name for the backoff lines, which are written from a helper and not from a function of
// this name.
constexpr char kFunction[] = "HandleRpcReply";

// The arguments of "%s to rpc %d.%d fid %llu.%llu.%llu".
#define VEKT_PEER_AND_CALL(t) \
  (t).binding.GetPeerSockAddr(), (t).facts.progId, (t).facts.procId, VEKT_FID((t).fid)

// The Debug line is written for each failed call. The error line that may follow is limited to the
// first try, except for kUnsupported, which ends the request and is reported whenever it comes.
void TraceCallFailure(const ReplyTraces& t, const Diagnosis& diagnosis) {
  const TryFacts& facts = t.facts;
  const int err = diagnosis.code;
  VEKT_TRACE(Client, Debug, "Rpc to %s, %d.%d fid %llu.%llu.%llu upd %d failed with err %d",
             VEKT_PEER_AND_CALL(t), facts.isUpdate, err);
  // An old server is about to be asked again with another procedure, so it is no error yet; a
  // fatal error is left at the Debug line.
  if (diagnosis.kind == TryClass::kFatal || diagnosis.kind == TryClass::kOldServer) return;

  const bool unsupported = diagnosis.kind == TryClass::kUnsupported;
  if (unsupported && (facts.progId == kTableProgram || facts.procId == kUpdateAndGetProc)) {
    VEKT_TRACE(Client, Err,
               "rpc to %s failed with err %s(%d), %d.%d(UpdateAndGetProc) fid %llu.%llu.%llu upd "
               "%d numtries %d",
               t.binding.GetPeerSockAddr(), STRERROR(err), err, facts.progId, facts.procId,
               VEKT_FID(t.fid), facts.isUpdate, facts.counter.numTries);
  } else if (unsupported || facts.counter.numTries == 0) {
    // A request that is forced to be soft on its first failure is traced at Debug level only. A
    // missing procedure stays an error even then.
    const bool quiet = facts.mount.forceSoftMount && !unsupported;
    VEKT_TRACE_AT(Module::Client, quiet ? TraceLevel::Debug : TraceLevel::Err,
                  "rpc to %s failed with err %s(%d), %d.%d fid %llu.%llu.%llu upd %d",
                  t.binding.GetPeerSockAddr(), STRERROR(err), err, facts.progId, facts.procId,
                  VEKT_FID(t.fid), facts.isUpdate);
  }
}

// `report` is the answer to kReportFailure. Values other than 0, EAGAIN and ECONNRESET make
// JudgeFailedUpdate give up, so that line needs no test of numTries. The other two are retried,
// and on a hard mount without end, so they are traced only while numTries is 0.
void TraceReport(const ReplyTraces& t, int report) {
  const TryFacts& facts = t.facts;
  if (report != 0 && report != EAGAIN && report != ECONNRESET) {
    VEKT_TRACE(Client, Err, "rpc %d.%d, failing update on fid %u.%u.%u", facts.progId, facts.procId,
               VEKT_FID(t.fid));
  } else if (report == EAGAIN && facts.counter.numTries == 0) {
    VEKT_TRACE(Client, Err,
               "rpc %d.%d (ReportNodeFailure) failed, EAGAIN for update on fid: %llu.%llu.%llu for "
               "server: %s, sleeping...",
               facts.progId, facts.procId, VEKT_FID(t.fid), t.binding.GetPeerSockAddr());
  } else if (report == ECONNRESET && facts.counter.numTries == 0) {
    VEKT_TRACE(
        Client, Err,
        "rpc %d.%d failed, ZIVU not reachable fid: %llu.%llu.%llu for server: %s, sleeping...",
        facts.progId, facts.procId, VEKT_FID(t.fid), t.binding.GetPeerSockAddr());
  }
}

// Takes numTries from the verdict, so it shows the count after this try, while the failure lines
// show the count before it.
void TraceBackoff(const Verdict& verdict, bool hard) {
  const int numTries = verdict.counter.numTries;
  switch (verdict.backoff) {
    // Covers verdicts that give up, which have kNone. The fixed delay of a quick retry gets its
    // line from Judged.
    case Backoff::kNone:
    case Backoff::kFixed:
      return;
    case Backoff::kRandom:
      VEKT_TRACE(Client, Info, "RandomMilliBackoff in function %s at %d min %llu max %llu",
                 kFunction, __LINE__, kRandomBackoffMinMillis, kRandomBackoffMaxMillis);
      VEKT_TRACE(Client, Debug, "ZivuRandomBackoff: sleeping for %ld milli seconds",
                 verdict.delay.count());
      return;
    case Backoff::kDecreasing:
      VEKT_TRACE(Client, Info, "DecreasingBackoff in function %s at %d numTries %d isHardMount %d",
                 kFunction, __LINE__, numTries, hard);
      break;
    case Backoff::kZivu:
    case Backoff::kGateway:
      VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d", kFunction,
                 __LINE__, numTries, hard);
      break;
  }
  if (verdict.backoff == Backoff::kGateway) return;  // It has traced its own length.
  // kZivu and kDecreasing delays are made from whole seconds, so the division loses nothing: 3000
  // ms is written as 3.
  VEKT_TRACE(Client, Debug,
             "ZivuBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds", numTries,
             hard, verdict.delay.count() / 1000);
}

}  // namespace

// The switch names each class and has no default, so that a compiler can warn when a new TryClass
// is not handled here.
void ReplyTraces::Diagnosed(const Diagnosis& diagnosis) const {
  switch (diagnosis.kind) {
    case TryClass::kSuccess:
      VEKT_TRACE(Client, Debug,
                 "Successfully received response from %s to rpc %d.%d fid %llu.%llu.%llu",
                 VEKT_PEER_AND_CALL(*this));
      break;
    case TryClass::kRetryLater:
    case TryClass::kRetryQuickly:
    case TryClass::kTieredFile:
      VEKT_TRACE(Client, Debug,
                 "Received error response from %s to rpc %d.%d fid %llu.%llu.%llu err %d",
                 VEKT_PEER_AND_CALL(*this), diagnosis.code);
      break;
    case TryClass::kNotOnNode:
      VEKT_TRACE(Client, Debug,
                 "Received ContainerNotOnNode err reponse from %s to rpc %d.%d fid %llu.%llu.%llu",
                 VEKT_PEER_AND_CALL(*this));
      break;
    case TryClass::kNoMaster:
      VEKT_TRACE(
          Client, Debug,
          "Received NoMasterForContainer err response from %s to rpc %d.%d fid %llu.%llu.%llu",
          VEKT_PEER_AND_CALL(*this));
      break;
    case TryClass::kStale:
      VEKT_TRACE(Client, Debug,
                 "Received ESTALE err response from %s to rpc %d.%d fid %llu.%llu.%llu",
                 VEKT_PEER_AND_CALL(*this));
      break;
    // `table` is read without a null test. The diagnosis arises only with canRefreshTable set, so
    // whoever sets that flag must supply the table as well.
    case TryClass::kPlainTextRefused:
      VEKT_TRACE(Client, Debug,
                 "Possibly rejecting plainText request when wireSecurity is enabled for table %s "
                 "from %s to rpc %d.%d fid %llu.%llu.%llu",
                 table->TableName(), VEKT_PEER_AND_CALL(*this));
      break;
    // These two write no line here.
    case TryClass::kRdmaRefused:
    case TryClass::kFinalStatus:
      break;
    case TryClass::kFatal:
    case TryClass::kOldServer:
    case TryClass::kUnsupported:
    case TryClass::kReadFailed:
    case TryClass::kUpdateFailed:
      TraceCallFailure(*this, diagnosis);
      break;
  }
}

#undef VEKT_PEER_AND_CALL

void ReplyTraces::Judged(const Diagnosis& diagnosis, int repairAnswer,
                         const Verdict& verdict) const {
  // The kind must be tested first, because the answer's meaning depends on the repair: for
  // kReadFailed it is a number of servers, not an error.
  if (diagnosis.kind == TryClass::kUpdateFailed) TraceReport(*this, repairAnswer);
  // JudgeQuickRetry leaves kNone only when it gives up, so the last try does not claim to back
  // off.
  if (diagnosis.kind == TryClass::kRetryQuickly && verdict.backoff != Backoff::kNone) {
    VEKT_TRACE(DB, Debug, "Recieved ErrQuickRetry, Backing off");
  }
  TraceBackoff(verdict, facts.mount.hard());
}

// Only traces. It returns nothing and leaves `status` as it is, so treating the request as
// succeeded is up to the caller.
void NoteEchoOfSuccess(const Call& call, int status) {
  call.Trace(TraceAs::kError);
  VEKT_TRACE(Client, Err,
             "Answered %s(%d) after a try that got no answer: that try was carried out, so the "
             "request succeeded",
             STRERROR(status), status);
}

}  // namespace vekt::fs

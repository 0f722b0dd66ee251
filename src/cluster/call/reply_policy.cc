/*
 * Turns the outcome of one try into a repair, and then into a result, a delay and an updated
 * counter. DiagnoseTry sorts the try by transport error, reply status and kind of request;
 * JudgeTry takes that diagnosis with the repair's answer and picks a rule for counting and backing
 * off. Nothing is remembered here, so the driver must carry the verdict's counter into the next
 * TryFacts, or the limits would not hold. ShouldRetry reads result and counter together, so both
 * must come from the same verdict.
 */
#include "cluster/call/reply_policy.h"

#include <cerrno>

#include "cluster/call/backoff.h"
#include "cluster/call/proc.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNoMaster = ESRCH;
constexpr int kNotOnNode = ENODEV;
constexpr int kPlainTextRefused = EILSEQ;
constexpr int kZivuUnreachable = ECONNRESET;
constexpr int kServerRetry = 119;
constexpr int kNoTicket = 20020;
constexpr int kTieredFile = 20022;
constexpr int kTieredFileBusy = 20023;
constexpr int kRetryCall = 20025;
constexpr int kQuickRetry = 20028;

// Falling back does not count as a try, so a sender that cannot fall back needs another bound. It
// is above one because other threads turn the newer procedures back on from time to time.
constexpr int kMaxFallBacks = 3;

bool IsMoved(int code) { return code == kNoMaster || code == kNotOnNode; }

bool IsFileServerProc(const TryFacts& facts, FSProg procedure) {
  return facts.progId == kFileServerProgram && facts.procId == procedure;
}

// Whether counting this try uses up the request's last one.
bool IsLastTry(const TryFacts& facts) {
  // With the soft limit of 3, numTries 2 marks the last try, as 2 + 1 >= 3. A hard mount has no
  // last try.
  return !facts.mount.hard() && facts.counter.numTries + 1 >= facts.mount.TryLimit();
}

Diagnosis DiagnoseStatus(const TryFacts& facts, int status) {
  // The repair is dropped on a soft mount's last try, because Retry will give up after it.
  const auto retry = [&](TryClass kind, Repair repair = Repair::kNone) {
    return Diagnosis{kind, status, IsLastTry(facts) ? Repair::kNone : repair};
  };
  const bool blocking = facts.driver == Driver::kBlocking;
  switch (status) {
    case 0:
      return {};
    case kNoMaster:
      return retry(TryClass::kNoMaster, Repair::kDropEntry);
    case kNotOnNode:
      return retry(TryClass::kNotOnNode, Repair::kNoteNotOnNode);
    // ESTALE is worth one more try, with the entry dropped. With numTries at 1 or more it becomes
    // kFinalStatus.
    case ESTALE:
      if (facts.counter.numTries == 0) return retry(TryClass::kStale, Repair::kDropEntry);
      break;
    case kServerRetry:
      return retry(TryClass::kRetryLater);
    case kTieredFile:
    case kTieredFileBusy:
      return retry(TryClass::kTieredFile);
    case kRetryCall:
      if (blocking) return retry(TryClass::kRetryLater);
      break;
    case kQuickRetry:
      // The server has only to be asked again; no caller of either driver could do better.
      return retry(TryClass::kRetryQuickly);
    case kPlainTextRefused:
      // Built without `retry`, so the refresh is asked for even on a last try: JudgeTry needs its
      // answer to choose between this status and EAGAIN.
      if (blocking && facts.canRefreshTable)
        return {TryClass::kPlainTextRefused, status, Repair::kRefreshTable};
      break;
    case ENOSYS:
      // JudgeTry sets rdmaRefused without counting the try, so this retry is granted once and a
      // second ENOSYS status is final.
      if (blocking && IsFileServerProc(facts, FileWriteMCProc) && !facts.counter.rdmaRefused) {
        return {TryClass::kRdmaRefused, status, Repair::kStopUsingRdma};
      }
      break;
    default:
      break;
  }
  return {TryClass::kFinalStatus, status};
}

// Other programs number their procedures afresh: the table service's 122 is no read.
Repair FallBackFor(const TryFacts& facts) {
  if (IsFileServerProc(facts, FileReadMCProc) || IsFileServerProc(facts, FileWriteMCProc)) {
    return Repair::kStopUsingMCProcs;
  }
  if (IsFileServerProc(facts, MkdirSUProc) || IsFileServerProc(facts, SetattrSUProc)) {
    return Repair::kStopUsingSUProcs;
  }
  return Repair::kNone;
}

// The order matters. A fatal error wins over the rest, and unsupportedIsFinal must be tested
// before the fallback, or such a request would be sent again with an older procedure. An ENOSYS
// that fits none of the cases is handled like any other failed call.
Diagnosis DiagnoseFailure(const TryFacts& facts, int err) {
  if (FatalError(err)) return {TryClass::kFatal, err};
  if (err == ENOSYS && facts.unsupportedIsFinal) return {TryClass::kUnsupported, err};
  if (err == ENOSYS) {
    if (const Repair fallBack = FallBackFor(facts); fallBack != Repair::kNone) {
      // Tries that find fallBacks at 0, 1 or 2 are kOldServer; one that finds 3 is kUnsupported,
      // and its ENOSYS ends the request. The repair is named either way.
      const bool tooOften = facts.counter.fallBacks >= kMaxFallBacks;
      return {tooOften ? TryClass::kUnsupported : TryClass::kOldServer, err, fallBack};
    }
    if (facts.progId == kTableProgram || facts.progId == kStreamProgram ||
        facts.procId == kUpdateAndGetProc ||
        (facts.progId == kFileServerProgram && facts.procId == HardLinkProc)) {
      return {TryClass::kUnsupported, err};
    }
  }
  if (facts.isUpdate) return {TryClass::kUpdateFailed, err, Repair::kReportFailure};
  return {TryClass::kReadFailed, err, Repair::kRemoveServer};
}

// Retry passes the count as it stands after this try. kFixed gives 0 here because JudgeNotOnNode
// and JudgeQuickRetry fill in their own delays.
milliseconds DelayOf(Backoff backoff, int numTries, bool hard) {
  switch (backoff) {
    case Backoff::kRandom:
      return milliseconds(
          ZivuRandomBackoffMillis(kRandomBackoffMinMillis, kRandomBackoffMaxMillis));
    case Backoff::kZivu:
      return seconds(ZivuBackoffSecs(numTries, hard));
    case Backoff::kDecreasing:
      return seconds(ZivuDecrBackoffSecs(numTries, hard));
    case Backoff::kGateway:
      return seconds(GatewayBackoffSecs(numTries, hard));
    case Backoff::kNone:
    case Backoff::kFixed:
      break;
  }
  return milliseconds(0);
}

// With the counter at the limit ShouldRetry refuses whatever the result is. Backoff and delay keep
// their defaults, so there is no wait.
Verdict GiveUp(const TryFacts& facts, int result, int limit) {
  Verdict verdict{result, facts.counter};
  verdict.counter.numTries = limit;
  return verdict;
}

// Ends the request with a counter that stops the loop of any request of this client.
Verdict Final(const TryFacts& facts, int result) {
  // Leaving out forceSoftMount gives 10 on a hard client even when the request's own limit is 3,
  // so a check made without that flag stops as well.
  return GiveUp(facts, result, MountMode{facts.mount.hardClient}.TryLimit());
}

// What a hard mount's counter does in place of reaching the limit.
enum class AtLimit { kHold, kRestart };

// Counts the try. A soft mount's last one ends the request with `exhausted`.
Verdict Retry(const TryFacts& facts, int result, Backoff backoff, AtLimit atLimit = AtLimit::kHold,
              int exhausted = EAGAIN) {
  const int limit = facts.mount.TryLimit();
  if (IsLastTry(facts)) return GiveUp(facts, exhausted, limit);
  Verdict verdict{result, facts.counter, backoff};
  int& numTries = verdict.counter.numTries;
  // On a hard mount, whose limit is 10, the counter climbs to 9. There kHold keeps it at 9 and
  // kRestart takes it back to 0, so it stays below the limit.
  if (numTries + 1 < limit) {
    ++numTries;
  } else if (atLimit == AtLimit::kRestart) {
    numTries = 0;
  }
  verdict.delay = DelayOf(backoff, numTries, facts.mount.hard());
  return verdict;
}

// On a soft mount numTries 0 becomes 1 and the request goes again at once, 1 becomes 2 and it
// waits a second, and at 2 it gives up. Without the IsLastTry test the verdict that gives up, with
// its counter at 3, would be given the delay too.
Verdict JudgeNotOnNode(const TryFacts& facts) {
  Verdict verdict = Retry(facts, EAGAIN, Backoff::kNone, AtLimit::kRestart);
  if (IsLastTry(facts) || verdict.counter.numTries <= 1) return verdict;
  verdict.backoff = Backoff::kFixed;
  verdict.delay = seconds(1);
  if (facts.driver == Driver::kAsync) verdict.result = kNotOnNode;
  return verdict;
}

Verdict JudgeQuickRetry(const TryFacts& facts) {
  Verdict verdict = Retry(facts, EAGAIN, Backoff::kFixed);
  // Uses the new count: 10 ms after the first try, 20 ms after the second, and a steady 90 ms once
  // a hard mount holds at 9.
  if (!IsLastTry(facts)) verdict.delay = milliseconds(10) * verdict.counter.numTries;
  return verdict;
}

Verdict JudgeFailedRead(const TryFacts& facts, int err, int serversLeft) {
  const bool failFast = facts.driver == Driver::kAsync && err == ECONNRESET &&
                        facts.mount.forceSoftMount && serversLeft == 0;
  // The caller sees ECONNRESET itself, without a delay, both while tries remain and when the limit
  // ends the request.
  if (failFast) return Retry(facts, err, Backoff::kNone, AtLimit::kHold, err);
  return Retry(facts, EAGAIN, Backoff::kZivu);
}

Verdict JudgeFailedUpdate(const TryFacts& facts, int err, int report) {
  switch (report) {
    case 0:
      return Retry(facts, EAGAIN, Backoff::kRandom);
    case EAGAIN:
      return Retry(facts, EAGAIN, Backoff::kZivu);
    case kZivuUnreachable:
      return Retry(facts, report, Backoff::kDecreasing, AtLimit::kHold, report);
    default:
      // A positive report replaces the call's error for the asynchronous driver only; a blocking
      // caller gets `err`.
      return GiveUp(facts, facts.driver == Driver::kAsync && report > 0 ? report : err,
                    facts.mount.TryLimit());
  }
}

}  // namespace

Diagnosis DiagnoseTry(const TryFacts& facts) {
  if (facts.err == 0) {
    // A master that disowns its container has failed as far as an update is concerned.
    const bool disowned = facts.isUpdate && IsMoved(facts.status);
    return disowned ? DiagnoseFailure(facts, facts.status) : DiagnoseStatus(facts, facts.status);
  }
  // The mirror image of a disowned reply: an update whose call itself fails with ESRCH or ENODEV
  // becomes a counted kNoMaster or kNotOnNode retry, and no node failure is reported.
  const bool actsAsStatus = (facts.isUpdate && IsMoved(facts.err)) ||
                            (facts.err == kRetryCall && facts.driver == Driver::kBlocking);
  return actsAsStatus ? DiagnoseStatus(facts, facts.err) : DiagnoseFailure(facts, facts.err);
}

Verdict JudgeTry(const TryFacts& facts, const Diagnosis& diagnosis, int repairAnswer) {
  const int code = diagnosis.code;
  // Kinds that break out of the switch leave numTries alone. Success, fatal errors and ENOSYS
  // still end the request, because ShouldRetry stops on those results; the other two answer EAGAIN
  // and mark the counter, which bounds them.
  Verdict uncounted{code, facts.counter};
  switch (diagnosis.kind) {
    case TryClass::kSuccess:
    case TryClass::kFatal:
    case TryClass::kUnsupported:
      break;
    case TryClass::kOldServer:
      uncounted.result = EAGAIN;
      ++uncounted.counter.fallBacks;
      break;
    case TryClass::kRdmaRefused:
      uncounted.result = EAGAIN;
      uncounted.counter.rdmaRefused = true;
      break;
    case TryClass::kNoMaster:
      return Retry(facts, code, Backoff::kRandom, AtLimit::kRestart);
    case TryClass::kNotOnNode:
      return JudgeNotOnNode(facts);
    case TryClass::kStale:
      return Retry(facts, EAGAIN, Backoff::kNone);
    case TryClass::kRetryLater:
      return Retry(facts, EAGAIN, Backoff::kZivu);
    case TryClass::kRetryQuickly:
      return JudgeQuickRetry(facts);
    case TryClass::kTieredFile:
      return Retry(facts, code, Backoff::kGateway);
    case TryClass::kPlainTextRefused:
      if (repairAnswer != 0) return Final(facts, code);
      return Retry(facts, EAGAIN, Backoff::kNone, AtLimit::kRestart);
    case TryClass::kFinalStatus:
      return Final(facts, code);
    case TryClass::kReadFailed:
      return JudgeFailedRead(facts, code, repairAnswer);
    case TryClass::kUpdateFailed:
      return JudgeFailedUpdate(facts, code, repairAnswer);
  }
  return uncounted;
}

bool FatalError(int err) { return err == EKEYEXPIRED || err == kNoTicket; }

bool AsksForRetry(int err) { return err == EAGAIN || err == kServerRetry || err == kRetryCall; }

// Other final statuses are not recognised by value: only the counter that Final has put at the
// limit stops them.
bool ShouldRetry(int result, const TryCounter& counter, MountMode mount) {
  if (result == 0 || result == ENOSYS || FatalError(result)) return false;
  return counter.numTries < mount.TryLimit();
}

}  // namespace vekt::fs

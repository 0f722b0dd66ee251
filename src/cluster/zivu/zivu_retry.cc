#include "cluster/zivu/zivu_retry.h"

#include <algorithm>
#include <cerrno>

#include "cluster/call/backoff.h"
#include "cluster/zivu/zivu_list.h"

namespace vekt::fs {
namespace {

using Step = ZivuRetry::Step;
using Rules = ZivuRetryRules;

constexpr int kSoftBusyTries = 3;
constexpr int kCappedBusyTries = 9;
// After a round in which every node failed, besides the five seconds that MoveToNextZivu has
// waited. A request that has waited out a long outage must not sleep long once the nodes are back.
constexpr long kMaxPauseAfterAllFailed = 5;

Step Fail(int error) { return {.kind = Step::Kind::kFail, .error = error}; }

Step MoveOn(bool moveMaster, bool invalidate) {
  return {.kind = Step::Kind::kMove, .move = {moveMaster, invalidate}};
}

}  // namespace

const char* TicketProblem(int rpcError) {
  switch (rpcError) {
    case EKEYEXPIRED:
      return "expired ticket";
    case 20020:
      return "no ticket";
    case 20021:
      return "invalid ticket";
    default:
      return nullptr;
  }
}

std::string ZivuTry::peer() const { return PeerText(binding); }

Step ZivuRetry::AfterTry(const ZivuTry& attempt, bool hardMount) {
  if (attempt.err != 0) {
    const bool hopeless = attempt.ticketProblem() != nullptr ||
                          (attempt.err == ENOSYS && rules_.stopOnEnosys) ||
                          (attempt.binding == nullptr && rules_.stopWithoutBinding);
    return hopeless ? Fail(attempt.err) : MoveOn(needsMaster_, /*invalidate=*/true);
  }
  switch (attempt.status) {
    case EROFS:
      needsMaster_ = true;
      return MoveOn(/*moveMaster=*/true, /*invalidate=*/false);
    case ESRCH:
      return AfterBusy(hardMount);
    case kZivuTryAnotherNode:
      if (rules_.tryAnother == Rules::TryAnother::kFinal) break;
      if (rules_.tryAnother == Rules::TryAnother::kCountAndMove) ++numTries_;
      return MoveOn(needsMaster_, /*invalidate=*/true);
    case EAGAIN:
    case ENOENT:
      if (!rules_.waitsOutEagainAndEnoent) break;
      return Retry(attempt.status, hardMount, ZivuBackoffSecs(++numTries_, hardMount));
  }
  return {.kind = Step::Kind::kAnswered};
}

Step ZivuRetry::AfterBusy(bool hardMount) {
  const bool countsAlways = rules_.busyCounts == Rules::BusyCounts::kAlways;
  if (countsAlways) ++numTries_;
  if (rules_.softMountLimitsBusy && !hardMount) {
    // Away from the master the request ends anyway, when it runs out of nodes.
    if (needsMaster_ ? numTries_ >= kSoftBusyTries : numTries_ == kSoftBusyTries)
      return Fail(ESRCH);
  }
  if (rules_.waitsOutBusy) return Retry(ESRCH, hardMount, ZivuBackoffSecs(numTries_, true));
  if (!needsMaster_) return MoveOn(/*moveMaster=*/false, /*invalidate=*/true);

  if (!countsAlways) ++numTries_;
  if (rules_.busyPause == Rules::BusyPause::kFast) {
    return Retry(ESRCH, hardMount, ZivuFastBackoffSecs(outOfNodes_, numTries_, hardMount), true);
  }
  if (rules_.busyPause == Rules::BusyPause::kCapped && hardMount) {
    numTries_ = std::min(numTries_, kCappedBusyTries);
  }
  return Retry(ESRCH, hardMount, ZivuBackoffSecs(numTries_, hardMount));
}

Step ZivuRetry::AfterMove(const ZivuTry& attempt, bool outOfNodes, bool hardMount) {
  outOfNodes_ = outOfNodes;
  if (outOfNodes && !hardMount) {
    const int error = attempt.err != 0          ? rules_.giveUpAfterRpcError
                      : attempt.status == ESRCH ? rules_.giveUpAfterBusy
                      : attempt.status == EROFS ? rules_.giveUpAfterNotMaster
                                                : 0;
    return Fail(error != 0 ? error : attempt.cause());
  }
  if (attempt.err == 0 || (!hardMount && !rules_.softFailoverPauses)) {
    return Retry(attempt.cause(), hardMount);
  }
  const long pause =
      std::min(ZivuFastBackoffSecs(outOfNodes, numTries_, hardMount), kMaxPauseAfterAllFailed);
  return Retry(attempt.err, hardMount, pause, true);
}

// A request that tries only once still takes its pause, which paces the caller's own retry.
Step ZivuRetry::Retry(int cause, bool hardMount, long pauseSecs, bool fastPause) const {
  Step step = rules_.softMountTriesOnce && !hardMount ? Fail(cause) : Step{Step::Kind::kRetry};
  step.pauseSecs = pauseSecs;
  step.fastPause = fastPause;
  return step;
}

}  // namespace vekt::fs

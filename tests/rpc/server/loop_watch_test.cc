// The guard of an event loop's watch of epoll before it sleeps.

#include "rpc/server/loop_watch.h"

#include <gtest/gtest.h>

namespace vekt::fs {
namespace {

int64_t preemptions = 0;
int64_t Preemptions() { return preemptions; }

class LoopWatchTest : public testing::Test {
 protected:
  void SetUp() override { preemptions = 0; }

  // Lets the guard decide `polls` times, each allowed watch ending as `caught` says; the number of
  // watches it allowed.
  unsigned Run(unsigned polls, bool caught) {
    unsigned watched = 0;
    for (unsigned i = 0; i < polls; ++i) {
      if (!guard_.ShouldWatch()) continue;
      ++watched;
      guard_.Watched(caught);
    }
    return watched;
  }

  WatchGuard guard_{kLoopWatchLimits, &Preemptions};
};

TEST_F(LoopWatchTest, WatchesWhileWatchesCatch) { EXPECT_EQ(Run(1000, true), 1000u); }

TEST_F(LoopWatchTest, EmptyWatchesStopItSaveForProbesAndCatchesBringItBack) {
  // Enough empty watches to leave fewer caught among the last eight than it needs.
  const unsigned empties = 8 - WatchGuard::kCaughtNeeded + 1;
  EXPECT_EQ(Run(empties, false), empties);
  EXPECT_FALSE(guard_.ShouldWatch());
  EXPECT_EQ(Run(WatchGuard::kProbeEvery * 10, false), 10u);
  // Probes that catch bring the watching back once there are enough of them.
  unsigned polls = 0;
  while (Run(1, true) == 0) ++polls;
  EXPECT_LT(polls, WatchGuard::kProbeEvery);
  EXPECT_EQ(Run(WatchGuard::kProbeEvery * (WatchGuard::kCaughtNeeded - 1), true),
            WatchGuard::kCaughtNeeded - 1);
  EXPECT_TRUE(guard_.ShouldWatch());
}

TEST_F(LoopWatchTest, PreemptionsPauseTheWatchingForAWhile) {
  struct Case {
    int64_t preemptionsPerLook;
    bool paused;
  };
  for (const Case c : {Case{0, false}, Case{kLoopWatchLimits.signsAllowed, false},
                       Case{kLoopWatchLimits.signsAllowed + 1, true}}) {
    SCOPED_TRACE(c.preemptionsPerLook);
    preemptions = 0;
    guard_ = WatchGuard(kLoopWatchLimits, &Preemptions);
    // The first look only takes the count; each later one compares.
    EXPECT_EQ(Run(kLoopWatchLimits.watchesPerLook, true), kLoopWatchLimits.watchesPerLook);
    preemptions += c.preemptionsPerLook;
    EXPECT_EQ(Run(kLoopWatchLimits.watchesPerLook, true), kLoopWatchLimits.watchesPerLook);
    if (!c.paused) {
      EXPECT_TRUE(guard_.ShouldWatch());
      continue;
    }
    EXPECT_EQ(Run(kLoopWatchLimits.pausedWaits, true), 0u);
    // Back, and what the thread was preempted during the pause does not pause it again.
    preemptions += 1000;
    EXPECT_EQ(Run(kLoopWatchLimits.watchesPerLook * 3, true), kLoopWatchLimits.watchesPerLook * 3);
  }
}

}  // namespace
}  // namespace vekt::fs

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

  LoopWatch guard_{&Preemptions};
};

TEST_F(LoopWatchTest, WatchesWhileWatchesCatch) { EXPECT_EQ(Run(1000, true), 1000u); }

TEST_F(LoopWatchTest, EmptyWatchesStopItSaveForProbesAndCatchesBringItBack) {
  // Enough empty watches to leave fewer caught among the last eight than it needs.
  const unsigned empties = 8 - LoopWatch::kCaughtNeeded + 1;
  EXPECT_EQ(Run(empties, false), empties);
  EXPECT_FALSE(guard_.ShouldWatch());
  EXPECT_EQ(Run(LoopWatch::kProbeEvery * 10, false), 10u);
  // Probes that catch bring the watching back once there are enough of them.
  unsigned polls = 0;
  while (Run(1, true) == 0) ++polls;
  EXPECT_LT(polls, LoopWatch::kProbeEvery);
  EXPECT_EQ(Run(LoopWatch::kProbeEvery * (LoopWatch::kCaughtNeeded - 1), true),
            LoopWatch::kCaughtNeeded - 1);
  EXPECT_TRUE(guard_.ShouldWatch());
}

TEST_F(LoopWatchTest, PreemptionsPauseTheWatchingForAWhile) {
  struct Case {
    int64_t preemptionsPerLook;
    bool paused;
  };
  for (const Case c : {Case{0, false}, Case{LoopWatch::kPreemptionsAllowed, false},
                       Case{LoopWatch::kPreemptionsAllowed + 1, true}}) {
    SCOPED_TRACE(c.preemptionsPerLook);
    preemptions = 0;
    guard_ = LoopWatch(&Preemptions);
    // The first look only takes the count; each later one compares.
    EXPECT_EQ(Run(LoopWatch::kWatchesPerLook, true), LoopWatch::kWatchesPerLook);
    preemptions += c.preemptionsPerLook;
    EXPECT_EQ(Run(LoopWatch::kWatchesPerLook, true), LoopWatch::kWatchesPerLook);
    if (!c.paused) {
      EXPECT_TRUE(guard_.ShouldWatch());
      continue;
    }
    EXPECT_EQ(Run(LoopWatch::kPausedPolls, true), 0u);
    // Back, and what the thread was preempted during the pause does not pause it again.
    preemptions += 1000;
    EXPECT_EQ(Run(LoopWatch::kWatchesPerLook * 3, true), LoopWatch::kWatchesPerLook * 3);
  }
}

}  // namespace
}  // namespace vekt::fs

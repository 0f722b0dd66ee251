#include "stream/consumer/fetch/fetch_reply_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/idle_workers.h"

namespace vekt::fs {
namespace {

using Call = FetchReplyWatch::Call;

int64_t NeverPreempted() { return 0; }

void CountCall(void* arg) { ++*static_cast<int*>(arg); }

TEST(FetchReplyWatch, WatchesOnlyTheCallItWasArmedFor) {
  if (!IdleWorkers::SpinningPays()) GTEST_SKIP() << "fewer than four processors: no watch";
  FetchReplyWatch watch(&NeverPreempted);
  int ran = 0;
  // A reply already in when the call's step has run is taken without a watch.
  std::atomic<bool> done = false;
  watch.Arm(
      Call::kHelper, [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &done);
  EXPECT_TRUE(watch.Watch(done));
  EXPECT_EQ(watch.watches(), 0u);
  const std::atomic<bool> never = false;
  watch.Arm(Call::kHelper, &CountCall, &ran);
  EXPECT_FALSE(watch.Watch(never));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(watch.watches(), 1u);
  // The arming went with that call: the next one (a start offset's look-up) sleeps at once.
  EXPECT_FALSE(watch.Watch(never));
  // Nor does a call after a disarm, nor does the step of the arming it forgot run.
  watch.Arm(Call::kHelper, &CountCall, &ran);
  watch.Disarm();
  EXPECT_FALSE(watch.Watch(never));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(watch.watches(), 1u);
}

// Notification requests wait at their server for rows; their empty watches must not cost the
// helpers' fetches, which are answered within a round trip, their watch.
TEST(FetchReplyWatch, EmptyNotificationWatchesStopOnlyTheirOwn) {
  if (!IdleWorkers::SpinningPays()) GTEST_SKIP() << "fewer than four processors: no watch";
  FetchReplyWatch watch(&NeverPreempted);
  const std::atomic<bool> never = false;
  for (int i = 0; i < 16; ++i) {
    watch.Arm(Call::kNotification);
    EXPECT_FALSE(watch.Watch(never));
  }
  // The guard now lets one notification watch in eight through.
  EXPECT_LT(watch.watches(), 16u);
  const uint64_t before = watch.watches();
  watch.Arm(Call::kHelper);
  EXPECT_FALSE(watch.Watch(never));
  EXPECT_EQ(watch.watches(), before + 1);
}

// A thread that shows a loaded machine (preempted, or kept waiting for a processor) stops watching
// altogether for a while: not even the one watch in eight that probes a guard whose watches ended
// empty. The watches come back when the pause ends.
TEST(FetchReplyWatch, StopsWhileItsThreadIsPreempted) {
  if (!IdleWorkers::SpinningPays()) GTEST_SKIP() << "fewer than four processors: no watch";
  static int64_t signs;
  static bool loaded;
  signs = 0;
  loaded = true;
  FetchReplyWatch watch([] { return signs += loaded ? 100 : 0; });
  const std::atomic<bool> never = false;
  // The guard looks at the signs of load once in so many watches.
  for (int i = 0; watch.watches() < 2 * kConsumerWatchLimits.watchesPerLook && i < 10000; ++i) {
    watch.Arm(Call::kHelper);
    (void)watch.Watch(never);
  }
  ASSERT_EQ(watch.watches(), 2 * kConsumerWatchLimits.watchesPerLook);
  for (unsigned i = 0; i < 2 * WatchGuard::kProbeEvery; ++i) {
    watch.Arm(Call::kHelper);
    (void)watch.Watch(never);
  }
  EXPECT_EQ(watch.watches(), 2 * kConsumerWatchLimits.watchesPerLook);
  // Once the load is gone, the pause ends and the watches come back (here one in eight, for
  // those before ended empty).
  loaded = false;
  // The pause's rest, then one round of probing.
  for (unsigned i = 2 * WatchGuard::kProbeEvery;
       i < kConsumerWatchLimits.pausedWaits + WatchGuard::kProbeEvery; ++i) {
    watch.Arm(Call::kHelper);
    (void)watch.Watch(never);
  }
  EXPECT_EQ(watch.watches(), 2 * kConsumerWatchLimits.watchesPerLook + 1);
}

// A machine still loaded when a pause ends pauses the watches again at the first look after it:
// the count is taken as the pause ends, not only at that look.
TEST(FetchReplyWatch, StillLoadedAfterAPausePausesAgainAtTheNextLook) {
  if (!IdleWorkers::SpinningPays()) GTEST_SKIP() << "fewer than four processors: no watch";
  static int64_t signs;
  signs = 0;
  FetchReplyWatch watch([] { return signs += 100; });
  const std::atomic<bool> never = false;
  const auto watchUntil = [&](uint64_t watches) {
    for (int i = 0; watch.watches() < watches && i < 10000; ++i) {
      watch.Arm(Call::kHelper);
      (void)watch.Watch(never);
    }
  };
  const auto waits = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      watch.Arm(Call::kHelper);
      (void)watch.Watch(never);
    }
  };
  const unsigned perLook = kConsumerWatchLimits.watchesPerLook;
  watchUntil(2 * perLook);  // The first look takes the count; the second pauses.
  waits(kConsumerWatchLimits.pausedWaits);
  watchUntil(3 * perLook);
  ASSERT_EQ(watch.watches(), 3 * perLook);
  waits(4 * WatchGuard::kProbeEvery);
  EXPECT_EQ(watch.watches(), 3 * perLook);
}

}  // namespace
}  // namespace vekt::fs

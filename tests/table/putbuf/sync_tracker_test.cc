// Index sync-state trackers against a mini cluster whose tablets report scripted replication
// times, on a clock that moves only when the test says: when checks fall due, what the owner is
// told, and how trackers end, also when their client closes.
#include "table/putbuf/sync_tracker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_open.h"
#include "table/putbuf/sync_trackers.h"
#include "table/request/api_common.h"
#include "table/tablet/table_state.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

const MiniCluster::Proc kReplTime(ProgramId::DBServer, TabletBucketReplTimeRequestProc);
const MiniCluster::Proc kLookup(ProgramId::DBServer, TabletLookupProc);

// Never caught up: a replica far behind puts that are far ahead.
constexpr int64_t kFarAhead = int64_t{1} << 50;

// The owner's side: which trackers it was asked to follow again.
struct Owner final : ApiCommonIndexSyncStateTracker {
  void reenqueueKeyRange(TabletSyncStateTracker* tracker) override {
    std::lock_guard lock(mutex);
    reenqueued.push_back(tracker);
    abortedWhenAsked = tracker->IsAborted();
  }
  std::mutex mutex;
  std::vector<TabletSyncStateTracker*> reenqueued;
  bool abortedWhenAsked = false;
};

class SyncTrackers : public testing::Test {
 protected:
  void SetUp() override {
    int err = -1;
    inode = opener.OpenTable("/t", nullptr, &err);
    ASSERT_EQ(err, 0);
    table = &TableState::Of(*inode, *client.get(), *client.get());
    ASSERT_EQ(trackers.StartPeriodicIndexSyncStateTracker(), 0);
    ASSERT_TRUE(test::Eventually([&] { return trackers.scans() > 0; }));
  }

  void TearDown() override {
    for (TabletSyncStateTracker* tracker : queued) tracker->Abort();
    queued.clear();
    made.clear();
    cluster.ClearRules();
    Close();
  }

  // Ends the client's threads, as closing it does.
  void Close() { client->threads().StopAll(); }

  // Replicas that hold puts up to `replicated` of a tablet whose last put came at `lastPut`.
  void Script(const minicluster::TabletRecord& tablet, int64_t lastPut,
              std::vector<int64_t> replicated) {
    cluster.EditTablet(tablet.fid(), [&](minicluster::TabletRecord& record) {
      record.set_lastputtime(lastPut);
      record.clear_replicatimes();
      for (const int64_t time : replicated) record.add_replicatimes(time);
    });
  }

  TabletSyncStateTracker& Track(std::string startKey, std::string endKey, int64_t maxPutTs) {
    TabletEntry tablet;
    EXPECT_EQ(table->GetTabletEntry(startKey, &tablet), 0);
    made.push_back(std::make_unique<TabletSyncStateTracker>(trackers, *table, &owner,
                                                            std::move(startKey), std::move(endKey),
                                                            std::move(tablet), maxPutTs));
    return *made.back();
  }

  // As the owner first queues it.
  void Queue(TabletSyncStateTracker& tracker) {
    queued.push_back(&tracker);
    trackers.EnqueueTabletSyncStateTracker(&tracker, true);
  }

  // Moves time to the next walk of the list and waits until it and the checks it started end.
  void Step() {
    const uint64_t before = trackers.scans();
    clock.Advance(IndexSyncTrackers::kScanInterval);
    ASSERT_TRUE(test::Eventually(
        [&] { return trackers.scans() > before && trackers.checksInFlight() == 0; }));
  }

  void StepUntilChecked(const TabletSyncStateTracker& tracker, uint32_t checks) {
    for (int i = 0; i < 1000 && tracker.numChecks() < checks; ++i) Step();
    ASSERT_EQ(tracker.numChecks(), checks);
  }

  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  TableOpener opener{*client.get(), *client.get(), *client.get(), *client.get(), *client.get()};
  // [, m) [m, )
  std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{1, "f"}}, .splitKeys = {"m"}});
  InodeRef inode;
  TableState* table = nullptr;
  Owner owner;
  IndexSyncTrackers trackers{*client.get()};
  std::vector<std::unique_ptr<TabletSyncStateTracker>> made;
  std::vector<TabletSyncStateTracker*> queued;  // Each to be aborted before it is destroyed.
};

// The first check comes at the first walk after the tracker is queued; each later one falls due a
// pause after the check before, 0.3 s doubling up to 5 s, and is taken at the first walk strictly
// after that, a walk every 100 ms.
TEST_F(SyncTrackers, ChecksFallDueAtPausesThatDoubleUpToFiveSeconds) {
  Script(tablets[0], kFarAhead, {1});
  TabletSyncStateTracker& tracker = Track("a", "b", kFarAhead);
  const uint64_t queued = MonotonicMicros();
  Queue(tracker);

  std::vector<uint64_t> checkedAt;
  std::vector<uint64_t> pauses;
  while (checkedAt.size() < 8) {
    Step();
    if (tracker.numChecks() > checkedAt.size()) {
      checkedAt.push_back(MonotonicMicros());
      pauses.push_back(tracker.waitTillMicros() - checkedAt.back());
    }
  }
  EXPECT_EQ(checkedAt[0] - queued, 100'000u);
  EXPECT_EQ(pauses, (std::vector<uint64_t>{300'000, 600'000, 1'200'000, 2'400'000, 4'800'000,
                                           5'000'000, 5'000'000, 5'000'000}));
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < checkedAt.size(); ++i) gaps.push_back(checkedAt[i] - checkedAt[i - 1]);
  // A walk at the very microsecond a check falls due leaves it for the next.
  EXPECT_EQ(gaps, (std::vector<uint64_t>{400'000, 700'000, 1'300'000, 2'500'000, 4'900'000,
                                         5'100'000, 5'100'000}));
  EXPECT_EQ(cluster.Count(kReplTime), 8u);
  EXPECT_FALSE(tracker.IsDone());
  EXPECT_EQ(tracker.EstimatedWaitMs(), 2'500);  // The pause, 5 s, halved in thousands.
}

TEST_F(SyncTrackers, TellTheOwnerTheLagOrHalfThePauseInThousands) {
  const struct {
    const char* name;
    uint32_t checks;
    int64_t lastPut;
    std::vector<int64_t> replicated;
    int64_t maxPutTs;
    bool done;
    int64_t waitMs;
  } kCases[] = {
      {"unchecked, whatever the put time", 0, 0, {}, 0, false, 0},
      {"unchecked, a lag within the first pause", 0, 0, {}, 100, false, 100},
      {"unchecked, a lag beyond the first pause", 0, 0, {}, 10'000'000, false, 150},
      {"a lag beyond the doubled pause", 1, 3'000'000, {1'000'000}, 2'000'000, false, 300},
      {"a lag as long as the doubled pause", 1, 3'000'000, {1'000'000}, 1'600'000, false, 600'000},
      {"a lag within the doubled pause", 1, 3'000'000, {1'000'000}, 1'000'100, false, 100},
      {"replicas at the put time", 1, 3'000'000, {1'000'000}, 1'000'000, true, 0},
      {"replicas past the put time", 1, 3'000'000, {2'000'000, 5'000'000}, 1'000'000, true, 0},
      {"caught up, far from the put time", 1, 500, {}, kFarAhead, true, 0},
      {"caught up with every put", 1, 500, {600, 500}, kFarAhead, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script(tablets[1], c.lastPut, c.replicated);
    TabletSyncStateTracker& tracker = Track("m", "z", c.maxPutTs);
    if (c.checks > 0) {
      Queue(tracker);
      StepUntilChecked(tracker, c.checks);
    }
    EXPECT_EQ(tracker.IsDone(), c.done);
    EXPECT_EQ(tracker.EstimatedWaitMs(), c.waitMs);
    EXPECT_EQ(tracker.err(), 0);
  }
}

// A tracker is done once a check finds the replicas at its put time, and is not queued again.
TEST_F(SyncTrackers, FollowTheReplicasUntilTheyReachThePutTime) {
  Script(tablets[0], 1000, {400, 700});
  TabletSyncStateTracker& tracker = Track("a", "c", 900);
  Queue(tracker);
  StepUntilChecked(tracker, 1);
  EXPECT_FALSE(tracker.IsDone());
  EXPECT_EQ(tracker.minReplTs(), 400);
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 1u);

  Script(tablets[0], 1000, {900, 950});
  StepUntilChecked(tracker, 2);
  EXPECT_TRUE(tracker.IsDone());
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 0u);
  for (int i = 0; i < 60; ++i) Step();
  EXPECT_EQ(cluster.Count(kReplTime), 2u);

  // The check carried the tracker's range and tablet.
  const auto request = cluster.Requests<TabletBucketReplTimeRequest>(kReplTime).back();
  EXPECT_EQ(request.startkey(), "a");
  EXPECT_EQ(request.endkey(), "c");
  EXPECT_EQ(Fid(request.tabletfid()), Fid(tablets[0].fid()));
  tracker.Abort();  // At once.
}

// A moved or split tablet is dropped from the cache and its range handed back to the owner before
// the tracker ends; any other failure just ends it. Either way it is not checked again.
TEST_F(SyncTrackers, EndOnAFailedCheckAndHandMovedRangesBack) {
  const struct {
    const char* name;
    int fault;  // 0: split the tablet under the tracker.
    int err;
    bool handedBack;
  } kCases[] = {
      {"a split tablet", 0, ERANGE, true},
      {"a stale tablet", ESTALE, ESTALE, true},
      {"an input error", EIO, EIO, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script(tablets[0], 1000, {10});
    TabletSyncStateTracker& tracker = Track("c", "k", 900);
    owner.reenqueued.clear();
    if (c.fault != 0) {
      cluster.On(kReplTime).Once().Fail(c.fault);
    } else {
      cluster.Split(tablets[0].fid(), "e");
    }
    Queue(tracker);
    ASSERT_TRUE(test::Eventually([&] {
      Step();
      return tracker.IsAborted();
    }));
    EXPECT_EQ(tracker.err(), c.err);
    EXPECT_EQ(tracker.numChecks(), 0u);
    EXPECT_FALSE(tracker.IsDone());
    EXPECT_EQ(owner.reenqueued, c.handedBack ? std::vector<TabletSyncStateTracker*>{&tracker}
                                             : std::vector<TabletSyncStateTracker*>{});
    EXPECT_FALSE(owner.abortedWhenAsked);
    // Only a handed-back range's tablet must be looked up again.
    const size_t lookups = cluster.Count(kLookup);
    TabletEntry again;
    ASSERT_EQ(table->GetTabletEntry("c", &again), 0);
    EXPECT_EQ(cluster.Count(kLookup) - lookups, c.handedBack ? 1u : 0u);
    tracker.Abort();
    EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 0u);
  }
}

// An abort wakes the walk at once: the clock does not move.
TEST_F(SyncTrackers, AbortLetsAWaitingTrackerGoAtTheWalkItWakes) {
  Script(tablets[0], kFarAhead, {1});
  TabletSyncStateTracker& tracker = Track("a", "b", kFarAhead);
  Queue(tracker);
  StepUntilChecked(tracker, 1);
  tracker.Abort();
  EXPECT_TRUE(tracker.IsAborted());
  EXPECT_EQ(tracker.err(), 0);
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 0u);
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(cluster.Count(kReplTime), 1u);
}

// Closing the client lets go of the trackers that wait and of those whose check ends after it, so
// that their owners' aborts return, on a clock that stands still.
TEST_F(SyncTrackers, ClosingTheClientLetsEveryTrackerGo) {
  Script(tablets[0], kFarAhead, {1});
  Script(tablets[1], kFarAhead, {1});
  TabletSyncStateTracker& waiting = Track("a", "b", kFarAhead);
  TabletSyncStateTracker& checking = Track("m", "n", kFarAhead);
  Queue(waiting);
  StepUntilChecked(waiting, 1);

  minicluster::Gate replies = cluster.On(kReplTime).HoldReply();
  Queue(checking);
  clock.Advance(IndexSyncTrackers::kScanInterval);
  replies.WaitFor(1);
  std::thread closing([&] { Close(); });
  ASSERT_TRUE(test::Eventually([&] { return client->closeInProgress(); }));
  EXPECT_EQ(trackers.checksInFlight(), 1u);  // The close waits for it.
  replies.Open();
  closing.join();

  for (TabletSyncStateTracker* tracker : {&waiting, &checking}) {
    EXPECT_TRUE(tracker->IsAborted());
    EXPECT_EQ(tracker->err(), ESHUTDOWN);
    tracker->Abort();
  }
  EXPECT_EQ(checking.numChecks(), 1u);
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 0u);

  // Later trackers of the closed client are let go as they are queued.
  TabletSyncStateTracker& late = Track("c", "d", kFarAhead);
  Queue(late);
  EXPECT_EQ(late.err(), ESHUTDOWN);
  late.Abort();
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), 0u);
}

// Owners that wait for room on a full process stop waiting when their own client closes, even
// while another client keeps the room taken.
TEST_F(SyncTrackers, AClosingClientReleasesOwnersThatWaitForRoom) {
  const ClientOptions options = OptionsFor(cluster, nullptr);
  ClientCore other(options);
  ASSERT_EQ(other.ConnectToCluster(options), 0);
  IndexSyncTrackers otherTrackers(other);

  // The clock stands still, so these wait on this client's list, one more than the room.
  for (uint32_t i = 0; i <= IndexSyncTrackers::MAX_ENQUEUED_TRACKERS; ++i) {
    trackers.EnqueueTabletSyncStateTracker(&Track("a", "b", kFarAhead), false);
    queued.push_back(made.back().get());
  }
  ASSERT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), IndexSyncTrackers::MAX_ENQUEUED_TRACKERS + 1);

  TabletEntry tablet;
  ASSERT_EQ(table->GetTabletEntry("a", &tablet), 0);
  TabletSyncStateTracker waiting(otherTrackers, *table, &owner, "a", "b", tablet, kFarAhead);
  std::thread owner([&] { otherTrackers.EnqueueTabletSyncStateTracker(&waiting, true); });
  other.threads().StopAll();
  owner.join();
  EXPECT_EQ(waiting.err(), ESHUTDOWN);
  waiting.Abort();
  EXPECT_EQ(IndexSyncTrackers::numEnqueuedTrackers(), IndexSyncTrackers::MAX_ENQUEUED_TRACKERS + 1);
  Close();  // Lets this client's go at once.
}

}  // namespace
}  // namespace vekt::fs

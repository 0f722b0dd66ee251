// The owner of a Java wait for a table's secondary indexes, in this process against a mini cluster
// whose tablets report scripted replication times, on a clock that moves only when the test says:
// how ranges are cut into trackers, when the wait ends, a split tablet's range tracked again, and
// a release while a check is held.

#include "api/jni/table/index_sync_owner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_open.h"
#include "table/putbuf/sync_trackers.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using Ranges = std::vector<std::pair<std::string, std::string>>;

const MiniCluster::Proc kReplTime(ProgramId::DBServer, TabletBucketReplTimeRequestProc);

class IndexSyncOwner : public testing::Test {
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
    cluster.ClearRules();
    client->threads().StopAll();
  }

  // Replicas of every tablet that hold puts up to `replicated`, the last put at time 1000.
  void Script(int64_t replicated) {
    for (const minicluster::TabletRecord& tablet : cluster.Tablets(tablets[0].table())) {
      cluster.EditTablet(tablet.fid(), [&](minicluster::TabletRecord& record) {
        record.set_lastputtime(1000);
        record.clear_replicatimes();
        record.add_replicatimes(replicated);
      });
    }
  }

  // Moves time to the next walk of the list and waits until it and the checks it started end.
  void Step() {
    const uint64_t before = trackers.scans();
    clock.Advance(IndexSyncTrackers::kScanInterval);
    ASSERT_TRUE(test::Eventually(
        [&] { return trackers.scans() > before && trackers.checksInFlight() == 0; }));
  }

  // Steps until the owner reports synced, at most ten seconds of the clock.
  bool StepUntilSynced(VektJniIndexSyncStateTracker& owner) {
    for (int i = 0; i < 100; ++i) {
      bool synced = false;
      int64_t wait = 0;
      if (owner.Check(&synced, &wait) != 0) return false;
      if (synced) return true;
      Step();
    }
    return false;
  }

  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  TableOpener opener{*client.get(), *client.get(), *client.get(), *client.get(), *client.get()};
  // [, g) [g, m) [m, )
  std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{1, "f"}}, .splitKeys = {"g", "m"}});
  InodeRef inode;
  TableState* table = nullptr;
  IndexSyncTrackers trackers{*client.get()};
};

// A range is cut at every tablet end inside it, an empty end reaching the table's end, and
// adjacent ranges of one tablet share its tracker.
TEST_F(IndexSyncOwner, CutsRangesAtTheTabletsEnds) {
  const struct {
    const char* name;
    Ranges given;
    Ranges tracked;
  } kCases[] = {
      {"one tablet", {{"a", "c"}}, {{"a", "c"}}},
      {"two ranges of one tablet", {{"a", "c"}, {"d", "f"}}, {{"a", "f"}}},
      {"three tablets", {{"c", "p"}}, {{"c", "g"}, {"g", "m"}, {"m", "p"}}},
      {"up to a tablet's end", {{"h", "m"}}, {{"h", "m"}}},
      {"to the table's end", {{"h", ""}}, {{"h", "m"}, {"m", ""}}},
      {"in the last tablet", {{"n", "q"}}, {{"n", "q"}}},
      {"none", {}, {}},
  };
  Script(2000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VektJniIndexSyncStateTracker owner(trackers, *table, 500);
    ASSERT_EQ(owner.Init(c.given), 0);
    EXPECT_EQ(owner.Ranges(), c.tracked);
    EXPECT_TRUE(StepUntilSynced(owner));
  }
}

// Not synced while any tablet is behind, its wait the tracker's estimate; synced, with the
// largest wait, once every tablet has caught up.
TEST_F(IndexSyncOwner, SyncedOnceEveryTabletHasCaughtUp) {
  Script(100);
  VektJniIndexSyncStateTracker owner(trackers, *table, 500);
  ASSERT_EQ(owner.Init({{"a", ""}}), 0);
  for (int i = 0; i < 3; ++i) Step();
  bool synced = true;
  int64_t wait = 0;
  ASSERT_EQ(owner.Check(&synced, &wait), 0);
  EXPECT_FALSE(synced);
  EXPECT_EQ(wait, 400);  // The lag in put time, within the pause before the next check.
  Script(600);
  EXPECT_TRUE(StepUntilSynced(owner));
  ASSERT_EQ(owner.Check(&synced, &wait), 0);
  EXPECT_EQ(wait, INT64_MAX);
}

// A tablet split under a tracker: its range is tracked again on the new tablets, and the wait
// ends once they have caught up, the replaced tracker counting no more.
TEST_F(IndexSyncOwner, ASplitTabletsRangeIsTrackedAgain) {
  Script(600);
  VektJniIndexSyncStateTracker owner(trackers, *table, 500);
  // The client knows the tablet as it was.
  TabletEntry cached;
  ASSERT_EQ(table->GetTabletEntry("a", &cached), 0);
  cluster.Split(tablets[0].fid(), "c");
  ASSERT_EQ(owner.Init({{"a", "e"}}), 0);
  EXPECT_TRUE(StepUntilSynced(owner));
  EXPECT_EQ(owner.Ranges(), (Ranges{{"a", "e"}, {"a", "c"}, {"c", "e"}}));
}

// A release while a check is held, the check ending in a split that hands its range back: the
// release waits for the check, drops the re-track and returns.
TEST_F(IndexSyncOwner, AReleaseDuringAHeldCheckReturns) {
  Script(10);
  VektJniIndexSyncStateTracker owner(trackers, *table, 500);
  ASSERT_EQ(owner.Init({{"a", "e"}}), 0);
  const MiniCluster::Gate held = cluster.On(kReplTime).Once().HoldReply();
  cluster.Split(tablets[0].fid(), "c");
  clock.Advance(IndexSyncTrackers::kScanInterval);
  held.WaitFor(1);
  auto released = std::async(std::launch::async, [&] { owner.Release(); });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);
  held.Open();
  EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(owner.Ranges().empty());
}

}  // namespace
}  // namespace vekt::fs

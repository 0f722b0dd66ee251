// The stream soak's judgement of where a group member may start: below an offset that the group
// had committed before the member joined only where a commit that ended since may have left it;
// and of a partition whose records are stored out of the order that their producer sent them.
#include "tests/integration/stream_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace vekt::soak {
namespace {

struct Case {
  const char* what;
  std::function<void(GroupModel&)> sinceJoin;  // What happens after member 2 joins.
  int64_t handed;
  bool wrong;
};

void Commit(GroupModel& group, uint64_t member, int64_t offset, bool stored = true) {
  group.CommitStarted({0});
  group.CommitEnded(member, {0}, {offset}, stored);
}

TEST(GroupModel, AnOffsetBelowTheFloorOfAJoinIsWrongUnlessALaterCommitMayHaveLeftIt) {
  const Case cases[] = {
      {"nothing since", [](GroupModel&) {}, 14, true},
      {"the floor itself", [](GroupModel&) {}, 15, false},
      {"another's commit of 14 since", [](GroupModel& g) { Commit(g, 3, 14); }, 14, false},
      {"a commit of 14 since, below it", [](GroupModel& g) { Commit(g, 3, 14); }, 13, true},
      {"a commit of 16 since", [](GroupModel& g) { Commit(g, 3, 16); }, 14, true},
      {"a failed commit of 14 since", [](GroupModel& g) { Commit(g, 3, 14, false); }, 14, false},
      {"a failed commit of every position since",
       [](GroupModel& g) {
         g.CommitStarted({0});
         g.CommitEnded(3, {0}, {0}, false, false);
       },
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupModel group("g");
    group.Assigned(1, {0});
    // A commit that ends before the join excuses nothing: 15 is the last, and holds.
    Commit(group, 1, 12);
    Commit(group, 1, 15);
    group.Left(1);
    const GroupModel::Floor floor = group.FloorAtJoin();
    ASSERT_EQ(floor.settled.at(0), 15);
    group.Assigned(2, {0});
    c.sinceJoin(group);
    const std::string wrong = group.Handed(2, 0, c.handed, "w0.1:", floor);
    EXPECT_EQ(!wrong.empty(), c.wrong) << wrong;
    if (c.wrong) {
      EXPECT_NE(wrong.find("though a commit of offset 15 had returned 0 before it joined"),
                std::string::npos)
          << wrong;
    }
    EXPECT_EQ(group.excused(), !c.wrong && c.handed < 15 ? 1u : 0u);
  }
}

TEST(GroupModel, NoFloorWhileThePartitionIsHeldOrItsCommitsLeaveItUnknown) {
  GroupModel group("g");
  group.Assigned(1, {0, 1});
  Commit(group, 1, 15);
  group.CommitStarted({1});
  group.CommitEnded(1, {1}, {7}, true);
  group.Revoked(1, {1});
  // Partition 0 is still held; 1 is not, until a commit of it begins.
  EXPECT_EQ(group.FloorAtJoin().settled, (std::map<int, int64_t>{{1, 7}}));
  group.CommitStarted({1});
  EXPECT_TRUE(group.FloorAtJoin().settled.empty());
  // Two commits of a partition under way at once leave it unknown until a later one ends alone.
  group.CommitStarted({1});
  group.CommitEnded(1, {1}, {9}, true);
  group.CommitEnded(1, {1}, {8}, true);
  EXPECT_TRUE(group.FloorAtJoin().settled.empty());
  group.CommitStarted({1});
  group.CommitEnded(1, {1}, {10}, true);
  EXPECT_EQ(group.FloorAtJoin().settled, (std::map<int, int64_t>{{1, 10}}));
}

// The group hands partition 0 on from member 1 to member 2 before 1 hears: their commits cross,
// and 2's lower one may land last. Member 1's commit of every position that names its own last
// offset again sends nothing, and so tells nothing of the cursor, nor where its own commit of the
// offset failed, which may have stored it; one that names a new offset sends it, and it holds.
TEST(GroupModel, ACommitOfEveryPositionThatSendsNothingLeavesTheCursorUnknown) {
  const struct {
    const char* what;
    bool crossingStored;  // member 1's crossing commit of 15 returned 0
    bool everyPosition;
    int64_t offset;
    bool settled;
  } cases[] = {
      {"every position, at its own last offset", true, true, 15, false},
      {"every position, at the offset of its failed commit", false, true, 15, false},
      {"every position, further on", true, true, 16, true},
      {"the partition named, at its own last offset", true, false, 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GroupModel group("g");
    group.Assigned(1, {0});
    Commit(group, 1, 12);
    group.Assigned(2, {0});
    group.CommitStarted({0});
    group.CommitStarted({0});
    group.CommitEnded(1, {0}, {15}, c.crossingStored);
    group.CommitEnded(2, {0}, {14}, true);
    group.CommitStarted({0});
    group.CommitEnded(1, {0}, {c.offset}, true, true, c.everyPosition);
    group.Revoked(1, {0});
    group.Left(2);
    const GroupModel::Floor floor = group.FloorAtJoin();
    EXPECT_EQ(floor.settled.contains(0), c.settled);
    group.Assigned(3, {0});
    EXPECT_EQ(group.Handed(3, 0, 14, "w0.1:", floor).empty(), !c.settled);
  }
  // A partition that comes back starts from the group's cursor: the same offset is sent again.
  GroupModel group("g");
  group.Assigned(1, {0});
  Commit(group, 1, 15);
  group.Revoked(1, {0});
  group.Assigned(1, {0});
  group.CommitStarted({0});
  group.CommitEnded(1, {0}, {15}, true, true, true);
  group.Revoked(1, {0});
  EXPECT_EQ(group.FloorAtJoin().settled, (std::map<int, int64_t>{{0, 15}}));
}

// Whatever its flushers, a producer's records of one partition are stored in the order sent; a
// failed record is not judged by its place.
TEST(StreamModel, AProducersRecordsOfAPartitionStoredOutOfOrderFail) {
  const struct {
    const char* what;
    int64_t secondAt;
    int secondErr;
    bool wrong;
  } cases[] = {
      {"in order", 1, 0, false},
      {"the second stored first", 0, 0, true},
      {"the second failed, though stored first", 0, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamModel model;
    StreamRecord& first = model.Add({.tag = "w0.1", .value = "w0.1:a", .producer = 1, .order = 1});
    StreamRecord& second = model.Add({.tag = "w0.2", .value = "w0.2:b", .producer = 1, .order = 2});
    const int64_t firstAt = 1 - c.secondAt;
    model.Delivered(first, 0, 0, firstAt);
    model.Delivered(second, c.secondErr, 0, c.secondErr == 0 ? c.secondAt : -1);
    StoredPartitions stored;
    stored[0].resize(2);
    stored[0][firstAt] = {firstAt, first.value};
    stored[0][c.secondAt] = {c.secondAt, second.value};
    const std::vector<std::string> failures = model.Judge(stored, 0);
    ASSERT_EQ(failures.size(), c.wrong ? 1u : 0u) << (failures.empty() ? "" : failures[0]);
    if (c.wrong) {
      EXPECT_NE(failures[0].find("w0.2 was stored at partition 0 offset 0, before w0.1"),
                std::string::npos)
          << failures[0];
    }
  }
}

}  // namespace
}  // namespace vekt::soak

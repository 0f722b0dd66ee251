// Compaction statistics of a topic's partitions read from the record of its compaction row, stored
// in the document format and parsed back as a get would give it.
#include "stream/topics/lc_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "base/arena.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "proto/runnelserver.pb.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// Tests the decoding of compaction statistics from a row's record into a topic entry's partition
// statuses. Feed and Row build nested maps, Row serializes and parses them into a JsonRecord, and
// Decode has JsonRecToLcStats write the result into te, whose statuses the constructor prepared.
// Documents and records live in the fixture's arena and field names in its deque, so the pointers
// passed between the helpers stay valid for the whole test. Status reads by position in the
// prepared list, not by partition id, so partition 4096 is at index 3.
class LcStats : public testing::Test {
 protected:
  // A topic of partitions 0, 1, 2 and 4096, its progress prepared.
  LcStats() {
    for (int feed : {0, 1, 2, 4096}) te.add_feedids(feed);
    PrepareLcProgress(&te);
  }

  Document* Map() { return Document::Alloc(&arena, false, false); }
  // A partition's field name, which the document refers to until it is stored.
  StringRef FeedField(int feed) {
    char name[32];
    // The width of three is a minimum: partition 2 ends in p002, while 4096 takes a fourth digit
    // and ends in p1000.
    std::snprintf(name, sizeof(name), "\x03p%03x", feed);
    // Appending to a deque does not move its elements, so references handed out earlier stay
    // valid; a vector could reallocate and leave them dangling.
    return StringRef(names.emplace_back(name));
  }
  // Lets a test choose the exact stored type, such as an 8-bit status or a 32-bit time.
  DocValue* Value(std::function<void(DocValue&)> set) {
    DocValue* value = DocValue::Alloc(&arena);
    set(*value);
    return value;
  }
  Document* Feed(int64_t feed, int8_t status) {
    Document* map = Map();
    map->set("lcFeedId", feed);
    // Times depend on the partition id, so a status filled from the wrong partition shows: 4096
    // gives 1000 + 4096 = 5096.
    map->set("lastLcTime", int64_t{1000} + feed);
    map->set("lastLcCompactTime", int64_t{500} + feed);
    map->set(StringRef("lcStatus"), Value([&](DocValue& v) { v.SetInt8(status); }));
    return map;
  }
  // The row's record, with `stats` as "lcStats" when given.
  JsonRecord* Row(Document* stats) {
    Document* root = Document::Alloc(&arena, true, false);
    Document* assigns = Map();
    // Without statistics the partitionAssigns map is still stored, only empty, which decodes
    // successfully, unlike a record that lacks it.
    if (stats != nullptr) assigns->set("lcStats", stats->AsDocValue());
    root->set("partitionAssigns", assigns->AsDocValue());
    auto* record = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, false);
    record->setDocument(Parse(&arena, Serialize(root)));
    return record;
  }
  bool Decode(JsonRecord* rec) {
    // Writes into te in place, so a second call within a test starts from what the first one left.
    return JsonRecToLcStats("t", rec, &arena, te.mutable_lcprogress());
  }
  const LcPartitionStatus& Status(int i) { return te.lcprogress().topicfeedlcstatus(i); }

  Arena arena;
  RunnelTopicMetaEntry te;
  std::deque<std::string> names;
};

TEST_F(LcStats, StatisticsFillTheirPartitionsAndLeaveTheRestAsPrepared) {
  ASSERT_EQ(te.lcprogress().numfeeds(), 4);
  Document* stats = Map();
  stats->set("lcNumFeeds", int64_t{4});
  stats->set(FeedField(0), Feed(0, LC_DONE_SUCCESS)->AsDocValue());
  stats->set(FeedField(2), Feed(2, LC_STARTED)->AsDocValue());
  stats->set(FeedField(4096), Feed(4096, LC_DONE_FAILED)->AsDocValue());
  ASSERT_TRUE(Decode(Row(stats)));
  EXPECT_EQ(Status(0).lastlctimems(), 1000u);
  EXPECT_EQ(Status(0).lastlccompactedtimems(), 500u);
  EXPECT_EQ(Status(0).lcstatus(), LC_DONE_SUCCESS);
  // Partition 1 has no field although four are counted. The gap is no error: the status keeps its
  // prepared id and gains neither time nor status.
  EXPECT_EQ(Status(1).feedid(), 1);
  EXPECT_FALSE(Status(1).has_lastlctimems());
  EXPECT_FALSE(Status(1).has_lcstatus());
  EXPECT_EQ(Status(2).lcstatus(), LC_STARTED);
  EXPECT_EQ(Status(3).feedid(), 4096);
  EXPECT_EQ(Status(3).lastlctimems(), 5096u);
}

TEST_F(LcStats, RowsWithoutStatisticsKeepThePreparedStatuses) {
  // Copied before the first decoding, because te itself is the output.
  const RunnelTopicMetaEntry prepared = te;
  Document* none = Map();
  none->set("lcNumFeeds", int64_t{0});
  for (JsonRecord* rec : {Row(nullptr), Row(none)}) {
    ASSERT_TRUE(Decode(rec));
    EXPECT_EQ(te.lcprogress().topicfeedlcstatus_size(), 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Status(i).SerializeAsString(),
                prepared.lcprogress().topicfeedlcstatus(i).SerializeAsString());
    }
  }
}

TEST_F(LcStats, FieldsThatCannotBeReadStopTheDecoding) {
  const struct {
    const char* what;
    std::function<void(Document&)> edit;  // of partition 1's map
  } kCases[] = {
      {"a 32-bit time",
       [&](Document& d) {
         // Only the type is wrong here: Feed stores times as 64-bit values, and a 32-bit one is
         // not widened.
         d.set(StringRef("lastLcTime"), Value([](DocValue& v) { v.SetInt32(7); }));
       }},
      {"a text time",
       [&](Document& d) { d.set("lastLcTime", StringRef(names.emplace_back("soon"))); }},
      {"a long status", [&](Document& d) { d.set("lcStatus", int64_t{2}); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The previous case filled partition 0; without a fresh start the check on it below could pass
    // on old values.
    te.clear_lcprogress();
    PrepareLcProgress(&te);
    Document* stats = Map();
    stats->set("lcNumFeeds", int64_t{4});
    stats->set(FeedField(0), Feed(0, LC_DONE_SUCCESS)->AsDocValue());
    Document* broken = Feed(1, LC_STARTED);
    c.edit(*broken);
    stats->set(FeedField(1), broken->AsDocValue());
    stats->set(FeedField(2), Feed(2, LC_STARTED)->AsDocValue());
    EXPECT_FALSE(Decode(Row(stats)));
    // A failed decoding is not undone: partition 0, ahead of the broken one, stays filled, and
    // partition 2 after it is never reached.
    EXPECT_EQ(Status(0).lcstatus(), LC_DONE_SUCCESS);
    EXPECT_FALSE(Status(2).has_lcstatus());
  }
}

TEST_F(LcStats, MoreCountedPartitionsOrUnknownStatusesReachNothingPastThePrepared) {
  Document* stats = Map();
  stats->set("lcNumFeeds", int64_t{9});
  stats->set(FeedField(0), Feed(0, 7)->AsDocValue());
  stats->set(FeedField(1), Feed(1, LC_DONE_SUCCESS)->AsDocValue());
  ASSERT_TRUE(Decode(Row(stats)));
  EXPECT_EQ(te.lcprogress().topicfeedlcstatus_size(), 4);
  EXPECT_EQ(Status(0).lastlctimems(), 1000u);
  // The status 7 is dropped without failing the row, so this partition's time and the next
  // partition's status are still filled.
  EXPECT_FALSE(Status(0).has_lcstatus());
  EXPECT_EQ(Status(1).lcstatus(), LC_DONE_SUCCESS);

  // A record without the family, or whose statistics are no map, is not usable.
  auto* empty = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, true);
  EXPECT_FALSE(Decode(empty));
  Document* root = Document::Alloc(&arena, true, false);
  Document* assigns = Map();
  // A number stands where the map of statistics belongs.
  assigns->set("lcStats", int64_t{3});
  root->set("partitionAssigns", assigns->AsDocValue());
  auto* odd = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, false);
  odd->setDocument(Parse(&arena, Serialize(root)));
  EXPECT_FALSE(Decode(odd));
}

}  // namespace
}  // namespace vekt::fs

// The operation of a changed node from its three times, for leaves and maps, in an initial copy
// and out of one.

#include "stream/cdc/change_op.h"

#include <gtest/gtest.h>

#include <string>

#include "base/arena.h"
#include "format/document/doc_key_value.h"
#include "format/document/document.h"
#include "format/document/time_and_uniq.h"

namespace vekt::fs {
namespace {

TEST(ChangeOp, FollowsFromTheTimesThatAreSet) {
  // t5b has the time of t5 with another uniquifier. A node created at t5b and updated at t5 does
  // not count as created now, because the whole pair is compared and not the time alone.
  const TimeAndUniq none{}, t3{3}, t4{4}, t5{5}, t5b{5, 1};
  const struct {
    const char* what;
    TimeAndUniq ct, ut, dt;
    // Leaf, map; then the same in an initial copy.
    const char* ops;
  } kCases[] = {
      {"created, deleted and updated at once", t5, t5, t5, "$SET $SET $SET $SET"},
      {"created before, deleted now", t3, t5, t5, "$DELETE $DELETE $DELETE $DELETE"},
      {"created and deleted before", t3, t5, t4, "$MERGE $MERGE $MERGE $MERGE"},
      {"created now over a delete", t5, t5, t4, "$SET $MERGE $SET $SET"},
      {"created now", t5, t5, none, "$SET $MERGE $SET $SET"},
      {"created before", t3, t5, none, "$MERGE $MERGE $MERGE $MERGE"},
      {"deleted now", none, t5, t5, "$DELETE $DELETE $DELETE $DELETE"},
      {"deleted before", none, t5, t4, "$MERGE $MERGE $MERGE $MERGE"},
      {"only updated", none, t5, none, "$MERGE $MERGE $MERGE $MERGE"},
      {"same time, other uniquifier", t5b, t5, none, "$MERGE $MERGE $MERGE $MERGE"},
      {"no times: the row's", none, none, none, "$SET $SET $SET $SET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string ops;
    for (const bool initialCopy : {false, true}) {
      // Leaf comes before map, and the rows outside an initial copy before those in one, which
      // fixes the order of the four words in ops. For "created now" they read $SET, $MERGE, $SET,
      // $SET.
      for (const bool isLeaf : {true, false}) {
        const ChangeOpDecision d =
            DecideChangeOp({.rowTs = 9, .initialCopy = initialCopy}, isLeaf, c.ct, c.ut, c.dt);
        ops += std::string(ops.empty() ? "" : " ") + changeOpToString(d.op);
        // The reported time is the update time whatever the operation. The row time of 9 turns a
        // node without times into a $SET but does not become its opTime.
        EXPECT_EQ(d.opTime, static_cast<int64_t>(c.ut.Time()));  // 0 for a node without times
      }
    }
    EXPECT_EQ(ops, c.ops);
  }
  // Without a row time either, nothing is set.
  EXPECT_EQ(DecideChangeOp({}, true, none, none, none).op, COP_MERGE);
}

// Created and updated at 5, the entry is merged while it holds a map and set in an initial copy.
// Swapping its value for a number, with the times untouched, makes it a leaf and so a $SET.
TEST(ChangeOp, EntriesOfMapsAndArraysAreNoLeaves) {
  Arena arena;
  Document map(&arena, false, false);
  DocKeyValue* entry = DocKeyValue::Alloc(&arena, false);
  entry->SetKeyValue("a", 1, map.AsDocValue());
  entry->SetCreateTime(TimeAndUniq{5});
  entry->SetUpdateTime(TimeAndUniq{5});
  EXPECT_EQ(DecideChangeOp({}, *entry).op, COP_MERGE);
  EXPECT_EQ(DecideChangeOp({.initialCopy = true}, *entry).op, COP_SET);
  DocValue* number = DocValue::Alloc(&arena);
  number->SetInt64(1);
  entry->SetValue(number);
  EXPECT_EQ(DecideChangeOp({}, *entry).op, COP_SET);
  EXPECT_EQ(DecideChangeOp({}, *entry).opTime, 5);
}

}  // namespace
}  // namespace vekt::fs

// The conditions of topic-row writes, read back from their wire form: the reference value decodes
// as the one-field document it stands for.
#include "stream/topics/topic_filters.h"

#include <gtest/gtest.h>

#include "base/arena.h"
#include "format/document/document.h"
#include "proto/dbfilters.pb.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// Tests the filters that make a topic-row write conditional, by parsing each one's serialized
// state with the message type that fits it. An existence filter compares the row as a whole, a
// long match compares one field of a family, and a union nests two finished filters in a list.
TEST(TopicFilters, ExistenceIsARowFilterWithTheNullComparator) {
  for (bool ifExists : {false, true}) {
    FilterMsg filter;
    // The builder must replace an id left from earlier use.
    filter.set_id("stale");
    BuildFilterForDocExistence(&filter, ifExists, 7);
    EXPECT_EQ(filter.id(), "469dbd04");
    RowFilterProto row;
    ASSERT_TRUE(row.ParseFromString(filter.serializedstate()));
    // The comparison is with null, so NOT_EQUAL passes for a row that exists and EQUAL for one
    // that does not.
    EXPECT_EQ(row.filtercomparator().compareop(), ifExists ? NOT_EQUAL : EQUAL);
    EXPECT_EQ(row.filtercomparator().comparatormode(), CMP_VALUE);
    EXPECT_EQ(row.filtercomparator().comparator().name(), "8543f5eb");
    EXPECT_TRUE(row.filtercomparator().comparator().has_serializedcomparator());
  }
}

TEST(TopicFilters, LongMatchComparesAFieldWithAOneFieldDocument) {
  for (int64_t value : {int64_t{0}, int64_t{41}, INT64_MIN}) {
    SCOPED_TRACE(value);
    Arena arena;
    FilterMsg filter;
    BuildFilterForLongValueMatch(&filter, EQUAL, 3, "v.updateSeq", value, &arena);
    EXPECT_EQ(filter.id(), "8cbdcd12");
    ConditionFilterProto condition;
    ASSERT_TRUE(condition.ParseFromString(filter.serializedstate()));
    EXPECT_EQ(condition.familyid(), 3);
    EXPECT_EQ(condition.fieldpath(), "v.updateSeq");
    EXPECT_EQ(condition.filtercomparator().compareop(), EQUAL);
    EXPECT_FALSE(condition.filtercomparator().has_comparatormode());
    EXPECT_EQ(condition.filtercomparator().comparator().name(), "45a94888");
    BinaryComparatorProto binary;
    ASSERT_TRUE(
        binary.ParseFromString(condition.filtercomparator().comparator().serializedcomparator()));
    EXPECT_FALSE(binary.has_onidfield());
    Document* reference = Parse(&arena, binary.comparable());
    ASSERT_NE(reference, nullptr);
    int64_t stored = 0;
    // The reference keeps its value under "X"; the path v.updateSeq travels only in the condition.
    // For the value 0 the return code matters, because stored already starts at 0.
    EXPECT_EQ(reference->getLong("X", &stored), 0);
    EXPECT_EQ(stored, value);
  }
}

TEST(TopicFilters, UnionPassesWhenEitherDoes) {
  FilterMsg absent, seq, both;
  Arena arena;
  BuildFilterForDocExistence(&absent, false, 0);
  BuildFilterForLongValueMatch(&seq, EQUAL, 2, "v.updateSeq", 5, &arena);
  BuildFilterUnion(&both, absent, seq);
  EXPECT_EQ(both.id(), "a42ebf64");
  FilterListProto list;
  ASSERT_TRUE(list.ParseFromString(both.serializedstate()));
  // One passing filter is enough, so this condition accepts a missing row as well as one whose
  // v.updateSeq is 5.
  EXPECT_EQ(list.operator_(), FilterListProto::MUST_PASS_ONE);
  ASSERT_EQ(list.filters_size(), 2);
  // Both filters are nested whole, id and state, in the order given.
  EXPECT_EQ(list.filters(0).SerializeAsString(), absent.SerializeAsString());
  EXPECT_EQ(list.filters(1).SerializeAsString(), seq.SerializeAsString());
}

}  // namespace
}  // namespace vekt::fs

// Merging a changelog topic's stored families with a list offered again, against a model keyed by
// id, and the cases the model does not spell out.
#include "stream/topics/family_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {
namespace {

// Tests how an offered family list is merged into a topic's stored list, and how a caller's list
// is sorted first. Family builds the inputs, with a path only when one is given, and Text flattens
// a merged entry so that order, names and paths compare as one string. Hand-written cases fix the
// rules for paths, gaps and renames; a seeded loop then compares random lists with a std::map,
// whose iteration gives both inputs in ascending id order without repeats.
ColumnFamily Family(int32_t id, const std::string& name, const char* path = nullptr) {
  ColumnFamily family;
  family.set_id(id);
  family.set_name(name);
  if (path != nullptr) family.set_jsonpath(path);
  return family;
}

std::string Text(const RunnelTopicMetaEntryTag& tag) {
  std::string text;
  for (const ColumnFamily& f : tag.srccolumnfamilymap()) {
    // The @ shows that a path is set, even an empty one: "2:b@ " has an empty path, "2:b " has
    // none.
    text += std::to_string(f.id()) + ":" + f.name() + (f.has_jsonpath() ? "@" + f.jsonpath() : "") +
            " ";
  }
  return text;
}

TEST(FamilyMerge, CasesOfTheTwoLists) {
  const struct {
    const char* what;
    std::vector<ColumnFamily> offered, stored;
    std::string merged;
    // Set by a new id or a new name. A path alone does not count: d going from y to x is merged
    // but reported as false.
    bool changed;
  } kCases[] = {
      {"all new",
       {Family(1, "a", "p"), Family(3, "c"), Family(5, "e")},
       {},
       "1:a@p 3:c 5:e ",
       true},
      {"none offered", {}, {Family(2, "b", "q"), Family(4, "d")}, "2:b@q 4:d ", false},
      {"both empty", {}, {}, "", false},
      {"same, a stored path only",
       {Family(2, "b"), Family(4, "d", "x")},
       {Family(2, "b", "q"), Family(4, "d", "y")},
       "2:b@ 4:d@x ",
       false},
      {"one left out stays", {Family(4, "d")}, {Family(2, "b"), Family(4, "d")}, "2:b 4:d ", false},
      {"one between",
       {Family(2, "b"), Family(3, "c"), Family(4, "d")},
       {Family(2, "b"), Family(4, "d")},
       "2:b 3:c 4:d ",
       true},
      {"renamed", {Family(2, "B")}, {Family(2, "b")}, "2:B ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunnelTopicMetaEntryTag stored;
    for (const ColumnFamily& f : c.stored) *stored.add_srccolumnfamilymap() = f;
    RunnelTopicMetaEntryTag merged;
    // The output starts with other fields filled, and the has_ checks below hold only if the merge
    // clears them.
    merged.mutable_upstreamdesc()->set_tablepath("/t");
    merged.mutable_cdcinfo()->set_version(1);
    EXPECT_EQ(MergeColumnFamily(c.offered, stored, &merged), c.changed);
    EXPECT_EQ(Text(merged), c.merged);
    EXPECT_FALSE(merged.has_upstreamdesc());
    EXPECT_FALSE(merged.has_cdcinfo());
  }
}

TEST(FamilyMerge, SeededListsMergeAsAMapById) {
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  std::mt19937_64 random(seed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::map<int32_t, ColumnFamily> offered, stored;
    // Up to five draws from ten ids, so the two lists often overlap. An id drawn twice overwrites
    // the earlier family.
    for (int i = static_cast<int>(random() % 6); i > 0; --i) {
      const auto id = static_cast<int32_t>(random() % 10);
      offered[id] = Family(id, "n" + std::to_string(random() % 3));
    }
    for (int i = static_cast<int>(random() % 6); i > 0; --i) {
      const auto id = static_cast<int32_t>(random() % 10);
      stored[id] = Family(id, "n" + std::to_string(random() % 3));
    }
    std::vector<ColumnFamily> list;
    for (const auto& [id, f] : offered) list.push_back(f);
    RunnelTopicMetaEntryTag tag;
    for (const auto& [id, f] : stored) *tag.add_srccolumnfamilymap() = f;

    std::map<int32_t, ColumnFamily> model = stored;
    bool changed = false;
    for (const auto& [id, f] : offered) {
      // The lookup in stored runs only for an id that is there; operator[] on a missing id would
      // insert an empty family.
      changed |= !stored.contains(id) || stored[id].name() != f.name();
      model[id] = f;
    }
    RunnelTopicMetaEntryTag merged;
    EXPECT_EQ(MergeColumnFamily(list, tag, &merged), changed);
    RunnelTopicMetaEntryTag expected;
    for (const auto& [id, f] : model) *expected.add_srccolumnfamilymap() = f;
    EXPECT_EQ(Text(merged), Text(expected));
  }
}

TEST(FamilyMerge, CallersListsAreSortedAndRepeatsRefused) {
  std::vector<ColumnFamily> sorted;
  ASSERT_EQ(SortFamilyList(std::vector{Family(5, "e"), Family(1, "a"), Family(3, "c")}, &sorted),
            0);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].id(), 1);
  EXPECT_EQ(sorted[2].id(), 5);
  // Id 2 comes twice under different names, and the call refuses the list instead of choosing one.
  EXPECT_EQ(SortFamilyList(std::vector{Family(2, "b"), Family(1, "a"), Family(2, "x")}, &sorted),
            EINVAL);
}

}  // namespace
}  // namespace vekt::fs

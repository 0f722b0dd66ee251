// Results of increments and appends, filled from their replies, and families named by id.
#include "table/result/mutation_result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Family 1 with columns a, b, c, family 2 with d, e; the request outlives the result.
struct Increment {
  // The columns must be in the request before the names are populated, because the result's cells
  // are laid out from them. Replies are flat lists in this order: places 0 to 2 are a, b, c and
  // places 3 and 4 are d, e.
  Increment() {
    for (const char* q : {"a", "b", "c"}) rc.addColumn("f1", 2, Bytes(q), 1, true, 1, nullptr, 0);
    for (const char* q : {"d", "e"}) rc.addColumn("f2", 2, Bytes(q), 1, true, 2, nullptr, 0);
    populateFamilyQualifierNames(result, rc);
  }
  // The cell counts within its family, so the fifth cell of a reply is Value(1, 1).
  int64_t Value(uint32_t family, uint32_t cell) const {
    return result.getKeyValue(family, cell)->getLongValue();
  }
  // Declared before the result because members are destroyed in reverse order, which lets the
  // request go last.
  VektCRowConstraint rc;
  VektCResult result{"ns", 2, "t", 1, Bytes("row"), 3, 0, false, false};
};

IncrementResponse Reply(const std::vector<std::pair<int, int64_t>>& cells) {
  IncrementResponse resp;
  for (const auto& [status, value] : cells) {
    auto* cell = resp.add_cells();
    cell->set_status(status);
    cell->set_newvalue(value);
  }
  return resp;
}

// Reply cells are matched to columns by place. Within a family the last non-zero status stands,
// and among families the last failing one: statuses 5, 0, 0 and 7, 0 give 7, while 5, 6, 0 and 0,
// 0 give 6.
TEST(MutationResult, IncrementsReportTheLastFailingFamily) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int64_t>> cells;
    int err;
  } kCases[] = {
      {"all applied", {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, 0},
      {"one family fails", {{0, 1}, {5, 2}, {0, 3}, {0, 4}, {0, 5}}, 5},
      {"both fail", {{5, 1}, {0, 2}, {0, 3}, {7, 4}, {0, 5}}, 7},
      {"a family's last failure", {{5, 1}, {6, 2}, {0, 3}, {0, 4}, {0, 5}}, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Increment inc;
    EXPECT_EQ(extractResult(inc.result, Reply(c.cells)), c.err);
    // Failed columns carry the value the reply sent as well.
    EXPECT_EQ(inc.Value(0, 1), 2);
    EXPECT_EQ(inc.Value(1, 1), 5);
    // This is the fourth cell, which fails with 7 in the "both fail" case and must still count as
    // set.
    EXPECT_TRUE(inc.result.getKeyValue(1, 0)->getLongValueSet());
  }
}

TEST(MutationResult, RefusesRepliesWithTheWrongCount) {
  Increment inc;
  // Fills in known values first, so that a refused reply which wrote anything would show.
  ASSERT_EQ(extractResult(inc.result, Reply({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}})), 0);
  // None, one too few and one too many for the five columns.
  for (size_t n : {0u, 4u, 6u}) {
    SCOPED_TRACE(n);
    // The statuses are 0, so only the count can cause the refusal, and a 99 found later would
    // betray a partial write.
    std::vector<std::pair<int, int64_t>> cells(n, {0, 99});
    EXPECT_EQ(extractResult(inc.result, Reply(cells)), EINVAL);
    EXPECT_EQ(inc.Value(0, 0), 1);  // Untouched.
    AppendResponse append;
    for (size_t i = 0; i < n; ++i) append.add_newvalues("x");
    EXPECT_EQ(extractResult(inc.result, append), EINVAL);
    EXPECT_EQ(inc.Value(1, 1), 5);
  }
}

// Fills one result twice: "second4" must replace "first4", its length included, and the family
// names must survive both fills.
TEST(MutationResult, AppendsReplaceTheValues) {
  Increment app;
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    AppendResponse resp;
    for (int i = 0; i < 5; ++i) resp.add_newvalues(std::string(round) + std::to_string(i));
    ASSERT_EQ(extractResult(app.result, resp), 0);
    const VektCKeyValue* last = app.result.getKeyValue(1, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->getValue()), last->getValLength()),
              std::string(round) + "4");
  }
  EXPECT_EQ(app.result.getFamily(1)->familyName(), "f2");
}

TEST(MutationResult, NamesFamiliesOnceAcrossAScan) {
  int lookups = 0;
  // The return type is written out because the two returns, a null and a shared pointer, would not
  // deduce to one type.
  const FamilyNameLookup lookup = [&](int id) -> std::shared_ptr<const std::string> {
    ++lookups;
    if (id == 9) return nullptr;
    return std::make_shared<const std::string>("cf" + std::to_string(id));
  };
  // Outlives the loop over rows, which is what lets later rows reuse the names of the first.
  FamilyNameCache cache;
  std::vector<std::unique_ptr<VektCResult>> rows;
  for (int row = 0; row < 3; ++row) {
    auto result = std::make_unique<VektCResult>("ns", 2, "t", 1, Bytes("r"), 1, 0, false, false);
    for (int id : {3, 4}) {
      auto* family = new VektCColumnFamily();
      family->setFamilyId(id);
      // The result takes the family over and frees it, so nothing here deletes it.
      result->addFamily(family);
    }
    ASSERT_EQ(populateFamilyNames(*result, lookup, &cache), 0);
    rows.push_back(std::move(result));
  }
  // Three rows of two families are six namings, but only ids 3 and 4 had to be looked up.
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(rows[2]->getFamily(1)->familyName(), "cf4");
  // The rows and the cache share one name; dropping them in any order frees it once.
  cache.clear();
  rows[1].reset();
  EXPECT_EQ(rows[0]->getFamily(0)->familyName(), "cf3");

  // An id with no name stops the naming: later families stay unnamed and read as empty.
  VektCResult result("ns", 2, "t", 1, Bytes("r"), 1, 0, false, false);
  for (int id : {3, 9, 4}) {
    auto* family = new VektCColumnFamily();
    family->setFamilyId(id);
    result.addFamily(family);
  }
  // The cache is optional: with null the names come straight from the lookup. Its null answer for
  // id 9 becomes ENOMEM.
  EXPECT_EQ(populateFamilyNames(result, lookup, nullptr), ENOMEM);
  EXPECT_EQ(result.getFamily(0)->familyName(), "cf3");
  // Id 4 has a name in the lookup, but the naming stopped at id 9 before reaching it.
  EXPECT_EQ(result.getFamily(2)->getFamily(), nullptr);
  EXPECT_EQ(result.getFamily(2)->getFamilyLen(), 0u);
}

// One scan's rows share their family names; they are destroyed on four threads in any order.
TEST(MutationResult, RowsOfOneScanDieOnAnyThread) {
  const FamilyNameLookup lookup = [](int id) {
    return std::make_shared<const std::string>("cf" + std::to_string(id));
  };
  // A fixed seed repeats the same shuffles on each run; how the threads interleave still varies.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    FamilyNameCache cache;
    std::vector<std::unique_ptr<VektCResult>> rows;
    // The 64 rows share just three names, so the threads below keep dropping holds on the same
    // strings.
    for (int row = 0; row < 64; ++row) {
      auto result = std::make_unique<VektCResult>("ns", 2, "t", 1, Bytes("r"), 1, 0, false, false);
      for (int id : {1, 2, 3}) {
        auto* family = new VektCColumnFamily();
        family->setFamilyId(id);
        result->addFamily(family);
      }
      ASSERT_EQ(populateFamilyNames(*result, lookup, &cache), 0);
      rows.push_back(std::move(result));
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    cache.clear();  // The scan ends before its rows.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing it. Thread 1
      // takes rows 1, 5, 9 and so on, so no two threads touch the same element and the vector
      // needs no lock.
      threads.emplace_back([&rows, t] {
        for (size_t i = t; i < rows.size(); i += 4) rows[i].reset();
      });
    }
    // Joined before the round ends, since the threads use the vector by reference.
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace
}  // namespace vekt::fs

// Replication descriptors through the C calls, read back from the object behind them.
#include <gmock/gmock.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/table/runtime/repl_handle.h"
#include "tests/api/table/runtime/published.h"
#include "vekt/table_replication.h"

namespace vekt::db {
namespace {

using Columns = std::map<std::string, std::set<std::string>>;

// Drives a replication descriptor through the C calls and checks what they left in its parameters.
// Every test starts with a new descriptor, made in the constructor and destroyed in the
// destructor, which also expects both calls to succeed. Changes go in through the handle `rp_`,
// and param() reads them back from the object behind it. In the column map, a family with an empty
// set of qualifiers stands for the whole family.
class ReplDesc : public testing::Test {
 protected:
  ReplDesc() { EXPECT_EQ(vdb_create_repl(&rp_), 0); }
  ~ReplDesc() override { EXPECT_EQ(vdb_repl_destory_config(rp_), 0); }

  // Returns the live object's parameters, not a copy, so a reference taken earlier shows later
  // changes too. The handle must still be live, as the lookup's result is not checked for null.
  const VektDBReplParam& param() const {
    return Behind<VektDBReplHandle>(rp_, CKind::kReplDesc)->param;
  }
  int32_t Add(const std::string& col) { return vdb_repl_add_col(rp_, col.c_str(), col.size()); }
  int32_t Remove(const std::string& col) {
    return vdb_repl_remove_col(rp_, col.c_str(), col.size());
  }

  vdb_repl_desc_t rp_ = nullptr;
};

TEST_F(ReplDesc, OptionsAreFlaggedOnceSetAndKeepTheLastValue) {
  // Setting pause to false still raises its flag, which tells "set to false" from "not set".
  EXPECT_FALSE(param().is_pause_set);
  ASSERT_EQ(vdb_repl_set_pause(rp_, false), 0);
  EXPECT_TRUE(param().is_pause_set);
  EXPECT_FALSE(param().pause);

  const std::string first = "/t1";
  const std::string second = "/t2";
  ASSERT_EQ(vdb_repl_set_src(rp_, first.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_src(rp_, second.c_str()), 0);
  // Both sides are C strings, which EXPECT_EQ compares by address: the descriptor points at the
  // caller's text, so the caller must keep that text alive while it is used.
  EXPECT_EQ(param().table, second.c_str());  // Kept, not copied.
  EXPECT_TRUE(param().is_table_set);

  // Any value, also one that names no compression.
  ASSERT_EQ(vdb_repl_set_cmprs(rp_, static_cast<hb_compression_type_t>(7)), 0);
  EXPECT_EQ(param().compress, 7);
  ASSERT_EQ(vdb_repl_set_cmprs(rp_, static_cast<hb_compression_type_t>(1)), 0);
  EXPECT_EQ(param().compress, 1);
  EXPECT_TRUE(param().is_compress_set);

  ASSERT_EQ(vdb_repl_set_sync(rp_, true), 0);
  ASSERT_EQ(vdb_repl_set_throttle(rp_, true), 0);
  ASSERT_EQ(vdb_repl_set_encrypt(rp_, true), 0);
  ASSERT_EQ(vdb_repl_set_mmaster(rp_, true), 0);
  ASSERT_EQ(vdb_repl_desc_set_use_existing_replica(rp_, true), 0);
  ASSERT_EQ(vdb_repl_set_refreshnow(rp_, true), 0);
  ASSERT_EQ(vdb_repl_set_dst(rp_, first.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_new_replica(rp_, second.c_str()), 0);
  const VektDBReplParam& p = param();
  EXPECT_TRUE(p.sync && p.is_sync_set && p.throttle && p.is_throttle_set && p.encrpt &&
              p.is_encrpt_set && p.multimaster && p.is_multimaster_set && p.ereplica &&
              p.is_ereplica_set && p.refreshnow && p.is_refreshnow_set && p.is_replica_set &&
              p.is_newreplica_set);
  EXPECT_EQ(p.replica, first.c_str());
  EXPECT_EQ(p.newreplica, second.c_str());
  // Setting source and replicas does not open the descriptor to all families; an empty column text
  // does that.
  EXPECT_FALSE(p.allowAllCf);
}

// A null handle and a null text both give EINVAL. The reads at the end show that the refused calls
// raised no flag and added no column.
TEST_F(ReplDesc, NullArgumentsChangeNothing) {
  EXPECT_EQ(vdb_create_repl(nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_destory_config(nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_set_src(nullptr, "/t"), EINVAL);
  EXPECT_EQ(vdb_repl_set_pause(nullptr, true), EINVAL);
  EXPECT_EQ(vdb_repl_set_refreshnow(nullptr, true), EINVAL);
  EXPECT_EQ(vdb_repl_clear_col(nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_add_col(nullptr, "cf", 2), EINVAL);
  EXPECT_EQ(vdb_repl_set_src(rp_, nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_set_dst(rp_, nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_set_new_replica(rp_, nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_add_col(rp_, nullptr, 2), EINVAL);
  EXPECT_EQ(vdb_repl_remove_col(rp_, nullptr, 2), EINVAL);
  const VektDBReplParam& p = param();
  EXPECT_FALSE(p.is_table_set || p.is_replica_set || p.is_newreplica_set || p.allowAllCf);
  EXPECT_TRUE(p.cfmap.empty());
}

// The first colon splits a text, so "cf1:a:b" is family "cf1" with qualifier "a:b". An empty
// qualifier means the whole family: "cf1:" equals "cf1", and adding "cf" after "cf:a" empties the
// set again, while "cf:a" after "cf" narrows it to {"a"}.
TEST_F(ReplDesc, ColumnTexts) {
  struct Case {
    std::vector<std::string> added;
    Columns expected;
  };
  const std::vector<Case> cases = {
      {{"cf1"}, {{"cf1", {}}}},
      {{"cf1:"}, {{"cf1", {}}}},
      {{"cf1:a", "cf1:b", "cf1:a"}, {{"cf1", {"a", "b"}}}},
      {{"cf1:a:b"}, {{"cf1", {"a:b"}}}},
      {{":q"}, {{"", {"q"}}}},
      {{"cf", "cf:a"}, {{"cf", {"a"}}}},
      {{"cf:a", "cf"}, {{"cf", {}}}},  // Widened again.
      {{"a1", "B", "a"}, {{"B", {}}, {"a", {}}, {"a1", {}}}},
  };
  for (const Case& c : cases) {
    // The descriptor is shared by all cases, so each starts by emptying the map.
    ASSERT_EQ(vdb_repl_clear_col(rp_), 0);
    for (const std::string& col : c.added) ASSERT_EQ(Add(col), 0);
    EXPECT_EQ(param().cfmap, c.expected) << testing::PrintToString(c.added);
  }
  EXPECT_FALSE(param().allowAllCf);

  // Cut at the size given, and at a NUL.
  ASSERT_EQ(vdb_repl_clear_col(rp_), 0);
  // Three bytes of "cf1:abc" are "cf1", so the whole family is added.
  ASSERT_EQ(vdb_repl_add_col(rp_, "cf1:abc", 3), 0);
  // The size of 7 covers the six characters and the terminator, but the text ends at the NUL after
  // "cf2", so ":x" is not seen.
  ASSERT_EQ(vdb_repl_add_col(rp_, "cf2\0:x", 7), 0);
  EXPECT_EQ(param().cfmap, (Columns{{"cf1", {}}, {"cf2", {}}}));

  // Empty: every family, which clearing the columns does not undo.
  ASSERT_EQ(vdb_repl_add_col(rp_, "cf3", 0), 0);
  EXPECT_TRUE(param().allowAllCf);
  EXPECT_EQ(param().cfmap.size(), 2U);
  ASSERT_EQ(vdb_repl_clear_col(rp_), 0);
  EXPECT_TRUE(param().cfmap.empty());
  EXPECT_TRUE(param().allowAllCf);
}

// Without a colon the whole family goes; with one, a single qualifier. "cf1:" and "cf3:" name an
// empty qualifier, which is not stored, so they find nothing. When the last qualifier goes, its
// family must go too, since an empty set left behind would widen the entry to the whole family.
TEST_F(ReplDesc, RemovingColumns) {
  struct Case {
    const char* removed;
    int32_t result;
    Columns left;
  };
  const Columns start = {{"cf1", {"a"}}, {"cf2", {"a", "b"}}, {"cf3", {}}};
  const std::vector<Case> cases = {
      {"cf1:a", 0, {{"cf2", {"a", "b"}}, {"cf3", {}}}},  // The last column takes its family along.
      {"cf1:x", VDB_REPL_NO_COLUMN, start},
      {"cf1:", VDB_REPL_NO_COLUMN, start},
      {"cf3:", VDB_REPL_NO_COLUMN, start},
      {"cf4", VDB_REPL_NO_COLUMN, start},
      {"cf4:a", VDB_REPL_NO_COLUMN, start},
      {"", VDB_REPL_NO_COLUMN, start},
      {"cf2", 0, {{"cf1", {"a"}}, {"cf3", {}}}},
      {"cf2:b", 0, {{"cf1", {"a"}}, {"cf2", {"a"}}, {"cf3", {}}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vdb_repl_clear_col(rp_), 0);
    for (const std::string col : {"cf1:a", "cf2:a", "cf2:b", "cf3"}) ASSERT_EQ(Add(col), 0);
    EXPECT_EQ(Remove(c.removed), c.result) << c.removed;
    EXPECT_EQ(param().cfmap, c.left) << c.removed;
  }
  // A lone colon is not an empty text, so it adds the family "" instead of opening all families.
  // The empty text, which found nothing in the cases above, now names an entry.
  ASSERT_EQ(Add(":"), 0);  // The family with the empty name, whole.
  EXPECT_EQ(Remove(""), 0);
}

TEST_F(ReplDesc, ColumnTextBeyondTheLimitIsRefused) {
  // "cf:" takes 3 bytes, so the filler brings the text to exactly the limit; one more "q" is one
  // byte too many.
  const std::string longest = "cf:" + std::string(VektDBReplParam::kMaxColumnText - 3, 'q');
  EXPECT_EQ(Add(longest), 0);
  EXPECT_EQ(Add(longest + "q"), EINVAL);
  EXPECT_EQ(Remove(longest + "q"), EINVAL);
  // The refused add and remove have left the accepted column as it was.
  EXPECT_EQ(param().cfmap, (Columns{{"cf", {longest.substr(3)}}}));
  // Counted only up to the size given.
  EXPECT_EQ(vdb_repl_add_col(rp_, (longest + "q").c_str(), longest.size()), 0);
}

// Against a model of the same rules: random texts with and without colons, empty, and cut short.
TEST_F(ReplDesc, ColumnMapFollowsTheModel) {
  // Seeded from the test framework, so a run with the same seed repeats the same steps.
  std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
  const std::vector<std::string> pieces = {"", "a", "b", "ab", ":", "B", "a:"};
  Columns model;
  bool all = false;
  for (int step = 0; step < 3000; ++step) {
    std::string col;
    for (int n = static_cast<int>(random() % 4); n > 0; --n)
      col += pieces[random() % pieces.size()];
    // One step in four cuts the text at a random size from 0 to its full length, which may fall
    // before or after a colon. The call still gets the uncut pointer, so it must heed the size.
    const size_t size = random() % 4 == 0 ? random() % (col.size() + 1) : col.size();
    const std::string text = col.substr(0, size);
    const size_t colon = text.find(':');
    // Without a colon, `colon` is npos and substr returns the whole text as the family.
    const std::string family = text.substr(0, colon);
    const std::string qualifier = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Of eight draws, one clears, three remove and four add.
    switch (random() % 8) {
      case 0:
        // `all` stays as it is, because clearing the columns does not withdraw it.
        model.clear();
        ASSERT_EQ(vdb_repl_clear_col(rp_), 0);
        break;
      case 1:
      case 2:
      case 3: {
        int32_t expected = VDB_REPL_NO_COLUMN;
        const auto entry = model.find(family);
        if (entry != model.end() && colon == std::string::npos) {
          model.erase(entry);
          expected = 0;
        } else if (entry != model.end() && entry->second.erase(qualifier) == 1) {
          if (entry->second.empty()) model.erase(entry);
          expected = 0;
        }
        ASSERT_EQ(vdb_repl_remove_col(rp_, col.c_str(), size), expected) << col << " " << size;
        break;
      }
      default:
        // Must be tested before the qualifier: an empty text has an empty qualifier too, but opens
        // all families instead of adding the family "".
        if (text.empty()) {
          all = true;
        } else if (qualifier.empty()) {
          // Creates the family or widens it; either way its set ends up empty.
          model[family].clear();
        } else {
          model[family].insert(qualifier);
        }
        ASSERT_EQ(vdb_repl_add_col(rp_, col.c_str(), size), 0);
    }
    // Compared after every step, so a mismatch stops the test at the call that caused it.
    ASSERT_EQ(param().cfmap, model) << "step " << step;
    ASSERT_EQ(param().allowAllCf, all);
  }
}

}  // namespace
}  // namespace vekt::db

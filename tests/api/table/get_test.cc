// Gets of one row and of several through the C API, against the mini cluster: argument checks,
// what a send asks the table service for, and a seeded run against a model of the stored rows.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

MiniCluster::Proc Db(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

// The rows lie in two tablets, split at "m5".
class Gets : public Requests {
 protected:
  Gets() { splitKeys = {"m5"}; }
  void SetUp() override {
    Requests::SetUp();
    for (const char* key : {"a", "b", "c"}) {
      vdb_put_t put = Put(key);
      for (int64_t ts : {10, 20}) {
        const std::string value = std::string(key) + std::to_string(ts);
        values_.push_back(value);
        ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(values_.back()),
                                        values_.back().size(), ts),
                  0);
      }
      ASSERT_EQ(Apply(put).err, 0);
    }
    Flush();
  }

  std::deque<std::string> values_;  // Outlive the puts that borrow them.
};

// Every refused call gives 22 and leaves the get as it was: it still reads the newest version of
// cf:q of row "b".
TEST_F(Gets, EveryRefusedArgumentLeavesTheGetAsItWas) {
  vdb_get_t get = nullptr;
  vdb_get_t kept = reinterpret_cast<vdb_get_t>(0x1);
  EXPECT_EQ(vdb_get_create(nullptr, 1, &kept), EINVAL);
  EXPECT_EQ(vdb_get_create(B("b"), 0, &kept), EINVAL);
  EXPECT_EQ(vdb_get_create(B("b"), 1, nullptr), EINVAL);
  EXPECT_EQ(kept, reinterpret_cast<vdb_get_t>(0x1));
  ASSERT_EQ(vdb_get_create(B("b"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
  ASSERT_EQ(vdb_get_add_column(get, "cf", 2, B("q"), 1), 0);

  const std::function<int32_t(vdb_get_t)> kRefused[] = {
      [](vdb_get_t g) { return vdb_get_set_row(g, nullptr, 1); },
      [](vdb_get_t g) { return vdb_get_set_row(g, B("a"), 0); },
      [](vdb_get_t g) { return vdb_get_set_table(g, nullptr, 2); },
      [](vdb_get_t g) { return vdb_get_set_table(g, "/x", 0); },
      [](vdb_get_t g) { return vdb_get_set_namespace(g, nullptr, 2); },
      [](vdb_get_t g) { return vdb_get_set_namespace(g, "ns", 0); },
      [](vdb_get_t g) { return vdb_get_set_timestamp(g, -1); },
      [](vdb_get_t g) { return vdb_get_set_timerange(g, -1, 5); },
      [](vdb_get_t g) { return vdb_get_set_timerange(g, 5, -1); },
      [](vdb_get_t g) { return vdb_get_add_column(g, nullptr, 3, nullptr, 0); },
      [](vdb_get_t g) { return vdb_get_add_column(g, "cf2", 0, nullptr, 0); },
  };
  for (size_t i = 0; i < std::size(kRefused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kRefused[i](get), EINVAL);
    EXPECT_EQ(kRefused[i](nullptr), EINVAL);
  }
  EXPECT_EQ(vdb_get_set_num_versions(nullptr, 1), EINVAL);
  EXPECT_EQ(vdb_get_set_filter(nullptr, B("x"), 1), EINVAL);
  EXPECT_EQ(vdb_get_destroy(nullptr), EINVAL);

  const Outcome o = Send(get);
  EXPECT_EQ(o.err, 0);
  EXPECT_THAT(o.rows.front(), ElementsAre(CellTuple{"cf", "q", "b20", 20}));
  EXPECT_EQ(vdb_get_destroy(get), 0);
}

TEST_F(Gets, SendsCallBackOnceAndNeverTouchTheGetAfterwards) {
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("a"), 1, &get), 0);
  EXPECT_EQ(vdb_get_send(client, get, nullptr, nullptr), EINVAL);

  const std::thread::id caller = std::this_thread::get_id();
  const struct {
    const char* what;
    vdb_client_t client;
    vdb_get_t get;
  } kCases[] = {
      {"no client", nullptr, get}, {"no get", client, nullptr}, {"no table", client, get}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Awaited awaited;
    EXPECT_EQ(vdb_get_send(c.client, c.get, Awaited::Get, &awaited), 0);
    const Outcome o = awaited.Wait();
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_EQ(o.client, c.client);
    EXPECT_EQ(o.handle, c.get);
    EXPECT_FALSE(o.gotResult);
    EXPECT_EQ(o.thread, caller);
    EXPECT_EQ(o.calls, 1);
  }

  // A table that is missing, then one that is there: the same get reads once it is set right.
  ASSERT_EQ(vdb_get_set_table(get, "/missing", 8), 0);
  EXPECT_EQ(Send(get).err, ENOENT);
  ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
  const Outcome o = Send(get);
  EXPECT_EQ(o.err, 0);
  EXPECT_EQ(o.calls, 1);
  EXPECT_THAT(o.rows.front(), ElementsAre(CellTuple{"cf", "q", "a20", 20}));

  // A callback may destroy its get, on a worker as on the caller's thread.
  for (const char* table : {kTable, "/missing"}) {
    SCOPED_TRACE(table);
    ASSERT_EQ(vdb_get_set_table(get, table, std::strlen(table)), 0);
    std::promise<int32_t> done;
    ASSERT_EQ(vdb_get_send(
                  client, get,
                  [](int32_t err, hb_client_t, hb_get_t g, hb_result_t result, void* x) {
                    EXPECT_EQ(vdb_get_destroy(g), 0);
                    if (result != nullptr) {
                      EXPECT_EQ(vdb_result_destroy(result), 0);
                    }
                    static_cast<std::promise<int32_t>*>(x)->set_value(err);
                  },
                  &done),
              0);
    done.get_future().get();
    ASSERT_EQ(vdb_get_create(B("a"), 1, &get), 0);
  }
  EXPECT_EQ(vdb_get_destroy(get), 0);
}

// A second send while the first is in flight is refused at once and the first is not disturbed.
TEST_F(Gets, ASendWhileOneIsInFlightIsRefusedAndTheFirstCompletes) {
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("c"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
  const MiniCluster::Gate gate = cluster.On(Db(GetProc)).Hold();
  Awaited first;
  ASSERT_EQ(vdb_get_send(client, get, Awaited::Get, &first), 0);
  gate.WaitFor(1);
  Awaited second;
  ASSERT_EQ(vdb_get_send(client, get, Awaited::Get, &second), 0);
  const Outcome refused = second.Wait();
  EXPECT_EQ(refused.err, EINVAL);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  gate.Open();
  const Outcome o = first.Wait();
  EXPECT_EQ(o.err, 0);
  EXPECT_THAT(o.rows.front(), ElementsAre(CellTuple{"cf", "q", "c20", 20}));
  EXPECT_EQ(vdb_get_destroy(get), 0);

  // The same for a multi-row get.
  cluster.ClearRules();
  const byte_t* keys[] = {B("a"), B("c")};
  const size_t lens[] = {1, 1};
  vdb_multiget_t multi = nullptr;
  ASSERT_EQ(vdb_multiget_create(keys, lens, 2, &multi), 0);
  ASSERT_EQ(vdb_multiget_set_table(multi, kTable, 2), 0);
  const MiniCluster::Gate held = cluster.On(Db(GetProc)).Hold();
  Awaited multiFirst;
  ASSERT_EQ(vdb_multiget_send(client, multi, Awaited::MultiGet, &multiFirst), 0);
  held.WaitFor(1);
  Awaited multiSecond;
  ASSERT_EQ(vdb_multiget_send(client, multi, Awaited::MultiGet, &multiSecond), 0);
  const Outcome multiRefused = multiSecond.Wait();
  EXPECT_EQ(multiRefused.err, EINVAL);
  EXPECT_FALSE(multiRefused.gotResult);
  EXPECT_EQ(multiRefused.thread, std::this_thread::get_id());
  held.Open();
  const Outcome m = multiFirst.Wait();
  EXPECT_EQ(m.err, 0);
  EXPECT_THAT(m.rows, ElementsAre(ElementsAre(CellTuple{"cf", "q", "a20", 20}),
                                  ElementsAre(CellTuple{"cf", "q", "c20", 20})));
  EXPECT_EQ(vdb_multiget_destroy(multi), 0);
}

// INT64_MAX reads the versions stamped INT64_MAX: a lower bound and no upper one. A negative
// filter length leaves the get without a filter, as a text that does not compile does.
TEST_F(Gets, TheLargestTimeStampAndANegativeFilterLengthAreSentSoundly) {
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("a"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
  ASSERT_EQ(vdb_get_set_timestamp(get, INT64_MAX), 0);
  EXPECT_EQ(vdb_get_set_filter(get, B("KeyOnlyFilter()"), -1), EINVAL);
  EXPECT_EQ(vdb_get_set_filter(get, B("NoSuchFilter("), 13), EINVAL);
  EXPECT_EQ(vdb_get_set_filter(get, nullptr, 0), EINVAL);
  cluster.ClearCalls();
  const Outcome o = Send(get);
  EXPECT_EQ(o.err, 0);
  EXPECT_TRUE(o.rows.front().empty());
  const auto sent = cluster.Requests<GetRequest>(Db(GetProc));
  ASSERT_EQ(sent.size(), 1u);
  const RowConstraint& rc = sent[0].keys(0).constraint();
  EXPECT_EQ(rc.mintimestamp(), INT64_MAX);
  EXPECT_FALSE(rc.has_maxtimestamp());
  EXPECT_FALSE(sent[0].keys(0).has_filter());
  EXPECT_EQ(vdb_get_destroy(get), 0);
}

TEST_F(Gets, MultiRowGetsCheckTheirArgumentsThenTheIndex) {
  const byte_t* keys[] = {B("a"), B("b"), nullptr};
  const size_t lens[] = {1, 1, 0};
  vdb_multiget_t get = reinterpret_cast<vdb_multiget_t>(0x1);
  EXPECT_EQ(vdb_multiget_create(keys, lens, 3, &get), EINVAL);  // Key 2 is NULL.
  keys[2] = B("c");
  EXPECT_EQ(vdb_multiget_create(keys, lens, 3, &get), EINVAL);  // Its length is 0.
  EXPECT_EQ(vdb_multiget_create(nullptr, lens, 3, &get), EINVAL);
  EXPECT_EQ(vdb_multiget_create(keys, nullptr, 3, &get), EINVAL);
  EXPECT_EQ(get, reinterpret_cast<vdb_multiget_t>(0x1));
  EXPECT_EQ(vdb_multiget_create(keys, lens, 2, nullptr), EINVAL);
  ASSERT_EQ(vdb_multiget_create(keys, lens, 2, &get), 0);
  EXPECT_EQ(vdb_multiget_get_batch_size(get), 2);
  EXPECT_EQ(vdb_multiget_get_batch_size(nullptr), 0);

  const std::function<int32_t(vdb_multiget_t, uint32_t)> kPerRow[] = {
      [](vdb_multiget_t g, uint32_t i) { return vdb_multiget_set_row(g, i, B("c"), 1); },
      [](vdb_multiget_t g, uint32_t i) { return vdb_multiget_set_num_versions(g, i, 2); },
      [](vdb_multiget_t g, uint32_t i) { return vdb_multiget_set_timestamp(g, i, 10); },
      [](vdb_multiget_t g, uint32_t i) { return vdb_multiget_set_timerange(g, i, 0, 5); },
      [](vdb_multiget_t g, uint32_t i) {
        return vdb_multiget_add_column(g, i, "cf2", 3, nullptr, 0);
      },
      [](vdb_multiget_t g, uint32_t i) {
        return vdb_multiget_set_filter(g, i, B("KeyOnlyFilter()"), 15);
      },
  };
  for (size_t f = 0; f < std::size(kPerRow); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(kPerRow[f](get, 2), EINVAL);
    EXPECT_EQ(kPerRow[f](nullptr, 0), EINVAL);
  }
  // The value checks come before the index.
  EXPECT_EQ(vdb_multiget_set_row(get, 5, nullptr, 4), EINVAL);
  EXPECT_EQ(vdb_multiget_set_timestamp(get, 0, -1), EINVAL);
  EXPECT_EQ(vdb_multiget_set_timerange(get, 0, 5, -1), EINVAL);
  EXPECT_EQ(vdb_multiget_add_column(get, 0, "cf", 0, nullptr, 0), EINVAL);
  EXPECT_EQ(vdb_multiget_set_table(nullptr, kTable, 2), EINVAL);
  EXPECT_EQ(vdb_multiget_set_table(get, kTable, 0), EINVAL);
  EXPECT_EQ(vdb_multiget_set_namespace(get, nullptr, 2), EINVAL);
  EXPECT_EQ(vdb_multiget_destroy(nullptr), EINVAL);

  // Row 1 alone reads its older version; row 0 keeps the defaults.
  ASSERT_EQ(vdb_multiget_set_table(get, kTable, 2), 0);
  ASSERT_EQ(vdb_multiget_set_timerange(get, 1, 0, 15), 0);
  const Outcome o = SendMulti(get);
  EXPECT_EQ(o.err, 0);
  EXPECT_THAT(o.rows, ElementsAre(ElementsAre(CellTuple{"cf", "q", "a20", 20}),
                                  ElementsAre(CellTuple{"cf", "q", "b10", 10})));
  EXPECT_EQ(vdb_multiget_destroy(get), 0);

  // No rows: every row function refuses, and the send calls back with 22 and no results.
  ASSERT_EQ(vdb_multiget_create(keys, lens, 0, &get), 0);
  EXPECT_EQ(vdb_multiget_set_table(get, kTable, 2), 0);
  EXPECT_EQ(kPerRow[0](get, 0), EINVAL);
  const Outcome none = SendMulti(get);
  EXPECT_EQ(none.err, EINVAL);
  EXPECT_FALSE(none.gotResult);
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(vdb_multiget_destroy(get), 0);
}

// Another client removes the table and makes it again at its path: the stale reply to the
// connection's next get sends it to the new table, which has none of the old rows, and a put there
// is read back.
TEST_F(Gets, ATableMadeAgainAtItsPathIsReadAfterTheStaleReply) {
  ASSERT_EQ(Read("b").size(), 2u);
  cluster.Remove(kTable);
  cluster.CreateTable(kTable, {.families = {{1, "cf"}}});

  EXPECT_THAT(Read("b"), testing::IsEmpty());
  vdb_put_t put = Put("b");
  ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("new"), 3, 5), 0);
  ASSERT_EQ(Apply(put).err, 0);
  EXPECT_THAT(Read("b"), ElementsAre(CellTuple("cf", "q", "new", 5)));
}

// Seeded random rows, then gets and multi-row gets of random columns, versions and half-open time
// ranges, compared with a model of what was put. Prints its seed when it fails.
TEST_F(Gets, ReadWhatAModelOfThePutsHolds) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::vector<std::string> kFamilies = {"cf", "cf2"};
  const std::vector<std::string> kQualifiers = {"x", "y", "z"};
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("m" + std::to_string(i));

  // model[key][family][qualifier][ts] = value
  std::map<std::string,
           std::map<std::string, std::map<std::string, std::map<int64_t, std::string>>>>
      model;
  std::deque<std::string> values;
  for (const std::string& key : keys) {
    vdb_put_t put = Put(key);
    for (int c = 0; c < 6; ++c) {
      const std::string& family = kFamilies[random() % 2];
      const std::string& qualifier = kQualifiers[random() % 3];
      const int64_t ts = 1 + static_cast<int64_t>(random() % 8);
      values.push_back(key + family + qualifier + std::to_string(ts));
      ASSERT_EQ(vdb_put_add_ts_column(put, B(family), family.size(), B(qualifier), 1,
                                      B(values.back()), values.back().size(), ts),
                0);
      auto& versions = model[key][family][qualifier];
      if (!versions.contains(ts)) versions[ts] = values.back();  // The first of a version wins.
    }
    ASSERT_EQ(Apply(put).err, 0);
  }
  Flush();

  struct Ask {
    std::string key, family, qualifier;  // Empty: all.
    int32_t versions;
    int64_t lo, hi;
    int filter = 0;  // An index into kFilters.
  };
  // What the filters keep: every cell, the cells of column x, every cell without its value.
  static const char* const kFilters[] = {nullptr, "QualifierFilter(=, 'binary:x')",
                                         "KeyOnlyFilter()"};
  auto expected = [&](const Ask& a) {
    std::vector<CellTuple> cells;
    for (const auto& [family, columns] : model[a.key]) {
      if (!a.family.empty() && family != a.family) continue;
      for (const auto& [qualifier, versions] : columns) {
        if (!a.qualifier.empty() && qualifier != a.qualifier) continue;
        if (a.filter == 1 && qualifier != "x") continue;
        int32_t taken = 0;
        for (auto v = versions.rbegin(); v != versions.rend() && taken < a.versions; ++v) {
          if (v->first < a.lo || v->first >= a.hi) continue;
          cells.emplace_back(family, qualifier, a.filter == 2 ? "" : v->second, v->first);
          ++taken;
        }
      }
    }
    return cells;
  };
  auto random_ask = [&] {
    Ask a{.key = keys[random() % keys.size()], .versions = 1 + static_cast<int32_t>(random() % 3)};
    if (random() % 2) a.family = kFamilies[random() % 2];
    if (!a.family.empty() && random() % 2) a.qualifier = kQualifiers[random() % 3];
    a.lo = static_cast<int64_t>(random() % 5);
    a.hi = a.lo + 1 + static_cast<int64_t>(random() % 8);
    a.filter = static_cast<int>(random() % std::size(kFilters));
    return a;
  };

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Ask a = random_ask();
    SCOPED_TRACE(a.key + " " + a.family + ":" + a.qualifier + " v" + std::to_string(a.versions) +
                 " [" + std::to_string(a.lo) + "," + std::to_string(a.hi) + ") f" +
                 std::to_string(a.filter));
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(B(a.key), a.key.size(), &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    ASSERT_EQ(vdb_get_set_num_versions(get, a.versions), 0);
    ASSERT_EQ(vdb_get_set_timerange(get, a.lo, a.hi), 0);
    if (const char* filter = kFilters[a.filter]) {
      ASSERT_EQ(vdb_get_set_filter(get, B(filter), static_cast<int32_t>(std::strlen(filter))), 0);
    }
    if (!a.family.empty()) {
      ASSERT_EQ(
          vdb_get_add_column(get, a.family.data(), a.family.size(),
                             a.qualifier.empty() ? nullptr : B(a.qualifier), a.qualifier.size()),
          0);
    }
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    EXPECT_TRUE(o.gotResult);
    EXPECT_EQ(o.rows.front(), expected(a));
    EXPECT_EQ(vdb_get_destroy(get), 0);

    std::vector<Ask> asks;
    std::vector<const byte_t*> rks;
    std::vector<size_t> lens;
    // Each row has a constraint of its own, also where it names a key of an earlier row.
    for (int r = 0; r < 6; ++r) {
      asks.push_back(random_ask());
      asks.back().key = keys[random() % 3];
    }
    asks.push_back({.key = "absent", .versions = 1, .lo = 0, .hi = 100});
    for (const Ask& ask : asks) {
      rks.push_back(B(ask.key));
      lens.push_back(ask.key.size());
    }
    vdb_multiget_t multi = nullptr;
    ASSERT_EQ(vdb_multiget_create(rks.data(), lens.data(), asks.size(), &multi), 0);
    ASSERT_EQ(vdb_multiget_set_table(multi, kTable, 2), 0);
    for (uint32_t i = 0; i < asks.size(); ++i) {
      const Ask& ask = asks[i];
      ASSERT_EQ(vdb_multiget_set_num_versions(multi, i, ask.versions), 0);
      ASSERT_EQ(vdb_multiget_set_timerange(multi, i, ask.lo, ask.hi), 0);
      if (const char* filter = kFilters[ask.filter]) {
        ASSERT_EQ(
            vdb_multiget_set_filter(multi, i, B(filter), static_cast<int32_t>(std::strlen(filter))),
            0);
      }
      if (!ask.family.empty()) {
        ASSERT_EQ(vdb_multiget_add_column(multi, i, ask.family.data(), ask.family.size(),
                                          ask.qualifier.empty() ? nullptr : B(ask.qualifier),
                                          ask.qualifier.size()),
                  0);
      }
    }
    const Outcome m = SendMulti(multi);
    EXPECT_EQ(m.err, 0);
    ASSERT_EQ(m.rows.size(), asks.size());
    // Every slot holds a result, one without cells for a row with nothing to show and for the
    // absent row, whose model is empty.
    for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(m.rows[i], expected(asks[i])) << "row " << i;
    EXPECT_EQ(vdb_multiget_destroy(multi), 0);
  }
}

}  // namespace
}  // namespace vekt::fs

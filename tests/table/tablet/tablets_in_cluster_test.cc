// The tablet cache and the full tablet map against the table service of a mini cluster, whose
// tablets split and merge under the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_cache.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/trace_capture.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;

// A table made in the cluster, opened by a client.
struct ClusterTable {
  explicit ClusterTable(std::vector<std::string> splitKeys)
      : tablets(rig.cluster.CreateTable("/t", {.splitKeys = std::move(splitKeys)})),
        table(tablets[0].table()) {
    inode = itab.CreateOrUpdate(Fid(table), TableRig::TableAttrs(), {.isTable = true});
    state = std::make_unique<TableState>(*inode, rig.core.get(), nullptr);
    rig.cluster.ClearCalls();
  }
  ~ClusterTable() {
    state.reset();
    inode = {};
  }

  MiniCluster& cluster() { return rig.cluster; }
  size_t lookups() { return rig.cluster.Count(TableRig::Table(TabletLookupProc)); }
  // The tablet that holds `key`, as the service stores it.
  TabletRecord Holder(const std::string& key) {
    for (const TabletRecord& tablet : rig.cluster.Tablets(table)) {
      if (tablet.startkey() <= key && (tablet.endkey().empty() || key < tablet.endkey())) {
        return tablet;
      }
    }
    ADD_FAILURE() << "no tablet holds the key";
    return {};
  }

  CacheRig rig;
  std::vector<TabletRecord> tablets;
  FidMsg table;
  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
};

struct LruLimit {
  explicit LruLimit(int limit) : saved(g_settings.tabletLruLimit) {
    g_settings.tabletLruLimit = limit;
  }
  ~LruLimit() { g_settings.tabletLruLimit = saved; }
  int saved;
};

bool Same(const TabletEntry& entry, const TabletRecord& tablet) {
  return entry.startKey() == tablet.startkey() && entry.endKey() == tablet.endkey() &&
         entry.fid() == Fid(tablet.fid());
}

// Few byte values, so that keys share prefixes, hold zero bytes and meet the tablets' bounds.
constexpr char kBytes[] = {'\0', '\x01', 'a', 'q', '\x7f', '\x80', '\xff'};

std::string RandomClusterKey(std::mt19937& random) {
  std::string key(random() % 4, '\0');
  for (char& byte : key) byte = kBytes[random() % sizeof(kBytes)];
  return key;
}

// Every key of one or two of those bytes, ascending: many more tablets than the cache keeps.
std::vector<std::string> ShortKeys() {
  std::vector<std::string> keys;
  for (const char first : kBytes) {
    keys.emplace_back(1, first);
    for (const char second : kBytes) keys.push_back({first, second});
  }
  std::ranges::sort(keys);
  return keys;
}

// Seeded lookups, invalidations, clears, splits and merges against a model of the cache: disjoint
// ranges, by std::string's order of bytes, and a list of uses from which the least recent goes at
// the limit. Every lookup is sent exactly when the model misses, and answers what it predicts.
// A lookup for a table whose container has no server sends nothing, returns the container cache's
// code negated, and traces the procedure and the table's fid in the table service's wording.
TEST(TabletsInCluster, ALookupWithoutAServerSendsNothingAndNamesTheTable) {
  CacheRig rig;
  InodeTab itab;
  InodeRef inode = itab.CreateOrUpdate(Fid(0, 1, 1), TableRig::TableAttrs(), {.isTable = true});
  auto state = std::make_unique<TableState>(*inode, rig.core.get(), nullptr);
  const std::string expected = "Rpc failed, 35." + std::to_string(TabletLookupProc) +
                               ", no server found for cid 0 fid 0.1.1";
  TabletLookupResponse reply;
  TabletEntry entry;
  const struct {
    const char* what;
    std::function<int()> run;
  } kCases[] = {
      {"one tablet", [&] { return state->GetTabletsRPC("k", 0, &reply); }},
      {"a page", [&] { return state->GetTabletsRPC("k", 4, &reply); }},
      {"through the cache's lookup", [&] { return state->LookupTabletRPC("k", &entry, false); }},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), -EINVAL);
    const std::string lines = trace.Take();
    EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  }
  EXPECT_EQ(rig.cluster.Count({ProgramId::DBServer, MiniCluster::Proc::kAny}), 0u);
  state.reset();
}

TEST(TabletsInCluster, TheCacheFollowsSplitsAndMergesAsAnLruOfDisjointRanges) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  constexpr size_t kLimit = 8;
  const LruLimit limit(kLimit);
  ClusterTable t(ShortKeys());
  ASSERT_EQ(TabletCache::Process().size(), 0u);

  struct Cached {
    std::string end;
    Fid fid;
    uint64_t used;
  };
  std::map<std::string, Cached> model;
  uint64_t clock = 0;
  const auto modelHolder = [&](const std::string& key) {
    auto it = model.upper_bound(key);
    if (it == model.begin()) return model.end();
    --it;
    return it->second.end.empty() || key < it->second.end ? it : model.end();
  };
  const auto modelAdd = [&](const TabletRecord& tablet) {
    for (auto it = model.begin(); it != model.end();) {
      const bool overlaps = (tablet.endkey().empty() || it->first < tablet.endkey()) &&
                            (it->second.end.empty() || tablet.startkey() < it->second.end);
      it = overlaps ? model.erase(it) : std::next(it);
    }
    model[tablet.startkey()] = {tablet.endkey(), Fid(tablet.fid()), ++clock};
    if (model.size() >= kLimit) {
      model.erase(std::ranges::min_element(model, {}, [](const auto& e) { return e.second.used; }));
    }
  };
  // A lookup as a caller makes it, who drops a tablet that the service no longer has.
  const auto lookup = [&](const std::string& key) {
    const TabletRecord current = t.Holder(key);
    for (int round = 0; round < 2; ++round) {
      const auto hit = modelHolder(key);
      const size_t sent = t.lookups();
      TabletEntry got;
      ASSERT_EQ(t.state->GetTabletEntry(key, &got), 0);
      ASSERT_TRUE(got.Holds(key));
      ASSERT_EQ(t.lookups() - sent, hit == model.end() ? 1u : 0u);
      if (hit == model.end()) {
        ASSERT_TRUE(Same(got, current));
        modelAdd(current);
      } else {
        ASSERT_EQ(got.startKey(), hit->first);
        ASSERT_EQ(got.endKey(), hit->second.end);
        ASSERT_EQ(got.fid(), hit->second.fid);
        hit->second.used = ++clock;
      }
      if (Same(got, current)) return;
      t.state->InvalidateTabletEntry(got);
      model.erase(got.startKey());
    }
    FAIL() << "a lookup after dropping a stale tablet still did not answer the current one";
  };

  int splits = 0, merges = 0;
  for (int step = 0; step < 1500; ++step) {
    const std::string key = RandomClusterKey(random);
    const uint32_t op = random() % 100;
    if (op < 70) {
      ASSERT_NO_FATAL_FAILURE(lookup(key));
    } else if (op < 80) {
      const TabletRecord holder = t.Holder(key);
      if (holder.startkey() != key) {
        t.cluster().Split(holder.fid(), key);
        ++splits;
      }
    } else if (op < 90) {
      const TabletRecord holder = t.Holder(key);
      if (!holder.endkey().empty()) {
        t.cluster().Merge(holder.fid());
        ++merges;
      }
    } else if (op < 98) {
      const TabletRecord holder = t.Holder(key);
      TabletEntry tablet;
      tablet.SetRange(holder.startkey(), holder.endkey());
      tablet.set_fid(Fid(holder.fid()));
      t.state->InvalidateTabletEntry(tablet);
      if (const auto it = model.find(holder.startkey()); it != model.end() &&
                                                         it->second.end == holder.endkey() &&
                                                         it->second.fid == Fid(holder.fid())) {
        model.erase(it);
      }
    } else {
      t.state->ClearTabletCache();
      model.clear();
    }
    ASSERT_EQ(TabletCache::Process().size(), model.size()) << "step " << step;
    ASSERT_LT(model.size(), kLimit);
  }
  EXPECT_GT(splits, 20);
  EXPECT_GT(merges, 20);
}

// A tablet that a plain lookup cached still gives the incremental load its split keys, as the
// service scripts them; a tablet without any is one partition.
TEST(TabletsInCluster, AnIncrementalLoadHitGetsTheTabletsSplitKeys) {
  ClusterTable t({"m"});
  t.cluster().EditTablet(t.tablets[0].fid(), [](TabletRecord& tablet) {
    tablet.add_splitkeys("c");
    tablet.add_splitkeys("h");
  });
  TabletEntry plain, loading;
  ASSERT_EQ(t.state->GetTabletEntry("d", &plain), 0);
  EXPECT_FALSE(plain.hasPartitions());
  ASSERT_EQ(t.state->GetTabletEntry("d", &loading, true), 0);
  EXPECT_EQ(t.lookups(), 1u);
  EXPECT_EQ(loading.partitionStartKeys(), (std::vector<std::string>{"c", "h"}));
  EXPECT_EQ(loading.getPartnMax("d"), "h");
  ASSERT_EQ(t.state->GetTabletEntry("x", &loading, true), 0);
  EXPECT_TRUE(loading.partitionStartKeys().empty());
  EXPECT_EQ(loading.getPartnMax("x"), "");
}

std::string ClusterKey(int i) { return "k" + std::to_string(10000 + i); }

// What the service's own records say of the tablets that cover [start, end].
std::vector<TabletRecord> Covering(const std::vector<TabletRecord>& tablets,
                                   const std::string& start, const std::string& end) {
  std::vector<TabletRecord> covering;
  for (const TabletRecord& tablet : tablets) {
    if (!tablet.endkey().empty() && tablet.endkey() <= start) continue;
    if (!end.empty() && tablet.startkey() > end) break;
    covering.push_back(tablet);
  }
  return covering;
}

struct ClusterMapTtl {
  explicit ClusterMapTtl(uint64_t millis) : saved(g_settings.tabletMapTtlMillis) {
    g_settings.tabletMapTtlMillis = millis;
  }
  ~ClusterMapTtl() { g_settings.tabletMapTtlMillis = saved; }
  uint64_t saved;
};

// A map of 2500 tablets comes in three pages and answers ranges as the service's records do; a
// split changes its version, and the next fetch after it takes the whole map again.
TEST(TabletsInCluster, TheFullMapOfTwoThousandFiveHundredTablets) {
  ManualClock clock;
  std::vector<std::string> splitKeys;
  for (int i = 1; i < 2500; ++i) splitKeys.push_back(ClusterKey(i));
  ClusterTable t(splitKeys);
  const struct {
    std::string start, end;
  } kRanges[] = {
      {"", ""},
      {ClusterKey(1), ClusterKey(1)},
      {ClusterKey(999), ClusterKey(1001)},
      {"k10005x", ClusterKey(2499)},
      {ClusterKey(2499), ""},
      {"a", "b"},
      {"z", ""},
  };
  const auto check = [&](size_t tablets) {
    const std::vector<TabletRecord> stored = t.cluster().Tablets(t.table);
    ASSERT_EQ(stored.size(), tablets);
    for (const auto& range : kRanges) {
      SCOPED_TRACE(range.start + ".." + range.end);
      TabletLookupResponse answer;
      ASSERT_EQ(t.state->GetFullTabletMap(range.start, range.end, &answer), 0);
      const std::vector<TabletRecord> expected = Covering(stored, range.start, range.end);
      ASSERT_EQ(answer.desc_size(), static_cast<int>(expected.size()));
      for (int i = 0; i < answer.desc_size(); ++i) {
        EXPECT_EQ(answer.desc(i).startkey(), expected[i].startkey()) << i;
        EXPECT_EQ(answer.desc(i).endkey(), expected[i].endkey()) << i;
        EXPECT_EQ(Fid(answer.desc(i).fid()), Fid(expected[i].fid())) << i;
      }
      EXPECT_EQ(answer.numtotaltablets(), tablets);
      EXPECT_EQ(answer.version(), t.cluster().Table(t.table).tabletmapversion());
    }
  };
  ASSERT_NO_FATAL_FAILURE(check(2500));
  EXPECT_EQ(t.lookups(), 3u);

  // Expired but unchanged: one page renews it. Split: the whole map again.
  const ClusterMapTtl ttl(0);
  clock.Advance(std::chrono::milliseconds(1));
  TabletLookupResponse answer;
  ASSERT_EQ(t.state->GetFullTabletMap("", ClusterKey(0), &answer), 0);
  EXPECT_EQ(t.lookups(), 4u);
  t.cluster().Split(t.Holder(ClusterKey(1500)).fid(), ClusterKey(1500) + "x");
  const uint32_t charged = t.state->prefetchTabletMapSize();
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(t.state->GetFullTabletMap("", ClusterKey(0), &answer), 0);
  EXPECT_EQ(t.lookups(), 7u);
  EXPECT_GT(t.state->prefetchTabletMapSize(), charged);
  EXPECT_EQ(t.itab.tableCachedInfoSize(), t.state->prefetchTabletMapSize());
  const ClusterMapTtl keep(3'600'000);
  ASSERT_NO_FATAL_FAILURE(check(2501));
  EXPECT_EQ(t.lookups(), 7u);
}

}  // namespace
}  // namespace vekt::fs

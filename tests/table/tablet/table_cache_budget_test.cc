#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"

namespace vekt::fs {
namespace {

AttrMsg TableAttrs() {
  AttrMsg attr;
  attr.set_type(FTKvstore);
  attr.set_subtype(FSTKvTable);
  return attr;
}

// Index listings whose descriptions are `size` bytes and more; a replica that is no index among
// them.
TableReplicaListResponse Listing(const std::vector<uint32_t>& ids, size_t size) {
  TableReplicaListResponse listing;
  listing.add_replicas()->set_idx(999);
  for (const uint32_t id : ids) {
    TableReplicaDesc* desc = listing.add_replicas();
    desc->set_idx(id);
    desc->mutable_siinfo();
  }
  // The padding travels as a field the client does not know.
  for (TableReplicaDesc& desc : *listing.mutable_replicas()) {
    desc.mutable_unknown_fields()->append("\x0a" + std::string(1, static_cast<char>(size)) +
                                          std::string(size, 'x'));
  }
  return listing;
}

struct Budget {
  Budget(uint32_t max, uint32_t target)
      : savedMax(g_settings.tableCacheMaxSize), savedTarget(g_settings.tableCacheMaxLruSize) {
    g_settings.tableCacheMaxSize = max;
    g_settings.tableCacheMaxLruSize = target;
  }
  ~Budget() {
    g_settings.tableCacheMaxSize = savedMax;
    g_settings.tableCacheMaxLruSize = savedTarget;
  }
  uint32_t savedMax, savedTarget;
};

// Seeded fills, releases and re-opens of table inodes against a model: the total is the sum of
// the tables' charges, a fill over the cap stores nothing and ejects one released table, and after
// each fill released tables are ejected, released longest ago first, down to the trim target.
TEST(TableCacheBudget, ChargesEveryFillAndEjectsReleasedTablesInOrder) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  constexpr uint32_t kMax = 2500, kTarget = 1500;
  const Budget budget(kMax, kTarget);
  constexpr int kTables = 12;
  InodeTab itab;

  struct Model {
    std::optional<InodeRef> held;
    TableState* state = nullptr;
    uint32_t charge = 0;
    std::set<uint32_t> ids;  // Those with a description stored.
  } tables[kTables];
  std::deque<int> released;  // Charged and unheld, in release order.
  uint64_t total = 0;
  const auto eject = [&] {
    if (released.empty()) return;
    Model& table = tables[released.front()];
    released.pop_front();
    total -= table.charge;
    table.charge = 0;
    table.ids.clear();
  };

  for (int t = 0; t < kTables; ++t) {
    const Fid fid{3001, static_cast<uint32_t>(16 + t), 1};
    tables[t].held = itab.CreateOrUpdate(fid, TableAttrs(), {.isTable = true});
    tables[t].state = &tables[t].held->get()->tableState.GetOrCreate<TableState>(
        *tables[t].held->get(), nullptr, nullptr);
  }
  int ejections = 0, refusals = 0;
  for (int step = 0; step < 3000; ++step) {
    const int t = static_cast<int>(random() % kTables);
    Model& table = tables[t];
    const uint32_t op = random() % 10;
    if (!table.held) {
      if (op < 5) {
        const Fid fid{3001, static_cast<uint32_t>(16 + t), 1};
        table.held = itab.CreateOrUpdate(fid, TableAttrs(), {.isTable = true});
        ASSERT_EQ(table.held->get()->tableState.get(), table.state);
        std::erase(released, t);
      }
    } else if (op < 7) {
      std::vector<uint32_t> ids;
      for (int n = static_cast<int>(random() % 4); n > 0; --n) ids.push_back(random() % 6);
      const TableReplicaListResponse listing = Listing(ids, 20 + random() % 100);
      if (total > kMax) {
        eject();
        ++refusals;
      } else {
        for (const TableReplicaDesc& desc : listing.replicas()) {
          if (!desc.has_siinfo() || !table.ids.insert(desc.idx()).second) continue;
          table.charge += static_cast<uint32_t>(desc.ByteSizeLong() + 64);
          total += desc.ByteSizeLong() + 64;
        }
      }
      const size_t before = released.size();
      while (total > kTarget && !released.empty()) eject();
      ejections += static_cast<int>(before - released.size());
      table.state->UpdateIndexInfoCache(static_cast<uint32_t>(random() % 3), listing);
    } else {
      table.held.reset();
      if (table.charge != 0) released.push_back(t);
    }
    ASSERT_EQ(itab.tableCachedInfoSize(), total) << "step " << step;
    for (const Model& each : tables) ASSERT_EQ(each.state->indexInfoSize(), each.charge);
  }
  EXPECT_GT(ejections, 10);
  EXPECT_GT(refusals, 0);
  for (Model& table : tables) table.held.reset();
}

TEST(TableCacheBudget, CapsAreInclusiveAndARefusedFillDropsOnlyTheUsersList) {
  InodeTab itab;
  InodeRef held = itab.CreateOrUpdate({3001, 16, 1}, TableAttrs(), {.isTable = true});
  TableState& state = held->tableState.GetOrCreate<TableState>(*held, nullptr, nullptr);
  const TableReplicaListResponse listing = Listing({1, 2}, 10);
  const uint32_t charge = static_cast<uint32_t>(listing.replicas(1).ByteSizeLong() +
                                                listing.replicas(2).ByteSizeLong() + 128);
  {
    const Budget exact(charge, charge);  // A total equal to either limit is within it.
    state.UpdateIndexInfoCache(7, listing);
    EXPECT_EQ(itab.tableCachedInfoSize(), charge);
    state.UpdateIndexInfoCache(8, listing);  // Shares the descriptions: nothing more.
    EXPECT_EQ(itab.tableCachedInfoSize(), charge);
  }
  {
    const Budget full(charge - 1, charge - 1);
    state.UpdateIndexInfoCache(7, Listing({3}, 10));
    TableReplicaListResponse cached;
    bool found = true;
    state.GetCachedIndexInfo(7, &cached, &found);
    EXPECT_FALSE(found);
    state.GetCachedIndexInfo(8, &cached, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(cached.replicas_size(), 2);
    EXPECT_EQ(itab.tableCachedInfoSize(), charge);
  }
  // A listing without indexes is an answer too.
  state.UpdateIndexInfoCache(9, Listing({}, 10));
  TableReplicaListResponse cached;
  bool found = false;
  state.GetCachedIndexInfo(9, &cached, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(cached.replicas_size(), 0);
  EXPECT_TRUE(cached.has_status());
  state.ClearCachedIndexInfo();
  EXPECT_EQ(itab.tableCachedInfoSize(), 0u);
}

}  // namespace
}  // namespace vekt::fs

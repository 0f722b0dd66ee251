#include "table/tablet/tablet_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"

namespace vekt::fs {
namespace {

TabletEntry Tablet(std::string_view start, std::string_view end, uint32_t inode) {
  TabletEntry tablet;
  tablet.SetRange(start, end);
  tablet.set_fid({2049, inode, 1});
  return tablet;
}

// What the table service would answer: the table cut into tablets at `bounds`, each with a fid of
// its own. Splits and merges change the cuts and give the new tablets new fids.
class TableModel {
 public:
  TableModel() { tablets_[""] = next_++; }

  TabletEntry Holding(std::string_view key) const {
    auto it = std::prev(tablets_.upper_bound(std::string(key)));
    const auto after = std::next(it);
    return Tablet(it->first, after == tablets_.end() ? "" : after->first, it->second);
  }
  void Split(const std::string& at) {
    if (tablets_.count(at) != 0) return;
    tablets_[Holding(at).startKey()] = next_++;
    tablets_[at] = next_++;
  }
  // Merges the tablet that holds `key` with the one after it.
  void Merge(std::string_view key) {
    auto it = std::prev(tablets_.upper_bound(std::string(key)));
    const auto after = std::next(it);
    if (after == tablets_.end()) return;
    tablets_.erase(after);
    it->second = next_++;
  }
  bool Current(const TabletEntry& tablet) const {
    return TabletEquals(Holding(tablet.startKey()), tablet);
  }

 private:
  std::map<std::string, uint32_t, KeyLess> tablets_;
  uint32_t next_ = 100;
};

std::string RandomKey(std::mt19937& random) {
  // Few byte values, so that keys share prefixes, hold zero bytes and meet cached bounds.
  static constexpr char kBytes[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  std::string key(random() % 4, '\0');
  for (char& byte : key) byte = kBytes[random() % sizeof(kBytes)];
  return key;
}

// Seeded lookups, invalidations, clears, splits and merges on two tables, against a table service
// model: the cache never holds overlapping tablets, stays below its limit, answers every key with a
// tablet that holds it, and after dropping a stale answer answers with the current tablet.
TEST(TabletCache, KeepsDisjointRangesBelowItsLimitWhateverTheTablesDo) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  constexpr int kLimit = 8;
  TabletCache cache(kLimit);
  TableModel models[2];
  TabletSet t0(cache, "t0"), t1(cache, "t1");
  TabletSet* sets[2] = {&t0, &t1};
  int lookups = 0;

  for (int step = 0; step < 20000; ++step) {
    const int t = static_cast<int>(random() % 2);
    TableModel& model = models[t];
    TabletSet& set = *sets[t];
    const std::string key = RandomKey(random);
    const uint32_t op = random() % 100;
    if (op < 70) {
      TabletEntry got;
      const auto lookup = [&](TabletEntry* found) {
        ++lookups;
        *found = model.Holding(key);
        return 0;
      };
      ASSERT_EQ(cache.GetTabletEntry(set, key, &got, lookup), 0);
      ASSERT_TRUE(got.Holds(key));
      if (!model.Current(got)) {
        // What a caller does on ERANGE or ESTALE.
        cache.Invalidate(set, got);
        ASSERT_EQ(cache.GetTabletEntry(set, key, &got, lookup), 0);
        ASSERT_TRUE(TabletEquals(got, model.Holding(key)));
      }
    } else if (op < 80) {
      model.Split(key);
    } else if (op < 90) {
      model.Merge(key);
    } else if (op < 98) {
      cache.Invalidate(set, model.Holding(key));
    } else {
      cache.Clear(set);
    }
    ASSERT_LT(cache.size(), static_cast<size_t>(kLimit));
    size_t total = 0;
    for (const TabletSet* each : sets) {
      const std::vector<TabletEntry> entries = cache.Entries(*each);
      total += entries.size();
      for (size_t i = 1; i < entries.size(); ++i) {
        const std::string& end = entries[i - 1].endKey();
        ASSERT_FALSE(end.empty());
        ASSERT_LE(CompareKeys(end, entries[i].startKey()), 0);
      }
    }
    ASSERT_EQ(total, cache.size());
  }
  EXPECT_GT(lookups, 100);
  for (TabletSet* set : sets) cache.Clear(*set);
  EXPECT_EQ(cache.size(), 0u);
}

// Threads that look up, add, invalidate and clear on tables of their own and on a shared one
// leave every table's ranges disjoint, and the cache within its limit once they are done.
TEST(TabletCache, ThreadsOnManyTablesKeepItWhole) {
  constexpr int kLimit = 16;
  TabletCache cache(kLimit);
  std::vector<std::unique_ptr<TabletSet>> sets(4);
  for (auto& set : sets) set = std::make_unique<TabletSet>(cache, "t");
  std::vector<std::thread> threads(8);
  for (int n = 0; n < 8; ++n) {
    threads[n] = std::thread([&, n] {
      std::mt19937 random(n);
      TableModel model;
      for (int step = 0; step < 3000; ++step) {
        TabletSet& set = *sets[random() % sets.size()];
        const std::string key = RandomKey(random);
        TabletEntry got;
        switch (random() % 8) {
          case 0:
            model.Split(key);
            break;
          case 1:
            cache.Invalidate(set, model.Holding(key));
            break;
          case 2:
            if (random() % 20 == 0) cache.Clear(set);
            break;
          default:
            (void)cache.GetTabletEntry(set, key, &got, [&](TabletEntry* found) {
              *found = model.Holding(key);
              return 0;
            });
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t total = 0;
  for (const auto& set : sets) {
    const std::vector<TabletEntry> entries = cache.Entries(*set);
    total += entries.size();
    for (size_t i = 1; i < entries.size(); ++i) {
      ASSERT_LE(CompareKeys(entries[i - 1].endKey(), entries[i].startKey()), 0);
      ASSERT_FALSE(entries[i - 1].endKey().empty());
    }
  }
  EXPECT_EQ(total, cache.size());
  EXPECT_LT(cache.size(), static_cast<size_t>(kLimit + 8));
}

TEST(TabletCache, EvictsTheLeastRecentlyUsedOfAnyTable) {
  TabletCache cache(4);
  TabletSet a(cache, "a"), b(cache, "b");
  cache.Add(a, Tablet("", "m", 1));
  cache.Add(b, Tablet("", "m", 2));
  cache.Add(a, Tablet("m", "", 3));
  TabletEntry got;
  ASSERT_TRUE(cache.Find(a, "a", &got));  // Now b's is the oldest.
  cache.Add(b, Tablet("m", "", 4));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Find(b, "a", &got));
  EXPECT_TRUE(cache.Find(a, "a", &got));
  // An equal tablet only counts as used, and so evicts nothing.
  cache.Add(a, Tablet("m", "", 3));
  EXPECT_EQ(cache.size(), 3u);
  cache.Clear(a);
  cache.Clear(b);
}

// Hits between two insertions still have an order: the tablet found last goes last.
TEST(TabletCache, HitsSinceTheLastInsertionKeepTheirOrder) {
  TabletCache cache(4);
  TabletSet set(cache, "t");
  cache.Add(set, Tablet("", "b", 1));
  cache.Add(set, Tablet("b", "c", 2));
  cache.Add(set, Tablet("c", "d", 3));
  TabletEntry got;
  ASSERT_TRUE(cache.Find(set, "b", &got));
  ASSERT_TRUE(cache.Find(set, "a", &got));
  ASSERT_TRUE(cache.Find(set, "a", &got));  // Already the latest: stays so.
  cache.Add(set, Tablet("d", "", 4));       // Evicts [c, d), used longest ago.
  std::vector<uint32_t> kept;
  for (const TabletEntry& tablet : cache.Entries(set)) kept.push_back(tablet.fid().cinum);
  EXPECT_EQ(kept, (std::vector<uint32_t>{1, 2, 4}));
  cache.Add(set, Tablet("b", "c", 2));  // Equal: counts as used, so [, b) goes next.
  cache.Add(set, Tablet("c", "d", 5));
  kept.clear();
  for (const TabletEntry& tablet : cache.Entries(set)) kept.push_back(tablet.fid().cinum);
  EXPECT_EQ(kept, (std::vector<uint32_t>{2, 5, 4}));
  cache.Clear(set);
}

TEST(TabletCache, AnOverlappingTabletReplacesAllItOverlaps) {
  TabletCache cache(100);
  TabletSet set(cache, "t");
  cache.Add(set, Tablet("", "c", 1));
  cache.Add(set, Tablet("c", "f", 2));
  cache.Add(set, Tablet("f", "", 3));
  cache.Add(set, Tablet("b", "g", 4));  // A merge as seen from a later lookup.
  std::vector<TabletEntry> entries = cache.Entries(set);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fid().cinum, 4u);
  // Same range, another file: the new one wins.
  cache.Add(set, Tablet("b", "g", 5));
  entries = cache.Entries(set);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fid().cinum, 5u);
  // Invalidating with another fid leaves it.
  cache.Invalidate(set, Tablet("b", "g", 4));
  EXPECT_EQ(cache.size(set), 1u);
  cache.Clear(set);
}

TEST(TabletCache, ThatKeysBelongToTheirTabletExactly) {
  TabletCache cache(100);
  TabletSet set(cache, "t");
  cache.Add(set, Tablet("", std::string("a\0", 2), 1));
  cache.Add(set, Tablet("b", "c", 2));
  const struct {
    std::string key;
    int inode;  // 0: a miss.
  } kCases[] = {
      {"", 1},      {"a", 1}, {std::string("a\0", 2), 0}, {std::string("a\0\0", 3), 0}, {"b", 2},
      {"b\xff", 2}, {"c", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "key of " << c.key.size() << " bytes");
    TabletEntry got;
    EXPECT_EQ(cache.Find(set, c.key, &got) ? static_cast<int>(got.fid().cinum) : 0, c.inode);
  }
  cache.Clear(set);
}

TEST(TabletCache, RefusesWhatALookupFoundForAnotherKey) {
  TabletCache cache(100);
  TabletSet set(cache, "t");
  TabletEntry got = Tablet("x", "y", 9);
  const TabletEntry before = got;
  const auto foreign = [](TabletEntry* found) {
    *found = Tablet("m", "n", 1);
    return 0;
  };
  EXPECT_EQ(cache.GetTabletEntry(set, "a", &got, foreign), EIO);
  EXPECT_TRUE(TabletEquals(got, before));
  EXPECT_EQ(cache.size(set), 0u);
  const auto failing = [](TabletEntry*) { return ETIMEDOUT; };
  EXPECT_EQ(cache.GetTabletEntry(set, "a", &got, failing), ETIMEDOUT);
  EXPECT_TRUE(TabletEquals(got, before));
}

TEST(TabletEntry, TakesOnlyWellFormedRangesFromAServer) {
  const struct {
    std::string start, end;
    int err;
  } kCases[] = {
      {"", "", 0},     {"a", "", 0},    {"a", "b", 0},
      {"a", "a", EIO}, {"b", "a", EIO}, {std::string("a\0", 2), "a", EIO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    TabletDesc desc;
    desc.set_startkey(c.start);
    desc.set_endkey(c.end);
    TabletEntry tablet = Tablet("q", "r", 5);
    EXPECT_EQ(tablet.set_fields(desc), c.err);
    // Taken: the range and no fid, which the description lacked; refused: nothing changes.
    EXPECT_EQ(tablet.startKey(), c.err == 0 ? c.start : "q");
    EXPECT_EQ(tablet.fid().cinum, c.err == 0 ? 0u : 5u);
  }
}

TEST(TabletEntry, FindsThePartitionOfAKey) {
  TabletEntry tablet = Tablet("b", "y", 1);
  // Without split keys the whole tablet is one partition.
  EXPECT_EQ(tablet.getPartnMax("c"), "y");
  EXPECT_EQ(tablet.SetPartitionStartKeys({"d", "c"}), EIO);
  EXPECT_EQ(tablet.SetPartitionStartKeys({"c", "z"}), EIO);
  EXPECT_EQ(tablet.SetPartitionStartKeys({"a"}), EIO);
  EXPECT_FALSE(tablet.hasPartitions());
  ASSERT_EQ(tablet.SetPartitionStartKeys({"d", "m"}), 0);
  const struct {
    const char* key;
    const char* max;
  } kCases[] = {{"a", "b"}, {"b", "d"}, {"c", "d"}, {"d", "m"}, {"l", "m"}, {"m", "y"}, {"x", "y"}};
  for (const auto& c : kCases) EXPECT_EQ(tablet.getPartnMax(c.key), c.max) << c.key;
  // A copy owns its keys.
  TabletEntry copy = tablet;
  tablet.Reset();
  EXPECT_EQ(copy.getPartnMax("e"), "m");
  EXPECT_FALSE(tablet.hasPartitions());
  EXPECT_EQ(tablet.fid().cinum, 1u);
}

// The order of keys is that of Python's bytes, an outside oracle.
TEST(RowKey, OrdersKeysAsPythonOrdersBytes) {
  std::mt19937 random(7);
  std::vector<std::string> keys = {"", std::string(1, '\0'), std::string(2, '\0'), "\xff", "a"};
  while (keys.size() < 300) {
    std::string key(random() % 5, '\0');
    for (char& byte : key) byte = static_cast<char>(random() % 4 == 0 ? 0 : random());
    keys.push_back(key);
  }
  const std::string out = std::string(getenv("VEKT_HOME")) + "/python-order.txt";
  const std::string command =
      "python3 -c 'import sys; ks = [bytes.fromhex(l.strip()) for l in sys.stdin]; "
      "[print(k.hex()) for k in sorted(ks)]' > " +
      out;
  FILE* python = popen(command.c_str(), "w");
  ASSERT_NE(python, nullptr);
  for (const std::string& key : keys) {
    for (const char byte : key) fprintf(python, "%02x", static_cast<unsigned char>(byte));
    fputc('\n', python);
  }
  if (const int status = pclose(python); status != 0) {
    GTEST_SKIP() << "python3 could not sort the keys: " << status;
  }
  std::vector<std::string> expected;
  FILE* sorted = fopen(out.c_str(), "r");
  ASSERT_NE(sorted, nullptr);
  char line[64];
  while (fgets(line, sizeof(line), sorted) != nullptr) {
    std::string key;
    for (size_t i = 0; line[i] != '\n' && line[i] != '\0'; i += 2) {
      key.push_back(static_cast<char>(std::stoi(std::string(line + i, 2), nullptr, 16)));
    }
    expected.push_back(key);
  }
  fclose(sorted);
  std::sort(keys.begin(), keys.end(), KeyLess());
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace vekt::fs

// The records that the store keeps decoded against what it holds: after this process's updates,
// committed or undone, after another process's, and beside transactions that began earlier.
#include "minicluster/store/store.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/model/tables.h"
#include "minicluster/store/keys.h"
#include "minicluster/store/records.pb.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs::minicluster {
namespace {

FidMsg TabletFid() {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(7);
  return fid;
}

const std::string kTablet = KeyOf(TabletFid(), Facet::kTablet);

TabletRecord Tablet(int64_t lastPut) {
  TabletRecord tablet;
  *tablet.mutable_fid() = TabletFid();
  tablet.set_lastputtime(lastPut);
  return tablet;
}

// The tablet's last put time as a read transaction finds it, -1 if there is no tablet.
int64_t LastPut(Store& store) {
  Txn txn(store, Access::kRead);
  const auto tablet = txn.Find<TabletRecord>(kTablet);
  return tablet ? tablet->lastputtime() : -1;
}

void Commit(Store& store, int64_t lastPut) {
  Txn txn(store, Access::kUpdate);
  txn.Save(kTablet, Tablet(lastPut));
  txn.Commit();
}

TEST(KeptRecords, FollowEveryChangeOfTheirRecords) {
  const std::string directory = test::MakeTempDir();
  Store store(directory);
  Commit(store, 1);
  {
    // Read twice, the record is the one kept.
    Txn txn(store, Access::kRead);
    const auto first = txn.Shared<TabletRecord>(kTablet);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(txn.Shared<TabletRecord>(kTablet), first);
  }
  {
    // An update reads what it wrote; undone, it leaves the kept record as it was.
    Txn txn(store, Access::kUpdate);
    EXPECT_EQ(txn.Load<TabletRecord>(kTablet, ENOENT).lastputtime(), 1);
    txn.Save(kTablet, Tablet(2));
    EXPECT_EQ(txn.Load<TabletRecord>(kTablet, ENOENT).lastputtime(), 2);
  }
  EXPECT_EQ(LastPut(store), 1);
  {
    // Kept as saved, and read again without a parse.
    Txn txn(store, Access::kUpdate);
    txn.SaveAndKeep(kTablet, Tablet(3));
    EXPECT_EQ(txn.Load<TabletRecord>(kTablet, ENOENT).lastputtime(), 3);
    txn.Commit();
  }
  EXPECT_EQ(LastPut(store), 3);
  {
    // Kept but not committed.
    Txn txn(store, Access::kUpdate);
    txn.SaveAndKeep(kTablet, Tablet(4));
  }
  EXPECT_EQ(LastPut(store), 3);
  {
    // Bytes put as they are, not through a record.
    Txn txn(store, Access::kUpdate);
    txn.Put(kTablet, Tablet(5).SerializeAsString());
    txn.Commit();
  }
  EXPECT_EQ(LastPut(store), 5);
  {
    Txn txn(store, Access::kUpdate);
    EXPECT_TRUE(txn.Erase(kTablet));
    txn.Commit();
  }
  EXPECT_EQ(LastPut(store), -1);
  Commit(store, 6);
  EXPECT_EQ(LastPut(store), 6);

  // Another process's update, with this one's record kept from before.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store other(directory);
    Commit(other, 7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(LastPut(store), 7);
}

// A record saved to be kept, then its key written again in the same update: the commit must keep
// the last write, not the saved record.
TEST(KeptRecords, ALaterWriteOfASavedKeyWins) {
  struct Case {
    const char* what;
    void (*write)(Txn&);
    int64_t lastPut;  // -1: erased
  };
  const Case cases[] = {
      {"saved", [](Txn& txn) { txn.Save(kTablet, Tablet(3)); }, 3},
      {"saved and kept", [](Txn& txn) { txn.SaveAndKeep(kTablet, Tablet(3)); }, 3},
      {"put as bytes", [](Txn& txn) { txn.Put(kTablet, Tablet(3).SerializeAsString()); }, 3},
      {"erased", [](Txn& txn) { txn.Erase(kTablet); }, -1},
      {"erased by prefix", [](Txn& txn) { txn.EraseAll(kTablet); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store store(test::MakeTempDir());
    Commit(store, 1);
    {
      Txn txn(store, Access::kUpdate);
      txn.SaveAndKeep(kTablet, Tablet(2));
      c.write(txn);
      const auto read = txn.Find<TabletRecord>(kTablet);
      EXPECT_EQ(read ? read->lastputtime() : -1, c.lastPut);
      txn.Commit();
    }
    // Read through the cache, which the commit left as the next version's.
    EXPECT_EQ(LastPut(store), c.lastPut);
  }
}

TEST(KeptRecords, AnEarlierTransactionKeepsItsViewAndLeavesNothingStale) {
  Store store(test::MakeTempDir());
  Commit(store, 1);
  Txn before(store, Access::kRead);
  // Kept by a later transaction, then read by the earlier one, which must not see it.
  Commit(store, 2);
  EXPECT_EQ(LastPut(store), 2);
  EXPECT_EQ(before.Load<TabletRecord>(kTablet, ENOENT).lastputtime(), 1);
  // The earlier one reads first this time, the later one after.
  Commit(store, 3);
  EXPECT_EQ(before.Load<TabletRecord>(kTablet, ENOENT).lastputtime(), 1);
  EXPECT_EQ(LastPut(store), 3);
}

// Readers on several threads while updates commit: a kept record is always the one of the
// transaction's own view, which a record that is never kept, written beside it, shows.
TEST(KeptRecords, MatchEachReadersViewWhileUpdatesCommit) {
  Store store(test::MakeTempDir());
  const std::string plain = MakeKey(uint32_t{2049}, uint32_t{7}, uint8_t{'R'});
  const auto write = [&](int64_t time) {
    Txn txn(store, Access::kUpdate);
    if (time % 3 == 0) {
      txn.Save(kTablet, Tablet(time));
    } else {
      txn.SaveAndKeep(kTablet, Tablet(time));
    }
    txn.Put(plain, std::to_string(time));
    txn.Commit();
  };
  write(0);
  std::atomic<bool> done = false;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        Txn txn(store, Access::kRead);
        const int64_t kept = txn.Load<TabletRecord>(kTablet, ENOENT).lastputtime();
        if (std::to_string(kept) != *txn.Get(plain) || kept < last) ++mismatches;
        last = kept;
      }
    });
  }
  for (int64_t time = 1; time <= 2000; ++time) {
    write(time);
    // Now and then an update that is undone.
    if (time % 7 == 0) {
      Txn txn(store, Access::kUpdate);
      txn.SaveAndKeep(kTablet, Tablet(-time));
      txn.Put(plain, "undone");
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(LastPut(store), 2000);
}

// A put changes a copy of the kept tablet and keeps that: the copy must be the whole record, also
// one too large for the copy's first block, and must outlive the update that kept it.
TEST(KeptRecords, ATabletCopiedToKeepIsTheWholeRecord) {
  TabletRecord large = Tablet(9);
  large.set_startkey(std::string(40, 'a'));
  large.set_endkey("b");
  for (int i = 0; i < 200; ++i) {
    AdoptedSpill& spill = *large.add_spills();
    *spill.mutable_file() = TabletFid();
    spill.set_firstkey("first row of spill " + std::to_string(i));
    spill.set_digest(std::string(32, static_cast<char>(i)));
    large.add_splitkeys(std::string(20, static_cast<char>('a' + i % 26)));
  }
  for (const TabletRecord& source : {Tablet(8), large}) {
    SCOPED_TRACE(source.spills_size());
    Store store(test::MakeTempDir());
    std::shared_ptr<const TabletRecord> kept;
    {
      Txn txn(store, Access::kUpdate);
      const std::shared_ptr<TabletRecord> copy = CopyToKeep(source);
      EXPECT_EQ(copy->SerializeAsString(), source.SerializeAsString());
      copy->set_lastputtime(source.lastputtime() + 1);
      Save(txn, copy);
      txn.Commit();
    }
    {
      Txn txn(store, Access::kRead);
      kept = txn.Shared<TabletRecord>(kTablet);
    }
    ASSERT_NE(kept, nullptr);
    TabletRecord expected = source;
    expected.set_lastputtime(source.lastputtime() + 1);
    EXPECT_EQ(kept->SerializeAsString(), expected.SerializeAsString());
    // Written over by the next update, the record stays whole for those that hold it.
    Commit(store, 1);
    EXPECT_EQ(LastPut(store), 1);
    EXPECT_EQ(kept->SerializeAsString(), expected.SerializeAsString());
  }
}

// A put that keeps its prefix's first keys against a model: the new key first or not, a key put
// again, a prefix at the store's first key and one past its last, and values long enough to have
// pages of their own; half of them refused where the prefix itself is held. An update makes several
// such puts, with other puts and erases between them that move the keys under the cursor they
// share, and half of them walk prefixes in key order, as a put of many rows does, so that each
// follows where the last one stopped.
TEST(PutKeepingFirst, KeepsThePrefixsFirstKeysAgainstAModel) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Store store(test::MakeTempDir());
  std::map<std::string, std::string> model;
  const auto putAll = [&](int count) {
    Txn txn(store, Access::kUpdate);
    for (int i = 0; i < count; ++i) {
      std::string key(1, "bcd"[random() % 3]);
      for (uint64_t n = 1 + random() % 3; n > 0; --n) key += static_cast<char>('0' + random() % 4);
      txn.Put(key, "x");
      model[key] = "x";
    }
    txn.Commit();
  };
  putAll(600);
  std::optional<Txn> update;
  int walk = 0;
  for (int round = 0; round < 3000; ++round) {
    if (!update) update.emplace(store, Access::kUpdate);
    if (random() % 4 == 0) {
      std::string other(1, "abcde"[random() % 5]);
      for (uint64_t n = random() % 4; n > 0; --n) other += static_cast<char>('0' + random() % 4);
      if (random() % 2 == 0) {
        const std::string value(random() % 300, 'o');
        update->Put(other, value);
        model[other] = value;
      } else {
        EXPECT_EQ(update->Erase(other), model.erase(other) == 1);
      }
    }
    std::string prefix(1, "abcde"[random() % 5]);
    if (random() % 2 == 0) {
      prefix = {'c', static_cast<char>('0' + walk / 4), static_cast<char>('0' + walk % 4)};
      walk = (walk + 1) % 16;
    } else if (random() % 2 == 0) {
      prefix += static_cast<char>('0' + random() % 4);
    }
    std::string key = prefix;
    for (uint64_t n = random() % 3; n > 0; --n) key += static_cast<char>('0' + random() % 4);
    const size_t keep = 1 + random() % 3;
    const std::string value(random() % 32 == 0 ? 5000 : random() % 40, 'v');
    SCOPED_TRACE(round);
    // Half of them are refused where the prefix itself is held.
    const bool unlessHeld = random() % 2 == 0;
    if (unlessHeld && model.contains(prefix)) {
      ASSERT_FALSE(update->PutKeepingFirstUnlessHeld(prefix, key, value, "", keep).has_value());
      continue;
    }
    model[key] = value;
    size_t expected = 0, seen = 0;
    for (auto at = model.lower_bound(prefix); at != model.end() && at->first.starts_with(prefix);) {
      if (++seen > keep) {
        at = model.erase(at);
        ++expected;
      } else {
        ++at;
      }
    }
    const std::string_view head = std::string_view(value).substr(0, 1);
    const std::string_view tail = std::string_view(value).substr(std::min<size_t>(1, value.size()));
    if (unlessHeld) {
      ASSERT_EQ(update->PutKeepingFirstUnlessHeld(prefix, key, head, tail, keep), expected);
    } else {
      ASSERT_EQ(update->PutKeepingFirst(prefix, key, head, tail, keep), expected);
    }
    if (random() % 6 == 0) {
      update->Commit();
      update.reset();
    }
    if (round % 500 == 499) {
      if (update) update->Commit();
      update.reset();
      putAll(100);
    }
  }
  if (update) update->Commit();
  update.reset();
  std::map<std::string, std::string> held;
  Txn txn(store, Access::kRead);
  for (const char* first : {"a", "b", "c", "d", "e"}) {
    txn.Scan(first, [&](std::string_view key, std::string_view value) {
      held.emplace(key, value);
      return true;
    });
  }
  EXPECT_EQ(held, model);
}

// A put in place against a model: a key new, held (kept or written over, by a value of the same
// size, another size, or one with pages of its own), or followed by longer keys that begin with
// it; between puts that keep their prefix's first keys, which share its cursor, looks of theirs
// that move that cursor and change nothing (a held prefix refused), and plain puts and erases that
// move the keys beneath that cursor.
TEST(PutInPlace, PutsReplacesOrKeepsAgainstAModel) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Store store(test::MakeTempDir());
  std::map<std::string, std::string> model;
  const auto randomKey = [&] {
    std::string key(1, "abc"[random() % 3]);
    for (uint64_t n = random() % 3; n > 0; --n) key += static_cast<char>('0' + random() % 3);
    return key;
  };
  std::optional<Txn> update;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    if (!update) update.emplace(store, Access::kUpdate);
    const std::string key = randomKey();
    const size_t size = random() % 32 == 0 ? 5000 : random() % 3 * 4;
    const std::string value(size, static_cast<char>('a' + random() % 4));
    switch (random() % 6) {
      case 0:
        update->Put(key, value);
        model[key] = value;
        break;
      case 1:
        EXPECT_EQ(update->Erase(key), model.erase(key) == 1);
        break;
      case 2:
        if (model.contains(key.substr(0, 1))) {
          ASSERT_FALSE(
              update->PutKeepingFirstUnlessHeld(key.substr(0, 1), key, value, "", 2).has_value());
          break;
        }
        [[fallthrough]];
      case 3: {
        const std::string prefix = key.substr(0, 1);
        model[key] = value;
        size_t seen = 0;
        for (auto at = model.lower_bound(prefix);
             at != model.end() && at->first.starts_with(prefix);) {
          at = ++seen > 2 ? model.erase(at) : std::next(at);
        }
        update->PutKeepingFirst(prefix, key, value, "", 2);
        break;
      }
      default: {
        // The stored value stays where it is greater.
        const auto found = model.lower_bound(key);
        Txn::Placed expected = Txn::Placed::kPut;
        if (found != model.end() && found->first == key) {
          expected = found->second > value ? Txn::Placed::kKept : Txn::Placed::kReplaced;
        } else if (found != model.end() && found->first.starts_with(key)) {
          expected = Txn::Placed::kLonger;
        }
        if (expected == Txn::Placed::kPut || expected == Txn::Placed::kReplaced) model[key] = value;
        const size_t half = value.size() / 2;
        ASSERT_EQ(update->PutInPlace(key, value.substr(0, half), value.substr(half),
                                     [&](std::string_view stored) { return stored > value; }),
                  expected);
      }
    }
    if (random() % 8 == 0) {
      update->Commit();
      update.reset();
    }
  }
  if (update) update->Commit();
  update.reset();
  std::map<std::string, std::string> held;
  Txn txn(store, Access::kRead);
  for (const char* first : {"a", "b", "c"}) {
    txn.Scan(first, [&](std::string_view key, std::string_view value) {
      held.emplace(key, value);
      return true;
    });
  }
  EXPECT_EQ(held, model);
}

// A put in place over values of every size, old and new: across leaves full enough that a value
// grown in place splits its leaf, swept in key order (each key one step on from the last) and in
// random order, with values that take pages of their own grown, shrunk and shrunk onto the leaf
// again, in the update that wrote them and in later ones. The store holds what a model does, read
// in the update and after it.
TEST(PutInPlace, ValuesOfOtherSizesReplaceTheirsAcrossLeavesAgainstAModel) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Store store(test::MakeTempDir());
  std::map<std::string, std::string> model;
  constexpr size_t kSizes[] = {0, 1, 9, 300, 511, 512, 513, 1500, 2100, 4000, 5000, 20000};
  const auto valueOf = [&](const std::string& key) {
    std::string value(kSizes[random() % std::size(kSizes)], '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(key[i % key.size()] + i);
    if (!value.empty()) value.back() = static_cast<char>(random());
    return value;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) keys.push_back("k" + std::to_string(10000 + i * 7));
  const auto expectHeld = [&](const Txn& txn) {
    std::map<std::string, std::string> held;
    txn.Scan("k", [&](std::string_view key, std::string_view value) {
      held.emplace(key, value);
      return true;
    });
    EXPECT_TRUE(held == model) << held.size() << " held, " << model.size() << " in the model";
  };
  for (int sweep = 0; sweep < 12; ++sweep) {
    SCOPED_TRACE("sweep " + std::to_string(sweep));
    std::vector<std::string> order = keys;
    if (sweep % 3 == 2) std::shuffle(order.begin(), order.end(), random);
    std::optional<Txn> update(std::in_place, store, Access::kUpdate);
    for (const std::string& key : order) {
      if (random() % 4 == 0) continue;
      const std::string value = valueOf(key);
      const bool held = model.contains(key);
      const bool keep = held && random() % 8 == 0;
      const size_t half = random() % (value.size() + 1);
      ASSERT_EQ(update->PutInPlace(key, std::string_view(value).substr(0, half),
                                   std::string_view(value).substr(half),
                                   [&](std::string_view) { return keep; }),
                !held  ? Txn::Placed::kPut
                : keep ? Txn::Placed::kKept
                       : Txn::Placed::kReplaced)
          << key;
      if (!keep) model[key] = value;
      // Now and then the same key again in the same update, over what it just wrote.
      if (random() % 16 == 0) {
        const std::string again = valueOf(key);
        ASSERT_EQ(update->PutInPlace(key, again, "", [](std::string_view) { return false; }),
                  Txn::Placed::kReplaced);
        model[key] = again;
      }
      if (random() % 400 == 0) {
        update->Commit();
        update.emplace(store, Access::kUpdate);
      }
    }
    expectHeld(*update);
    update->Commit();
    update.reset();
    expectHeld(Txn(store, Access::kRead));
  }
}

// Each key under the prefix is shown to the choice once, in order, whatever was erased before it
// (across leaves that empty and merge, and up to the store's last key); only the chosen go.
TEST(EraseChosen, ErasesWhatItChoosesAgainstAModel) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Store store(test::MakeTempDir());
  std::map<std::string, std::string> model;
  {
    Txn txn(store, Access::kUpdate);
    for (int i = 0; i < 4000; ++i) {
      std::string key(1, "abc"[random() % 3]);
      for (uint64_t n = random() % 30; n > 0; --n) key += static_cast<char>(random());
      const std::string value(random() % 16 == 0 ? 3000 : random() % 300, 'v');
      txn.Put(key, value);
      model[key] = value;
    }
    txn.Commit();
  }
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::string& some = std::next(model.begin(), random() % model.size())->first;
    // The last prefix takes the store's last keys, every one of them in the last round.
    const bool last = round == 23;
    const std::string prefix = last || round % 3 == 0 ? "c" : some.substr(0, 1 + random() % 2);
    const uint64_t chance = last ? 1 : 2 + random() % 3;  // One in `chance` goes.
    std::map<std::string, std::string> changed = model;
    std::vector<std::string> shown, expected;
    for (auto at = model.lower_bound(prefix); at != model.end() && at->first.starts_with(prefix);
         ++at) {
      expected.push_back(at->first);
    }
    Txn txn(store, Access::kUpdate);
    size_t chosen = 0;
    const size_t erased = txn.EraseChosen(prefix, [&](std::string_view key) {
      shown.emplace_back(key);
      if (random() % chance != 0) return false;
      changed.erase(std::string(key));
      ++chosen;
      return true;
    });
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(erased, chosen);
    std::map<std::string, std::string> held;
    for (const char* first : {"a", "b", "c"}) {
      txn.Scan(first, [&](std::string_view key, std::string_view value) {
        held.emplace(key, value);
        return true;
      });
    }
    EXPECT_EQ(held, changed);
    // Every fourth but the last is undone.
    if (last || round % 4 != 3) {
      txn.Commit();
      model = std::move(changed);
    }
  }
  Txn txn(store, Access::kRead);
  size_t left = 0;
  txn.Scan("c", [&](std::string_view, std::string_view) { return ++left, true; });
  EXPECT_EQ(left, 0u);
}

// A scan from the floor begins at the last key of the prefix at or before where it is asked to,
// wherever that lies among the store's keys, its first and last included.
// The room that an update's erases take: each asks for a page, the copy of the one it changes, but
// all of them together for no more than the pages in use, each of which an update copies once at
// most. An update that erases two keys of every three, by each way of erasing, grows the file by
// no more than its first step of room; with a page an erase, it took tens of steps.
TEST(StoreRoom, ManyErasesOfOneUpdateTakeNoMoreThanThePagesInUse) {
  const std::string directory = test::MakeTempDir();
  Store store(directory);
  const auto allocated = [&] {
    struct stat file = {};
    EXPECT_EQ(stat((directory + "/data.mdb").c_str(), &file), 0);
    return static_cast<uint64_t>(file.st_blocks) * 512;
  };
  constexpr int kKeys = 60000;
  const auto key = [](int i) {
    char name[16];
    snprintf(name, sizeof(name), "k%c%06d", "abc"[i % 3], i);
    return std::string(name);
  };
  // Put a thousand at a time, so that the puts' own room is one step.
  for (int first = 0; first < kKeys; first += 1000) {
    Txn update(store, Access::kUpdate);
    for (int i = first; i < first + 1000; ++i) update.Put(key(i), std::string(24, 'v'));
    update.Commit();
  }
  const uint64_t before = allocated();
  {
    Txn update(store, Access::kUpdate);
    for (int i = 0; i < kKeys; i += 3) EXPECT_TRUE(update.Erase(key(i)));
    EXPECT_EQ(update.EraseChosen("kb", [](std::string_view) { return true; }), size_t{kKeys / 3});
    // The keys of "kc" past the first two, erased by the put that keeps them.
    EXPECT_EQ(update.PutKeepingFirst("kc", "kc", "", "", 2), size_t{kKeys / 3 - 1});
    update.Commit();
  }
  EXPECT_LT(allocated() - before, uint64_t{32} << 20);
}

TEST(ScanFromFloor, BeginsAtTheLastKeyOfThePrefixNotPast) {
  Store store(test::MakeTempDir());
  {
    Txn txn(store, Access::kUpdate);
    for (const char* key : {"a1", "b1", "b3", "b5", "c1"}) txn.Put(key, "v");
    txn.Commit();
  }
  const struct {
    const char *prefix, *from, *visited;
  } kCases[] = {
      {"b", "b3", "b3 b5"}, {"b", "b4", "b3 b5"}, {"b", "b0", "b1 b3 b5"}, {"b", "b9", "b5"},
      {"c", "c9", "c1"},    {"d", "d1", ""},      {"a", "a0", "a1"},
  };
  const Txn txn(store, Access::kRead);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from);
    std::string visited;
    txn.ScanFromFloor(
        c.prefix,
        [&](std::string_view key, std::string_view) {
          visited += (visited.empty() ? "" : " ") + std::string(key);
          return true;
        },
        c.from);
    EXPECT_EQ(visited, c.visited);
  }
}

// Keys of any length, longer ones too than the map takes, read and sort as their bytes do. Most
// share their first few hundred bytes, so that long keys meet in one entry of the map, and many
// are prefixes of each other.
TEST(LongKeys, ReadAndSortAsTheirBytesAgainstAModel) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr size_t kLengths[] = {1,   2,   40,  470, 479, 480,  481,
                                 482, 489, 511, 512, 700, 1024, 65536};
  const auto randomKey = [&] {
    std::string key(kLengths[random() % std::size(kLengths)], 'k');
    key[0] = 'T';
    // A few bytes changed near the end, or anywhere.
    for (uint64_t n = random() % 3; n > 0; --n) {
      const size_t at = random() % 2 ? key.size() - 1 - random() % std::min<size_t>(key.size(), 40)
                                     : random() % key.size();
      if (at > 0) key[at] = "\0a\xff"[random() % 3];
    }
    return key;
  };
  const auto randomValue = [&] {
    return std::string(random() % 8 == 0 ? 9000 : random() % 20, static_cast<char>(random()));
  };

  Store store(test::MakeTempDir());
  std::map<std::string, std::string> model;
  std::vector<std::string> keys;  // Put at some time, so that erases and gets meet them again.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    {
      Txn txn(store, Access::kUpdate);
      std::map<std::string, std::string> changed = model;
      for (int op = 0; op < 40; ++op) {
        const std::string key = keys.empty() || random() % 3 == 0 ? keys.emplace_back(randomKey())
                                                                  : keys[random() % keys.size()];
        const std::string value = randomValue();
        switch (random() % 5) {
          case 0:
            EXPECT_EQ(txn.Erase(key), changed.erase(key) == 1);
            break;
          case 1:
            EXPECT_EQ(txn.PutNew(key, value), changed.emplace(key, value).second);
            break;
          case 2:
            std::memcpy(txn.Reserve(key, value.size()), value.data(), value.size());
            changed[key] = value;
            break;
          default:
            txn.Put(key, value.substr(0, value.size() / 2), value.substr(value.size() / 2));
            changed[key] = value;
        }
      }
      // Every fourth update is undone.
      if (round % 4 != 3) {
        txn.Commit();
        model = std::move(changed);
      }
    }
    Txn txn(store, Access::kRead);
    for (const std::string& key : keys) {
      const auto found = model.find(key);
      const auto got = txn.Get(key);
      ASSERT_EQ(got.has_value(), found != model.end()) << key.size();
      if (got) {
        EXPECT_EQ(*got, found->second) << key.size();
      }
    }
    // Scans from a key or from part of one, under a prefix of one; views of the keys visited
    // stay valid after the scan, as those of keys the map holds do.
    for (int scan = 0; scan < 8; ++scan) {
      const std::string& some = keys[random() % keys.size()];
      const std::string prefix = scan == 0 ? "T" : some.substr(0, 1 + random() % some.size());
      const std::string& other = keys[random() % keys.size()];
      const std::string from = scan < 2 ? "" : other.substr(0, 1 + random() % other.size());
      std::vector<std::pair<std::string, std::string>> expected;
      for (auto at = model.lower_bound(std::max(prefix, from));
           at != model.end() && at->first.starts_with(prefix); ++at) {
        expected.emplace_back(*at);
      }
      std::vector<std::pair<std::string_view, std::string_view>> seen;
      txn.Scan(
          prefix,
          [&](std::string_view key, std::string_view value) {
            seen.emplace_back(key, value);
            return true;
          },
          from);
      ASSERT_EQ(seen.size(), expected.size()) << prefix.size() << " " << from.size();
      for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].first, expected[i].first) << i;
        EXPECT_EQ(seen[i].second, expected[i].second) << i;
      }
      // A visitor that stops is not called again.
      size_t visits = 0;
      txn.Scan(
          prefix, [&](std::string_view, std::string_view) { return ++visits < 2; }, from);
      EXPECT_EQ(visits, std::min<size_t>(expected.size(), 2));
    }
  }
  // All of them erased under a prefix of long keys, and what is left is the rest.
  const std::string prefix = "T" + std::string(599, 'k');
  {
    Txn txn(store, Access::kUpdate);
    txn.EraseAll(prefix);
    txn.Commit();
  }
  std::erase_if(model, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  Txn txn(store, Access::kRead);
  std::vector<std::string> left;
  txn.Scan("T", [&](std::string_view key, std::string_view) {
    left.emplace_back(key);
    return true;
  });
  std::vector<std::string> expected;
  for (const auto& entry : model) expected.push_back(entry.first);
  EXPECT_EQ(left, expected);
}

// Whether thread `tid` of this process sleeps in the store's wait for a change.
bool WaitsForAChange(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address, op;
  file >> number >> address >> op;
  return number == SYS_futex && !op.empty() && std::stoul(op, nullptr, 16) == FUTEX_WAIT_BITSET;
}

// A waiter that gives its process's bit sleeps through the updates of the thread that serves its
// own changes, which still wake a waiter without the bit; an update of any other thread wakes both.
TEST(ChangeWaits, TheThreadThatServesItsOwnChangesWakesNoWaiterOfItsBit) {
  const std::string directory = test::MakeTempDir();
  Store store(directory);
  const uint32_t bit = store.TakeWaiterBit();
  ASSERT_NE(bit, 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const uint32_t seen = store.Changes();
  std::atomic<pid_t> ownTid = 0, otherTid = 0;
  std::atomic<bool> ownWoken = false, otherWoken = false;
  std::thread own([&] {
    ownTid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_TRUE(store.WaitForChange(seen, deadline, bit));
    ownWoken = true;
  });
  std::thread other([&] {
    otherTid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_TRUE(store.WaitForChange(seen, deadline));
    otherWoken = true;
  });
  const auto asleep = [&](const std::atomic<pid_t>& tid) {
    return tid.load() != 0 && WaitsForAChange(tid.load());
  };
  while (!asleep(ownTid) || !asleep(otherTid)) std::this_thread::yield();

  std::thread serving([&] {
    store.ServesItsOwnChanges(bit);
    Commit(store, 2);
    other.join();
    Commit(store, 3);  // with none but the skipped waiter left
  });
  serving.join();
  EXPECT_TRUE(otherWoken);
  // Still asleep in its wait, well after the other was woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ownWoken);
  EXPECT_TRUE(asleep(ownTid));

  Commit(store, 4);  // on a thread that does not skip the bit
  own.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline - std::chrono::seconds(30));
}

// Each process's bit is its own, among all those of the store, until the 32 are gone.
TEST(ChangeWaits, EachWaiterBitIsTakenOnce) {
  const std::string directory = test::MakeTempDir();
  Store store(directory);
  uint32_t taken = 0;
  for (int i = 0; i < 32; ++i) {
    const uint32_t bit = store.TakeWaiterBit();
    ASSERT_EQ(std::popcount(bit), 1) << i;
    EXPECT_EQ(taken & bit, 0u) << i;
    taken |= bit;
  }
  EXPECT_EQ(store.TakeWaiterBit(), 0u);
}

}  // namespace
}  // namespace vekt::fs::minicluster

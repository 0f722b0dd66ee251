// A connection's cache of open tables: one open per path however many ask, the hand-over of a
// failed open, the waits, eviction, expiry and shutdown.
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "base/clock.h"
#include "client/client_config.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/pool_settings.h"
#include "dispatch/thread_pool.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/runtime/published.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"
#include "vekt/table.h"

namespace vekt::db {
namespace {

using fs::MiniCluster;
using State = VektDBTableInode::State;

MiniCluster::Proc Listing() { return {fs::ProgramId::DBServer, fs::ColumnFamilyScanProc}; }
MiniCluster::Proc Walk() { return {fs::ProgramId::FileServer, fs::PathWalkPlusProc}; }

void SetThreshold(int seconds) {
  fs::EditInitParams(
      [seconds](fs::VekClientInitParams& params) { params.tableOpenThresholdSec = seconds; });
}

class TableCache : public testing::Test {
 protected:
  TableCache() {
    EXPECT_EQ(fs::VektThreadPool::Init(), 0);
    for (const char* path : {"/a", "/b", "/c", "/d", "/e"}) cluster.CreateTable(path);
  }
  ~TableCache() override {
    conn->shutdown();
    conn.reset();
    fs::g_maxThreadPoolQueueSize = 10'000;
    SetThreshold(3600);
  }

  VektDBTableInode* Get(std::string_view path) {
    VektDBTableInode* entry = nullptr;
    EXPECT_EQ(conn->getVektTableInode(path, &entry), 0) << path;
    return entry;
  }
  // As a mutation's send takes its table.
  VektDBTableInode* Send(std::string_view path) {
    VektDBTableInode* entry = nullptr;
    EXPECT_EQ(conn->HoldForSend(path, &entry), 0) << path;
    return entry;
  }
  // As a thread that keeps sending to one table: its second send takes a stock.
  VektDBTableInode* Stock(std::string_view path) {
    conn->releaseVektTableInode(Send(path));
    VektDBTableInode* entry = Send(path);
    conn->releaseVektTableInode(entry);
    return entry;
  }
  int64_t Holds(std::string_view path) { return conn->EntryForTest(path).first; }
  // Asks for `path` on `count` threads at once.
  std::vector<std::future<std::pair<int, VektDBTableInode*>>> GetOnThreads(std::string path,
                                                                           int count) {
    std::vector<std::future<std::pair<int, VektDBTableInode*>>> results;
    for (int i = 0; i < count; ++i) {
      results.push_back(std::async(std::launch::async, [this, path] {
        VektDBTableInode* entry = nullptr;
        const int err = conn->getVektTableInode(path, &entry);
        return std::make_pair(err, entry);
      }));
    }
    return results;
  }

  MiniCluster cluster;
  fs::TestClient client{cluster};
  std::unique_ptr<VektDBConnectionHandle> conn =
      std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
};

TEST_F(TableCache, ThreadsThatAskAtOnceShareOneOpen) {
  cluster.ClearCalls();
  MiniCluster::Gate gate = cluster.On(Listing()).Once().Hold();
  auto results = GetOnThreads("/a", 8);
  ASSERT_TRUE(test::Eventually([&] { return Holds("/a") == 8; }));
  gate.Open();
  VektDBTableInode* shared = nullptr;
  for (auto& result : results) {
    const auto [err, entry] = result.get();
    EXPECT_EQ(err, 0);
    if (shared == nullptr) shared = entry;
    EXPECT_EQ(entry, shared);
  }
  EXPECT_EQ(cluster.Count(Listing()), 1u);
  EXPECT_EQ(conn->EntryForTest("/a"), std::make_pair(int64_t{8}, State::STATE_VALID));
  for (int i = 0; i < 8; ++i) conn->releaseVektTableInode(shared);
  EXPECT_EQ(Holds("/a"), 0);
  // A hit opens nothing.
  EXPECT_EQ(Get("/a"), shared);
  EXPECT_EQ(cluster.Count(Listing()), 1u);
  conn->releaseVektTableInode(shared);
}

// An open table lives its threshold on the monotonic clock: setting the wall clock neither keeps
// it past its time nor opens it again early.
TEST_F(TableCache, AnEntryLivesItsThresholdWhateverTheWallClockDoes) {
  using std::chrono::seconds;
  SetThreshold(60);
  fs::ManualClock clock;
  cluster.ClearCalls();
  const struct {
    seconds wallStep, advance;
    size_t opens;
  } kSteps[] = {
      {seconds(0), seconds(0), 1},         {seconds(-3600), seconds(61), 2},
      {seconds(72 * 3600), seconds(0), 2}, {seconds(3600), seconds(59), 2},
      {seconds(0), seconds(2), 3},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(&step - kSteps);
    clock.SetWallTime(std::chrono::microseconds(fs::CurrentTimeMicros()) + step.wallStep);
    clock.Advance(step.advance);
    conn->releaseVektTableInode(Get("/c"));
    EXPECT_EQ(cluster.Count(Listing()), step.opens);
  }
}

// Each thread that asked makes at most one attempt, one after another.
TEST_F(TableCache, AFailedOpenPassesToOneWaiterAtATime) {
  MiniCluster::Gate gate = cluster.On(Walk()).Once().Hold();
  cluster.On(Listing()).Times(3).Fail(EIO);
  cluster.ClearCalls();
  auto results = GetOnThreads("/b", 3);
  ASSERT_TRUE(test::Eventually([&] { return Holds("/b") == 3; }));
  gate.Open();
  for (auto& result : results) {
    const auto [err, entry] = result.get();
    EXPECT_NE(err, 0);
    EXPECT_EQ(entry, nullptr);
  }
  EXPECT_EQ(cluster.Count(Listing()), 3u);
  EXPECT_EQ(Holds("/b"), -1);  // Nobody wants it: no error is cached.
  VektDBTableInode* entry = Get("/b");
  ASSERT_NE(entry, nullptr);
  conn->releaseVektTableInode(entry);
}

TEST_F(TableCache, AWaitEndsAtTheThresholdButAfterThirtySecondsAtMost) {
  const struct {
    int threshold;
    int waitSeconds;
  } kCases[] = {{20, 20}, {45, 30}};
  const char* const kPaths[] = {"/c", "/d"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].threshold);
    SetThreshold(kCases[i].threshold);
    MiniCluster::Gate gate = cluster.On(Listing()).Once().Hold();
    auto opener = GetOnThreads(kPaths[i], 1);
    ASSERT_TRUE(test::Eventually([&] { return Holds(kPaths[i]) == 1; }));
    fs::ManualClock clock;
    auto waiter = GetOnThreads(kPaths[i], 1);
    // Its hold is taken as its wait begins, under the same lock.
    ASSERT_TRUE(test::Eventually([&] { return Holds(kPaths[i]) == 2; }));
    clock.Advance(std::chrono::seconds(kCases[i].waitSeconds) - std::chrono::milliseconds(1));
    EXPECT_EQ(waiter[0].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(waiter[0].get(), std::make_pair(ETIMEDOUT, static_cast<VektDBTableInode*>(nullptr)));
    gate.Open();
    const auto [err, entry] = opener[0].get();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(Holds(kPaths[i]), 1);  // The opener's alone.
    conn->releaseVektTableInode(entry);
  }
}

TEST_F(TableCache, WithThresholdZeroAWaiterGivesUpAtOnce) {
  SetThreshold(0);
  MiniCluster::Gate gate = cluster.On(Listing()).Once().Hold();
  auto opener = GetOnThreads("/a", 1);
  ASSERT_TRUE(test::Eventually([&] { return Holds("/a") == 1; }));
  VektDBTableInode* entry = nullptr;
  EXPECT_EQ(conn->getVektTableInode("/a", &entry), ETIMEDOUT);
  EXPECT_EQ(entry, nullptr);
  gate.Open();
  entry = opener[0].get().second;
  ASSERT_NE(entry, nullptr);
  conn->releaseVektTableInode(entry);
}

// The flusher closes unheld tables beyond the bound, never a held one.
TEST_F(TableCache, OnlyUnheldTablesBeyondTheBoundAreClosed) {
  fs::g_maxThreadPoolQueueSize = 3;
  std::vector<VektDBTableInode*> held;
  for (const char* path : {"/a", "/b", "/c", "/d"}) held.push_back(Get(path));
  for (const char* path : {"/a", "/b", "/c", "/d"}) EXPECT_EQ(Holds(path), 1) << path;
  const fs::InodeRef released = fs::InodeRef::Share(*held[1]->getInode());
  const uint32_t holdsBefore = released->refCount();
  conn->releaseVektTableInode(held[1]);
  // The next lookup has the flusher close the one released table.
  conn->releaseVektTableInode(Get("/a"));
  ASSERT_TRUE(test::Eventually([&] { return Holds("/b") == -1; }));
  EXPECT_TRUE(test::Eventually([&] { return released->refCount() < holdsBefore; }));
  for (const char* path : {"/a", "/c", "/d"}) EXPECT_EQ(Holds(path), 1) << path;
  for (size_t i : {0, 2, 3}) conn->releaseVektTableInode(held[i]);

  // Without a bound nothing unheld is closed.
  fs::g_maxThreadPoolQueueSize = 0;
  conn->releaseVektTableInode(Get("/e"));
  for (const char* path : {"/a", "/c", "/d", "/e"}) EXPECT_EQ(Holds(path), 0) << path;
}

// An expired table serves its holders; the next lookup opens a new entry.
TEST_F(TableCache, AnExpiredTableServesItsHoldersUntilTheyLetGo) {
  VektDBTableInode* old = Get("/a");
  fs::Inode* inode = old->getInode();
  conn->expireTable("/a");
  EXPECT_EQ(Holds("/a"), -1);
  EXPECT_EQ(old->getInode(), inode);
  VektDBTableInode* fresh = Get("/a");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(Holds("/a"), 1);
  conn->releaseVektTableInode(old);  // Only lowers its count; the flusher frees it.
  conn->releaseVektTableInode(fresh);
  conn->expireTable("/never-opened");
  conn->releaseVektTableInode(nullptr);
}

// A life is counted from the open: a table open for longer is opened again on its next use.
TEST_F(TableCache, ATableOpenLongerThanTheThresholdIsOpenedAgain) {
  SetThreshold(10);
  fs::ManualClock clock;
  VektDBTableInode* first = Get("/a");
  conn->releaseVektTableInode(first);
  clock.Advance(std::chrono::seconds(9));
  VektDBTableInode* again = Get("/a");
  EXPECT_EQ(again, first);
  clock.Advance(std::chrono::seconds(2));
  conn->releaseVektTableInode(again);  // Past its time: expired as it is let go.
  EXPECT_EQ(Holds("/a"), -1);
  VektDBTableInode* renewed = Get("/a");
  EXPECT_NE(renewed, nullptr);

  // Held all along, by another holder too: a hit past its time opens it again, and a release past
  // it expires it although others still hold it.
  VektDBTableInode* shared = Get("/a");
  EXPECT_EQ(shared, renewed);
  clock.Advance(std::chrono::seconds(11));
  VektDBTableInode* reopened = Get("/a");
  EXPECT_NE(reopened, renewed);
  EXPECT_EQ(renewed->getState(), State::STATE_EXPIRED);
  EXPECT_EQ(Get("/a"), reopened);
  clock.Advance(std::chrono::seconds(11));
  conn->releaseVektTableInode(reopened);
  EXPECT_EQ(Holds("/a"), -1);
  EXPECT_EQ(reopened->getState(), State::STATE_EXPIRED);
  EXPECT_EQ(reopened->getRef(), 1);
  for (VektDBTableInode* entry : {renewed, shared, reopened}) conn->releaseVektTableInode(entry);
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
}

TEST_F(TableCache, FlagsOfATableThatCannotBeOpenedAreLeftAlone) {
  bool enabled = false;
  EXPECT_EQ(conn->isTableEnabled("/missing", &enabled), ENOENT);
  EXPECT_FALSE(enabled);
  enabled = true;
  EXPECT_EQ(conn->isOLT("/missing", &enabled), ENOENT);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(conn->setTableEnabled("/a", false), 0);
  EXPECT_EQ(conn->isTableEnabled("/a", &enabled), 0);
  EXPECT_FALSE(enabled);
}

TEST_F(TableCache, ShutdownClosesEveryTableAndWaitsForTheFlusher) {
  const fs::InodeRef inode = fs::InodeRef::Share(*Get("/a")->getInode());  // Held by the cache.
  const uint32_t holds = inode->refCount();
  conn->releaseVektTableInode(Get("/b"));
  conn->expireTable("/b");
  // The flusher is queued by the next lookup and may still run as shutdown begins.
  conn->releaseVektTableInode(Get("/c"));
  conn->shutdown();
  EXPECT_LT(inode->refCount(), holds);
  EXPECT_EQ(Holds("/a"), -1);
  EXPECT_TRUE(conn->isShuttingDown());
}

// A delete drops the cached table first, so that a failed removal leaves no stale entry behind.
TEST_F(TableCache, ADeleteDropsTheCachedTableEvenWhenTheRemovalFails) {
  VektDBAdminHandle* admin = Published(conn->getAdminHandle(), CKind::kAdmin);
  conn->releaseVektTableInode(Get("/a"));
  ASSERT_EQ(Holds("/a"), 0);
  cluster.On({fs::ProgramId::FileServer, fs::UnlinkProc}).Fail(EIO);
  EXPECT_NE(vdb_admin_table_delete(admin->cHandle(), nullptr, "/a"), 0);
  EXPECT_TRUE(cluster.Exists("/a"));
  EXPECT_EQ(Holds("/a"), -1);
  cluster.ClearRules();
  EXPECT_EQ(vdb_admin_table_delete(admin->cHandle(), nullptr, "/a"), 0);
  EXPECT_FALSE(cluster.Exists("/a"));
  std::promise<void> destroyed;
  admin->Destroy([](int32_t, hb_admin_t,
                    void* extra) { static_cast<std::promise<void>*>(extra)->set_value(); },
                 &destroyed);
  destroyed.get_future().get();
}

// Whatever user the caller's thread carries, an admin call gives it back unchanged: a thread with
// none, and one acting for someone.
TEST_F(TableCache, AdminCallsLeaveTheCallersThreadUserAsItWas) {
  VektDBAdminHandle* admin = Published(conn->getAdminHandle(), CKind::kAdmin);
  for (const bool withUser : {false, true}) {
    SCOPED_TRACE(withUser);
    fs::ScopedUser restore;
    if (withUser) fs::ThreadUser::Set(4242, std::vector<uint32_t>{4242, 77});
    const fs::CapturedUser before = fs::ThreadUser::Capture();
    EXPECT_EQ(vdb_admin_table_exists(admin->cHandle(), nullptr, "/a"), 0);
    EXPECT_EQ(vdb_admin_table_disable(admin->cHandle(), nullptr, "/a"), 0);
    EXPECT_EQ(
        vdb_admin_table_create(admin->cHandle(), nullptr, withUser ? "/n1" : "/n2", nullptr, 0), 0);
    EXPECT_EQ(fs::ThreadUser::Capture(), before);
  }
  std::promise<void> destroyed;
  admin->Destroy([](int32_t, hb_admin_t,
                    void* extra) { static_cast<std::promise<void>*>(extra)->set_value(); },
                 &destroyed);
  destroyed.get_future().get();
}

// Seeded steps on eight threads, with a small bound and a clock that moves past the tables' life:
// after every step the map and the lists agree with the entries, and every entry a thread holds is
// still its table's, though others expire, evict and reuse entries around it.
TEST_F(TableCache, KeepsItsInvariantsUnderRandomUseOnManyThreads) {
  fs::g_maxThreadPoolQueueSize = 2;
  SetThreshold(5);
  fs::ManualClock clock;
  const std::string kPaths[] = {"/a", "/b", "/c", "/d", "/e"};
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      std::vector<VektDBTableInode*> held;
      std::vector<const std::string*> paths;  // Of each held entry.
      for (int step = 0; step < 300; ++step) {
        const std::string& path = kPaths[random() % std::size(kPaths)];
        switch (random() % 6) {
          case 0:
          case 1: {
            VektDBTableInode* entry = nullptr;
            const int err = conn->getVektTableInode(path, &entry);
            if (err == 0) {
              held.push_back(entry);
              paths.push_back(&path);
            } else if (err != ETIMEDOUT) {
              ADD_FAILURE() << "seed " << seed << ": " << err;
            }
            break;
          }
          case 2:
          case 3:
            if (!held.empty()) {
              const size_t at = random() % held.size();
              conn->releaseVektTableInode(held[at]);
              held.erase(held.begin() + static_cast<ptrdiff_t>(at));
              paths.erase(paths.begin() + static_cast<ptrdiff_t>(at));
            }
            break;
          case 4:
            if (random() % 2 == 0) {
              conn->expireTable(path);
            } else if (!held.empty()) {
              conn->expireInode(held[random() % held.size()]);
            }
            break;
          case 5:
            if (seed == 1) clock.Advance(std::chrono::seconds(1));
            break;
        }
        std::string why;
        if (!conn->CheckCacheForTest(&why)) {
          ++failures;
          ADD_FAILURE() << "seed " << seed << " step " << step << ": " << why;
          return;
        }
        for (size_t i = 0; i < held.size(); ++i) {
          if (held[i]->getName() != *paths[i] || held[i]->getInode() == nullptr ||
              held[i]->getRef() < 1) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " step " << step << ": a held entry of "
                          << *paths[i] << " was taken over";
            return;
          }
        }
      }
      for (VektDBTableInode* entry : held) conn->releaseVektTableInode(entry);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
  for (const std::string& path : kPaths) EXPECT_LE(Holds(path), 0) << path;
}

// A hit and a release that leave a table held by others go on while the connection lock is held.
TEST_F(TableCache, AHitAndReleaseOfATableHeldTwiceTakeNoLock) {
  VektDBTableInode* const first = Get("/a");
  VektDBTableInode* const second = Get("/a");  // A count of one changes only under the lock.
  std::future<bool> hit;
  {
    const std::unique_lock locked = conn->LockForTest();
    hit = std::async(std::launch::async, [&] {
      VektDBTableInode* const entry = Get("/a");
      conn->releaseVektTableInode(entry);
      return entry == first;
    });
    ASSERT_EQ(hit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(hit.get());
  EXPECT_EQ(Holds("/a"), 2);
  conn->releaseVektTableInode(first);
  conn->releaseVektTableInode(second);
}

// Hits and releases of a table that stays held take no lock; here they race with its expiry, the
// flusher's closing of the tables let go and the reuse of their entries for other paths.
TEST_F(TableCache, HoldsTakenWithoutTheLockSurviveExpiryAndReuse) {
  fs::g_maxThreadPoolQueueSize = 1;
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      VektDBTableInode* kept = Get("/a");  // Let go only once the next is held.
      while (!stop.load()) {
        VektDBTableInode* entry = Get("/a");
        if (entry == nullptr || entry->getName() != "/a" || entry->getInode() == nullptr) {
          ++wrong;
          break;
        }
        conn->releaseVektTableInode(std::exchange(kept, entry));
      }
      conn->releaseVektTableInode(kept);
    });
  }
  for (int round = 0; round < 200; ++round) {
    conn->expireTable("/a");
    for (const char* path : {"/b", "/c", "/d"}) conn->releaseVektTableInode(Get(path));
  }
  stop = true;
  for (std::thread& user : users) user.join();
  EXPECT_EQ(wrong, 0);
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
  for (const char* path : {"/a", "/b", "/c", "/d"}) EXPECT_LE(Holds(path), 0) << path;
}

// A mutation's send takes its hold from its thread's own stock, which serves only while the entry
// is still the path's live one: once the table is expired (a delete, the admin's expiry), found
// replaced (a stale answer expires the held entry) or past its time, the next send opens the path
// afresh and the stock gives its holds back.
TEST_F(TableCache, ASendNeverTakesAnExpiredTableFromItsThreadsStock) {
  SetThreshold(10);
  fs::ManualClock clock;
  struct Case {
    const char* what;
    std::function<void(VektDBConnectionHandle&, VektDBTableInode*)> expire;
  };
  const Case cases[] = {
      {"the path expired", [](auto& c, auto*) { c.expireTable("/a"); }},
      {"the entry expired", [](auto& c, auto* entry) { c.expireInode(entry); }},
      {"its time passed", [&clock](auto&, auto*) { clock.Advance(std::chrono::seconds(11)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VektDBTableInode* first = Stock("/a");
    EXPECT_GT(Holds("/a"), 0);  // The stock's.
    EXPECT_EQ(Send("/a"), first);
    conn->incRef(first);  // Kept from reuse, so that a send through it shows.
    c.expire(*conn, first);
    VektDBTableInode* second = Send("/a");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->getState(), State::STATE_VALID);
    EXPECT_EQ(first->getState(), State::STATE_EXPIRED);
    EXPECT_EQ(first->getRef(), 2);  // The earlier send's and the test's; the stock let go.
    for (auto* entry : {first, first, second}) conn->releaseVektTableInode(entry);
    conn->LetGoThreadStock();
    EXPECT_EQ(Holds("/a"), 0);
  }
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
}

// The stock goes when its thread sends to another table or through another connection, when the
// thread ends, and when its connection shuts down, even while the thread lives on. Sends to two
// tables in turn take none, as each would give one back and take one.
TEST_F(TableCache, AThreadsStockIsGivenBackWhenItMovesOnOrEnds) {
  for (const char* path : {"/a", "/b", "/a", "/b", "/a", "/b"}) {
    conn->releaseVektTableInode(Send(path));
  }
  EXPECT_EQ(Holds("/a"), 0);
  EXPECT_EQ(Holds("/b"), 0);
  Stock("/a");
  Stock("/b");
  EXPECT_EQ(Holds("/a"), 0);
  EXPECT_GT(Holds("/b"), 0);

  std::thread([&] { Stock("/c"); }).join();
  EXPECT_EQ(Holds("/c"), 0);

  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  std::promise<void> stocked, shutDown;
  std::thread user([&] {
    for (int i = 0; i < 2; ++i) {
      VektDBTableInode* entry = nullptr;
      EXPECT_EQ(other->HoldForSend("/d", &entry), 0);
      other->releaseVektTableInode(entry);
    }
    stocked.set_value();
    shutDown.get_future().wait();
    // The first connection is gone: moving on must not touch it.
    Stock("/e");
  });
  stocked.get_future().wait();
  EXPECT_GT(other->EntryForTest("/d").first, 0);
  other->shutdown();
  other.reset();
  shutDown.set_value();
  user.join();
  EXPECT_EQ(Holds("/e"), 0);
  EXPECT_GT(Holds("/b"), 0);  // This thread's, still.
}

// Sends from their threads' stocks race with the table's expiry and the flusher's closing.
TEST_F(TableCache, StockedHoldsSurviveExpiryOnOtherThreads) {
  fs::g_maxThreadPoolQueueSize = 1;
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, path = t % 2 == 0 ? "/a" : "/b"] {
      while (!stop.load()) {
        VektDBTableInode* entry = Send(path);
        if (entry == nullptr || entry->getName() != path || entry->getInode() == nullptr) {
          ++wrong;
          break;
        }
        conn->releaseVektTableInode(entry);
      }
      conn->LetGoThreadStock();
    });
  }
  for (int round = 0; round < 200; ++round) {
    conn->expireTable(round % 2 == 0 ? "/a" : "/b");
    for (const char* path : {"/c", "/d"}) conn->releaseVektTableInode(Get(path));
  }
  stop = true;
  for (std::thread& user : users) user.join();
  EXPECT_EQ(wrong, 0);
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
  for (const char* path : {"/a", "/b", "/c", "/d"}) EXPECT_LE(Holds(path), 0) << path;
}

// The system's time, except that one thread, once caught, stops at its next reading until let go:
// a send reads the time while it uses its thread's stock. Never freed, as a pool's thread may wait
// through it after the test.
class CatchingClock final : public fs::Clock {
 public:
  static CatchingClock& Installed() {
    static CatchingClock* const clock = new CatchingClock(fs::GetClock());
    fs::SetClock(clock);
    return *clock;
  }
  ~CatchingClock() override = default;

  // The calling thread's next reading stops until LetGo.
  void CatchNextReading() {
    caught_ = std::this_thread::get_id();
    armed_.store(true, std::memory_order_release);
  }
  [[nodiscard]] bool AwaitCaught() {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return stopped_; });
  }
  void LetGo() {
    const std::lock_guard lock(mutex_);
    letGo_ = true;
    cond_.notify_all();
  }

  uint64_t WallMicros() override {
    StopIfCaught();
    return system_.WallMicros();
  }
  uint64_t MonotonicMicros() override {
    StopIfCaught();
    return system_.MonotonicMicros();
  }
  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    return system_.Wait(cond, lock, deadline, done);
  }
  int PollTimeoutMillis(int millis) override { return system_.PollTimeoutMillis(millis); }

 private:
  explicit CatchingClock(fs::Clock& system) : system_(system) {}

  void StopIfCaught() {
    if (armed_.load(std::memory_order_acquire) && std::this_thread::get_id() == caught_ &&
        armed_.exchange(false)) {
      std::unique_lock lock(mutex_);
      stopped_ = true;
      cond_.notify_all();
      cond_.wait(lock, [this] { return letGo_; });
    }
  }

  fs::Clock& system_;
  std::atomic<bool> armed_ = false;
  std::thread::id caught_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopped_ = false;
  bool letGo_ = false;
};

// A send that is using its thread's stock as the connection ends (a misuse) is waited for: ended
// under it, the stock would get the connection back from the send, and give holds to it when its
// thread ends, after the connection is gone.
TEST_F(TableCache, AConnectionsEndWaitsForASendUsingItsThreadsStock) {
  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  CatchingClock& clock = CatchingClock::Installed();
  std::promise<void> sent, gone;
  std::thread sender([&] {
    for (int i = 0; i < 2; ++i) {
      VektDBTableInode* entry = nullptr;
      EXPECT_EQ(other->HoldForSend("/a", &entry), 0);
      other->releaseVektTableInode(entry);
    }
    clock.CatchNextReading();
    VektDBTableInode* entry = nullptr;
    EXPECT_EQ(other->HoldForSend("/a", &entry), 0);  // Its hold goes with the connection.
    sent.set_value();
    gone.get_future().wait();
    // Its end finds the stock empty, on no connection.
  });
  ASSERT_TRUE(clock.AwaitCaught());
  auto ended = std::async(std::launch::async, [&] { other->shutdown(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.LetGo();
  test::AwaitOrEnd(ended, std::chrono::seconds(20), "the end, once the send gave its stock back");
  ended.get();
  std::future<void> sentFuture = sent.get_future();
  test::AwaitOrEnd(sentFuture, std::chrono::seconds(20), "the send, once let go");
  fs::SetClock(nullptr);
  other.reset();
  gone.set_value();
  sender.join();
}

// Sends misused to race their connection's end, as a mutation's send makes them (the connection's
// user, then the table's hold), go on until the end has taken the thread's stock back; from there
// they are refused with ESHUTDOWN. Let through, a send would open its table again into the emptied
// cache, which nothing closes, and read the client that the end lets go of as it returns.
TEST_F(TableCache, SendsRacingTheConnectionsEndAreRefusedOnceItTakesTheirStock) {
  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  std::atomic<bool> ended = false;
  std::promise<void> stocked;
  std::promise<int> refused;
  std::thread sender([&] {
    int err = 0;
    for (int sent = 0; err == 0; ++sent) {
      const bool last = ended.load();
      {
        const ActingUser as(*other);
        err = as.err();
        // Its holds go with the connection.
        VektDBTableInode* entry = nullptr;
        if (err == 0) err = other->HoldForSend("/a", &entry);
      }
      if (sent == 1) stocked.set_value();
      if (last && err == 0) err = -1;  // Sent after the end returned.
    }
    refused.set_value(err);
  });
  stocked.get_future().wait();
  other->shutdown();
  ended = true;
  std::future<int> refusal = refused.get_future();
  test::AwaitOrEnd(refusal, std::chrono::seconds(20), "a send to be refused after the end");
  EXPECT_EQ(refusal.get(), ESHUTDOWN);
  sender.join();
  EXPECT_EQ(other->EntryForTest("/a").first, -1);
  other.reset();
}

// A thread that sends no more keeps no table gone from its path: the flusher that the next lookup
// queues takes its stock back and closes the table, which would otherwise stay open, and keep
// every other thread's lookups on the lock, for as long as the thread lives.
TEST_F(TableCache, AnIdleThreadsStockGoesOnceItsTableExpires) {
  std::promise<VektDBTableInode*> stocked;
  std::promise<void> resume;
  std::thread idle([&] {
    stocked.set_value(Stock("/a"));
    resume.get_future().wait();
    // The stock taken back, the next send opens the path afresh.
    VektDBTableInode* again = Send("/a");
    EXPECT_EQ(again->getState(), State::STATE_VALID);
    conn->releaseVektTableInode(again);
  });
  VektDBTableInode* const entry = stocked.get_future().get();
  EXPECT_GT(entry->getRef(), 0);
  conn->expireTable("/a");
  conn->releaseVektTableInode(Get("/c"));
  EXPECT_TRUE(test::Eventually([&] { return entry->getRef() == 0; }));
  resume.set_value();
  idle.join();
  EXPECT_EQ(Holds("/a"), 0);
  std::string why;
  EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
}

// A forked child does not give its stock back: the connection is its parent's, and a lock that
// another thread held at the fork stays held in the child for good. Its parent's stock is
// untouched.
TEST_F(TableCache, AForkedChildLeavesItsParentsStockAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker runs in the child first, and finds all of the parent's memory lost.
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  Stock("/a");
  const int64_t stocked = Holds("/a");
  ASSERT_GT(stocked, 0);
  EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld([&] { return conn->LockForTest(); }));
  EXPECT_EQ(Holds("/a"), stocked);

  // And so while other threads take and give back stocks and the locks with them.
  std::atomic<bool> stop = false;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        for (const char* path : {"/b", "/b", "/c", "/c"}) conn->releaseVektTableInode(Send(path));
      }
      conn->LetGoThreadStock();
    });
  }
  // The first child that hangs ends the forks: a regression costs one bound, not one a fork.
  int exited = 0;
  while (exited < 200 && test::ForkedChildExitsPromptly()) ++exited;
  stop = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(exited, 200) << "a child hung";
  EXPECT_EQ(Holds("/a"), stocked);
  conn->LetGoThreadStock();
  EXPECT_EQ(Holds("/a"), 0);
}

// A child may end a connection of its parent's: the stocks on it are the parent's, the forking
// thread's own among them, which the child forgot.
TEST_F(TableCache, AForkedChildMayEndItsParentsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  for (int i = 0; i < 2; ++i) {
    VektDBTableInode* entry = nullptr;
    ASSERT_EQ(other->HoldForSend("/a", &entry), 0);
    other->releaseVektTableInode(entry);
  }
  const int64_t stocked = other->EntryForTest("/a").first;
  ASSERT_GT(stocked, 0);
  EXPECT_TRUE(test::ForkedChildExitsPromptly([&] { other.reset(); }));
  EXPECT_EQ(other->EntryForTest("/a").first, stocked);
  other->LetGoThreadStock();
  EXPECT_EQ(other->EntryForTest("/a").first, 0);
  other->shutdown();
}

// The forking thread's stock, filled before the fork on one of its parent's connections, stays
// on that connection's list in the child; filled again there for another connection, and given
// back, it is neither that connection's nor in use when the child ends the first.
TEST_F(TableCache, AForkedChildEndsAConnectionThatItsThreadsStockLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  VektDBTableInode* opened = nullptr;
  ASSERT_EQ(other->getVektTableInode("/a", &opened),
            0);  // Open there, so that the child's sends hit.
  other->releaseVektTableInode(opened);
  Stock("/a");
  EXPECT_TRUE(test::ForkedChildExitsPromptly([&] {
    for (int i = 0; i < 2; ++i) {
      VektDBTableInode* entry = nullptr;
      if (other->HoldForSend("/a", &entry) != 0) _exit(1);
      other->releaseVektTableInode(entry);
    }
    other->LetGoThreadStock();
    conn.reset();
  }));
  conn->LetGoThreadStock();
  EXPECT_EQ(Holds("/a"), 0);
  other->shutdown();
}

// A child may use the library through a connection of its own, even when another of its
// parent's threads held the stocks' lock at the fork: here one giving its stock back, which
// waits for the connection's lock with the stocks' lock taken. Ending a connection takes it.
TEST_F(TableCache, AForkedChildEndsAConnectionOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the child's connection starts its clock's thread, which the sanitizer forbids";
#endif
  std::promise<pid_t> stocked;
  std::atomic<bool> go = false;
  std::thread giver([&] {
    Stock("/a");
    stocked.set_value(gettid());
    while (!go.load()) {
    }
    conn->LetGoThreadStock();
  });
  const std::string stat =
      "/proc/self/task/" + std::to_string(stocked.get_future().get()) + "/stat";
  auto lock = conn->LockForTest();
  go = true;
  // Blocked: on the connection's lock, the stocks' lock being free to take.
  ASSERT_TRUE(test::Eventually([&] {
    std::ifstream in(stat);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = line.rfind(')');
    return end != std::string::npos && line.compare(end + 1, 3, " S ") == 0;
  }));
  EXPECT_TRUE(test::ForkedChildExitsPromptly([&] {
    VektDBConnectionHandle own(client.get(), nullptr);
    own.shutdown();
  }));
  lock.unlock();
  giver.join();
  EXPECT_EQ(Holds("/a"), 0);
}

// A child may end a connection of its parent's although another of the parent's threads held its
// lock at the fork, and its flusher, queued on the parent's pool, had not ended: neither ever lets
// go in the child. Here the flusher waits for the stocks' lock, which a thread giving its stock
// back keeps while it waits for another connection's lock.
TEST_F(TableCache, AForkedChildEndsItsParentsConnectionThoughItsLockAndFlusherWereBusy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  auto other = std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  VektDBTableInode* entry = nullptr;
  ASSERT_EQ(other->getVektTableInode("/b", &entry), 0);
  other->releaseVektTableInode(entry);
  other->expireTable("/b");
  std::promise<pid_t> stocked;
  std::atomic<bool> go = false;
  std::thread giver([&] {
    Stock("/a");
    stocked.set_value(gettid());
    while (!go.load()) {
    }
    conn->LetGoThreadStock();
  });
  const std::string stat =
      "/proc/self/task/" + std::to_string(stocked.get_future().get()) + "/stat";
  auto lock = conn->LockForTest();
  go = true;
  ASSERT_TRUE(test::Eventually([&] {
    std::ifstream in(stat);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = line.rfind(')');
    return end != std::string::npos && line.compare(end + 1, 3, " S ") == 0;
  }));
  // Queues the flusher, which cannot end while the stocks' lock is taken.
  ASSERT_EQ(other->getVektTableInode("/c", &entry), 0);
  other->releaseVektTableInode(entry);
  EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld([&] { return other->LockForTest(); },
                                                      std::chrono::seconds(10),
                                                      [&] {
                                                        other->shutdown();
                                                        other.reset();
                                                      }));
  lock.unlock();
  giver.join();
  other->shutdown();
  EXPECT_EQ(Holds("/a"), 0);
}

}  // namespace
}  // namespace vekt::db

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "base/cpu_queue.h"
#include "dispatch/thread_pool.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "dispatch/work_area/corra_timer.h"
#include "proto/fileserver.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using Client = AsyncWASlabs::Client;

std::atomic<int> g_alive;

template <WAPool kPool>
struct TestWA : PooledWA<TestWA<kPool>, kPool> {
  TestWA() { ++g_alive; }
  ~TestWA() { --g_alive; }
  int mark = 0;
};
using WalkWA = TestWA<WAPool::kPathWalk>;
using FetchWA = TestWA<WAPool::kAsyncFetchFids>;
using WriteWA = TestWA<WAPool::kVekClientWrite>;

PrintServerResponse Dump() {
  PrintServerResponse reply;
  FillClientWAInfo(reply);
  return reply;
}

TEST(WorkAreas, EachKindOfProcessGetsItsPools) {
  const struct {
    Client client;
    int pools, keeping;
  } kCases[] = {{Client::S3, 26, 1}, {Client::POSIX_CLIENT_FUSE, 34, 8}, {Client::NFS_V4, 12, 8}};
  for (const auto& c : kCases) {
    AsyncWASlabs slabs;
    slabs.Init(c.client);
    slabs.SetMaxBufsForRWSlabs(5);
    int pools = 0, keeping = 0;
    for (size_t i = 0; i < static_cast<size_t>(WAPool::kCount); ++i) {
      const CWASlab* pool = slabs.pool(static_cast<WAPool>(i));
      pools += pool != nullptr;
      keeping += pool != nullptr && pool->counts().maxFreeCount == 5;
    }
    EXPECT_EQ(pools, c.pools);
    EXPECT_EQ(keeping, c.keeping);
  }
}

TEST(WorkAreas, ComeBackAsTheyWereLeftNewestFirst) {
  WriteWA* early = WriteWA::Allocate();
  g_asyncWASlabs.Init(Client::NFS_V4);
  g_asyncWASlabs.SetMaxBufsForRWSlabs(2);
  WriteWA::Free(early);
  EXPECT_EQ(g_alive, 0) << "it came from the heap";

  WriteWA* taken[3];
  for (int i = 0; i < 3; ++i) (taken[i] = WriteWA::Allocate())->mark = i + 1;
  taken[0]->dbgInfo.Record();
  EXPECT_EQ(Dump().threads_size(), 0) << "only the embedding server reports";
  for (WriteWA* wa : taken) WriteWA::Free(wa);
  EXPECT_EQ(g_alive, 2);
  for (int mark : {2, 1, 0}) EXPECT_EQ(WriteWA::Allocate()->mark, mark);

  const CWASlab::Counts counts = g_asyncWASlabs.pool(WAPool::kVekClientWrite)->counts();
  EXPECT_EQ(counts.active, 3u);
  EXPECT_EQ(counts.avail, 0u);
  EXPECT_EQ(counts.totalAllocCnt, 6u);
}

TEST(WorkAreas, TheDumpListsThoseHeldWhileOthersChurn) {
  g_asyncWASlabs.Init(Client::S3);
  g_asyncWASlabs.SetMaxBufsForRWSlabs(1);
  FetchWA* fetch = FetchWA::Allocate();
  WalkWA* walks[] = {WalkWA::Allocate(), WalkWA::Allocate(), WalkWA::Allocate()};
  fetch->dbgInfo.Record("fetch.cc", 7);
  fetch->cbarg = walks;
  walks[2]->dbgInfo.Record("walk.cc", 2);
  walks[0]->dbgInfo.Record("walk.cc", 1);

  std::jthread churners[2];
  for (auto& churner : churners) {
    churner = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        WriteWA* wa = WriteWA::Allocate();
        wa->cbarg = wa;
        wa->dbgInfo.Record();
        WriteWA::Free(wa);
      }
    });
  }
  const auto* writes = g_asyncWASlabs.pool(WAPool::kVekClientWrite);
  for (int round = 0; round < 200 || writes->counts().totalAllocCnt < 1000; ++round) {
    const PrintServerResponse reply = Dump();
    std::vector<std::string> held;
    for (const ThreadInfo& info : reply.threads()) {
      ASSERT_EQ(info.stacks_size(), 1);
      if (info.threadid() == "vcWrite") continue;
      held.push_back(info.threadid() + " " + info.stacks(0).filename() + ":" +
                     std::to_string(info.stacks(0).lineno()));
    }
    ASSERT_THAT(held, testing::ElementsAre("PathWalk walk.cc:1", "PathWalk walk.cc:2",
                                           "FetchFids fetch.cc:7"));
    ASSERT_EQ(reply.threads(2).threadwa(), reinterpret_cast<uintptr_t>(fetch));
    ASSERT_EQ(reply.threads(2).cbarg(), reinterpret_cast<uintptr_t>(walks));
  }
}

struct CountingClient final : CorraClient {
  void InitForVcdReads() override { ++prepared; }
  void CheckMemoryThresholds() override {
    EXPECT_EQ(GetMyQid(), 4u);
    ++checks;
  }
  std::atomic<int> prepared = 0, checks = 0;
};

TEST(CorraTimer, TicksAtOnceThenEveryMinuteForTheNewestClient) {
  ManualClock clock;
  static CountingClient first, second;
  ASSERT_EQ(VektThreadPool::InitForClient(), 0);
  CorraTimerInit(first, /*directTieredReads=*/true);
  EXPECT_TRUE(g_isCorra);
  EXPECT_NE(g_asyncWASlabs.pool(WAPool::kAsyncRead), nullptr);
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(first.checks, 1);

  CorraTimerInit(second, /*directTieredReads=*/true);
  for (int minute = 1; minute <= 3; ++minute) {
    clock.Advance(60s);
    ASSERT_TRUE(clock.AwaitSleepers());
    EXPECT_EQ(second.checks, minute - 1);
    clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return second.checks == minute; }));
    ASSERT_TRUE(clock.AwaitSleepers());
  }
  EXPECT_EQ(gCorraTimerWA.minutesElapsed, 4u);
  EXPECT_EQ(first.checks, 1);
  EXPECT_EQ(first.prepared, 1);
  EXPECT_EQ(second.prepared, 0);
}

}  // namespace
}  // namespace vekt::fs

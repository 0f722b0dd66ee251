// The asynchronous scanner, driven from a thread that serves no work queue: the same rows as the
// blocking scan, each completion exactly once, and a close that waits for the fetch in flight. Its
// next request goes out from the RPC thread as soon as the reply before it has been read: the rows
// come once each and in order whatever happens to a request sent ahead, whose reply is taken only
// when it is the one the scanner would have had.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/task_executor.h"
#include "proto/dbserver.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/table/scan/scan_rig.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// Counts the completions given to it, and keeps the last error.
struct Completions {
  static void Done(void* arg, int err) {
    auto& self = *static_cast<Completions*>(arg);
    const std::lock_guard lock(self.mutex);
    ++self.calls;
    self.err = err;
    self.arrived.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 60s, [&] { return calls >= count; });
  }
  int Calls() {
    const std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  int err = 0;
};

TEST(AsyncScanner, HandsOutTheRowsOfTheBlockingScanWithEachCompletionOnce) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Small replies: many fetches, and so many background ones.
  ScanTable t(SplitKeys(random, 6), /*prefetchBytes=*/1500);
  const std::vector<std::string> keys = RandomKeys(random, 4000);
  t.Load(keys);
  int err = 0;
  ASSERT_EQ(t.ScanKeys("", "", 100, &err), keys);

  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  std::vector<ScannedRow> rows(64);
  std::vector<std::string> got;
  int issued = 0;
  while (true) {
    int count = -1;
    const int batch = static_cast<int>(random() % 65);
    scanner.Next(batch, rows.data(), &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(++issued));
    ASSERT_EQ(done.err, 0);
    ASSERT_LE(count, batch);
    for (int i = 0; i < count; ++i) got.emplace_back(rows[static_cast<size_t>(i)].key());
    if (count == 0 && batch > 0) break;
  }
  EXPECT_EQ(got, keys);
  scanner.CloseAsync(Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(++issued));
  EXPECT_EQ(done.err, 0);
  EXPECT_EQ(done.Calls(), issued);
}

TEST(AsyncScanner, ACloseWaitsForTheBackgroundFetchInFlight) {
  ScanTable t({"k2"});
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("k" + std::to_string(100 + i));
  t.Load(keys, 4 << 10);
  // The fifth request is the first that the scanner sends while its reader reads.
  const auto fifth = t.cluster().On(kScanProc).After(4).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow row;
  int issued = 0;
  while (t.cluster().Count(kScanProc) < 4) {
    int count = 0;
    scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(++issued));
    ASSERT_EQ(count, 1);
  }
  fifth.WaitFor(1);
  Completions closed;
  scanner.CloseAsync(Completions::Done, &closed);
  EXPECT_EQ(closed.Calls(), 0);
  fifth.Open();
  ASSERT_TRUE(closed.WaitFor(1));
  EXPECT_EQ(closed.err, 0);
  EXPECT_FALSE(scanner.opened());
  // A second close completes at once.
  scanner.CloseAsync(Completions::Done, &closed);
  EXPECT_EQ(closed.Calls(), 2);
  EXPECT_EQ(done.Calls(), issued);
}

// The read that takes the fourth batch starts the fetch ahead, whose request is to be out before
// that read completes: the server then reads the next rows while the reader's are handed out.
TEST(AsyncScanner, TheFetchAheadIsOutBeforeTheReadThatStartsItCompletes) {
  ScanTable t({"k2"});
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("k" + std::to_string(100 + i));
  t.Load(keys, 4 << 10);
  const auto fifth = t.cluster().On(kScanProc).After(4).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  // The fetches begun, as each completion finds them.
  struct Seen {
    static void Done(void* arg, int err) {
      auto& self = *static_cast<Seen*>(arg);
      self.fetches.push_back(self.scanner->numScans());
      Completions::Done(&self.done, err);
    }
    Scanner* scanner;
    std::vector<int> fetches;
    Completions done;
  } seen{.scanner = &scanner};
  ScannedRow row;
  int issued = 0;
  while (scanner.numScans() < 5) {
    int count = 0;
    scanner.Next(1, &row, &count, nullptr, Seen::Done, &seen);
    ASSERT_TRUE(seen.done.WaitFor(++issued));
    ASSERT_EQ(seen.done.err, 0);
    ASSERT_EQ(count, 1);
  }
  // The fourth fetch's reader found the fifth begun, and the server has it, held, while the
  // reader has taken one row of the fourth batch.
  EXPECT_EQ(std::count(seen.fetches.begin(), seen.fetches.end(), 4), 0);
  EXPECT_EQ(seen.fetches.back(), 5);
  fifth.WaitFor(1);
  Completions closed;
  scanner.CloseAsync(Completions::Done, &closed);
  fifth.Open();
  ASSERT_TRUE(closed.WaitFor(1));
  EXPECT_EQ(closed.err, 0);
}

TEST(AsyncScanner, FetchesOnlyWhenAskedWhileBackgroundFetchIsOff) {
  ScanTable t({}, /*prefetchBytes=*/600, /*backgroundFetch=*/false);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(1000 + i));
  t.Load(keys);
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow rows[8];
  size_t read = 0;
  for (int i = 1;; ++i) {
    int count = 0;
    scanner.Next(8, rows, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(i));
    // Every request sent belongs to a fetch that this reader waited for.
    ASSERT_EQ(t.cluster().Count(kScanProc), static_cast<size_t>(scanner.numScans()));
    if (count == 0) break;
    read += static_cast<size_t>(count);
  }
  EXPECT_EQ(read, keys.size());
  EXPECT_GT(scanner.numScans(), 4);
  const int before = done.Calls();
  scanner.CloseAsync(Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(before + 1));
}

TEST(AsyncScanner, AnEndingErrorCompletesEveryLaterNextWithNoRows) {
  ScanTable t({});
  t.Load({"a", "b"});
  t.cluster().On(kScanProc).Once().Fail(EFBIG);
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow rows[4];
  for (int i = 1; i <= 2; ++i) {
    int count = -1;
    scanner.Next(4, rows, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(i));
    EXPECT_EQ(done.err, -EFBIG);
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(t.cluster().Count(kScanProc), 1u);
  scanner.CloseAsync(Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(3));
}

TEST(AsyncScanner, SkipsTheRowsBeforeTheRowToContinueFrom) {
  ScanTable t({});
  t.Load({"a", "b", "c", "cc", "d", "e"});
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow rows[8];
  int count = 0;
  scanner.Next(1, rows, &count, nullptr, Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].key(), "a");
  // "c" is returned, as the shorter key that "cb" begins with; the row is then forgotten.
  scanner.SetNextRowLocked("cb");
  scanner.Next(8, rows, &count, nullptr, Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(2));
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) got.emplace_back(rows[i].key());
  EXPECT_EQ(got, (std::vector<std::string>{"c", "cc", "d", "e"}));
  scanner.CloseAsync(Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(3));
}

// The row to continue from may lie past the reader's batch in the last one, already fetched
// when the scan has reached its end: the read finds it there rather than ending the scan.
TEST(AsyncScanner, FindsTheRowToContinueFromInTheLastBatchFetched) {
  ScanTable t({}, /*prefetchBytes=*/700);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(1000 + i));
  t.Load(keys);
  size_t requests = 0;
  {
    Scanner count;
    ASSERT_EQ(t.Init(count, "", ""), 0);
    const size_t before = t.cluster().Count(kScanProc);
    ScannedRow row;
    int got = 0;
    while (count.Next(1, &row, &got) == 0 && got > 0) {
    }
    requests = t.cluster().Count(kScanProc) - before;
    ASSERT_EQ(count.Close(), 0);
  }
  ASSERT_GT(requests, 5u);
  // The last request is held until the reader is in the batch before it.
  const auto last = t.cluster().On(kScanProc).After(requests - 1).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow row;
  int issued = 0;
  // The read that takes the batch before the last one starts the last fetch before it completes.
  while (static_cast<size_t>(scanner.numScans()) < requests) {
    int count = 0;
    scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(++issued));
    ASSERT_EQ(count, 1);
  }
  last.WaitFor(1);
  last.Open();
  for (int tries = 0; !scanner.scanFinished() && tries < 6000; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(scanner.scanFinished());
  scanner.SetNextRowLocked(keys.back());
  int count = 0;
  scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(++issued));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(row.key(), keys.back());
  scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(++issued));
  EXPECT_EQ(count, 0);
  Completions closed;
  scanner.CloseAsync(Completions::Done, &closed);
  ASSERT_TRUE(closed.WaitFor(1));
}

TEST(AsyncScanner, FlushesTheTablesPutsOnceBeforeItsFirstRequest) {
  ScanTable t({"m"});
  t.Load({"a", "z"});
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "blocking");
    std::atomic<int> flushes = 0;
    Scanner scanner;
    ASSERT_EQ(t.Init(scanner, "", "",
                     {.shouldFlush = true,
                      .flushPutBuffers =
                          [&] {
                            ++flushes;
                            return EIO;  // Traced, and the scan goes on.
                          }}),
              0);
    std::vector<std::string> got;
    ScannedRow rows[4];
    Completions done;
    for (int i = 1;; ++i) {
      int count = 0;
      if (async) {
        scanner.Next(4, rows, &count, nullptr, Completions::Done, &done);
        ASSERT_TRUE(done.WaitFor(i));
        ASSERT_EQ(done.err, 0);
      } else {
        ASSERT_EQ(scanner.Next(4, rows, &count), 0);
      }
      if (count == 0) break;
      for (int r = 0; r < count; ++r) got.emplace_back(rows[r].key());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(flushes, 1);
    EXPECT_FALSE(scanner.shouldFlush());
    if (async) {
      const int before = done.Calls();
      scanner.CloseAsync(Completions::Done, &done);
      EXPECT_TRUE(done.WaitFor(before + 1));
    } else {
      EXPECT_EQ(scanner.Close(), 0);
    }
  }
}

TEST(AsyncScanner, BacksOffOnTheTabletScheduleWhileTheKeyIsOutsideTheTablet) {
  ScanTable t({});
  t.Load({"a", "b"});
  ManualClock clock;
  clock.SkipSleeps();
  t.cluster().On(kScanProc).Times(3).Fail(ERANGE);
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow rows[4];
  int count = 0;
  scanner.Next(4, rows, &count, nullptr, Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(done.err, 0);
  EXPECT_EQ(count, 2);
  // The work queues' own short waits aside, to the millisecond of the timers.
  std::vector<std::chrono::milliseconds> sleeps;
  for (const std::chrono::microseconds sleep : clock.SkippedSleeps()) {
    if (sleep >= 50ms) sleeps.push_back(std::chrono::floor<std::chrono::milliseconds>(sleep));
  }
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 300ms}));
  scanner.CloseAsync(Completions::Done, &done);
  ASSERT_TRUE(done.WaitFor(2));
}

// Reads one batch from a work queue.
Async NextOnAQueue(Scanner* scanner, ScannedRow* rows, int* count) {
  co_await OnQueue(GetFsrvCpuQid(0));
  int err = 0;
  err = co_await scanner->NextAsync(4, rows, count);
  co_return err;
}

TEST(AsyncScanner, AFetchOnAWorkQueueFlushesOnTheExecutorOrEndsWithEagainWithoutOne) {
  ScanTable t({});
  t.Load({"a", "b"});
  {
    // The table's own buffers, which hold nothing: the flush needs no executor, which there is
    // none of yet.
    Scanner scanner;
    ASSERT_EQ(t.Init(scanner, "", "", {.shouldFlush = true}), 0);
    ScannedRow rows[4];
    int count = -1;
    EXPECT_EQ(NextOnAQueue(&scanner, rows, &count).Wait(), 0);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(scanner.shouldFlush());
    EXPECT_EQ(scanner.CloseAsync().Wait(), 0);
  }
  for (const bool executor : {false, true}) {
    SCOPED_TRACE(executor ? "executor" : "no executor");
    if (executor) {
      ASSERT_EQ(AsyncTaskExecutor::Init(2), 0);
    }
    std::atomic<int> flushes = 0;
    std::atomic<bool> onAQueue = false;
    Scanner scanner;
    ASSERT_EQ(t.Init(scanner, "", "",
                     {.shouldFlush = true,
                      .flushPutBuffers =
                          [&] {
                            ++flushes;
                            onAQueue = CurrentWorkQueue() != 0;
                            return 0;
                          }}),
              0);
    ScannedRow rows[4];
    int count = -1;
    EXPECT_EQ(NextOnAQueue(&scanner, rows, &count).Wait(), executor ? 0 : EAGAIN);
    EXPECT_EQ(count, executor ? 2 : 0);
    EXPECT_EQ(flushes, executor ? 1 : 0);
    EXPECT_FALSE(onAQueue);
    EXPECT_EQ(scanner.CloseAsync().Wait(), 0);
  }
}

std::vector<std::string> Keys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("k" + std::to_string(1000 + i));
  return keys;
}

// A reply whose block is a byte shorter than its message says.
void CutBlock(std::string& /*message*/, std::string& data) {
  if (!data.empty()) data.pop_back();
}

// Reads the whole scan asynchronously, `batch` rows at a time, each read asked for as soon as the
// last has completed; `*err` gets how it ended. Closes the scanner.
std::vector<std::string> ReadAll(Scanner& scanner, int batch, int* err) {
  Completions done;
  std::vector<ScannedRow> rows(static_cast<size_t>(batch));
  std::vector<std::string> got;
  int issued = 0;
  while (true) {
    int count = -1;
    scanner.Next(batch, rows.data(), &count, nullptr, Completions::Done, &done);
    EXPECT_TRUE(done.WaitFor(++issued));
    *err = done.err;
    if (done.err != 0 || count <= 0) break;
    for (int i = 0; i < count; ++i) got.emplace_back(rows[static_cast<size_t>(i)].key());
  }
  scanner.CloseAsync(Completions::Done, &done);
  EXPECT_TRUE(done.WaitFor(++issued));
  EXPECT_EQ(done.Calls(), issued);
  return got;
}

// Over tablets that end inside the scan: every request the node sees starts inside the tablet it
// is sent to, none is sent twice, and each reply sent ahead is taken.
TEST(AsyncScanner, RequestsStayInsideTheirTabletAndEveryReplySentAheadIsTaken) {
  ScanTable t({"k1120", "k1125", "k1250"}, /*prefetchBytes=*/700);
  const std::vector<std::string> keys = Keys(400);
  t.Load(keys);
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  int err = -1;
  EXPECT_EQ(ReadAll(scanner, 100, &err), keys);
  EXPECT_EQ(err, 0);
  EXPECT_GT(scanner.fetchesTakenAhead(), 3u);
  EXPECT_EQ(scanner.fetchesSentAhead(), scanner.fetchesTakenAhead());
  const std::vector<ScanRequest> requests = t.cluster().Requests<ScanRequest>(kScanProc);
  EXPECT_EQ(requests.size(), static_cast<size_t>(scanner.numScans()));
  std::vector<std::string> starts;
  for (const ScanRequest& request : requests) {
    bool inside = false;
    for (const minicluster::TabletRecord& tablet : t.cluster().Tablets(t.table)) {
      if (Fid(tablet.fid()) != Fid(request.tablet())) continue;
      inside = request.startkey() >= tablet.startkey() &&
               (tablet.endkey().empty() || request.startkey() < tablet.endkey());
    }
    EXPECT_TRUE(inside) << request.startkey();
    starts.push_back(request.startkey());
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
}

// The sixth request is the first sent ahead: from the fifth fetch, the first made ahead, as its
// reply is read. Whatever becomes of it, the rows are the table's, and a reply dropped is never
// taken.
TEST(AsyncScanner, WhatBecomesOfARequestSentAheadLeavesTheRowsAsTheTables) {
  struct Case {
    const char* name;
    std::function<void(minicluster::Rule&)> fault;
    bool taken;  // The sixth reply is taken.
  };
  const Case cases[] = {
      {"reply dropped", [](minicluster::Rule& rule) { rule.DropReply(); }, false},
      {"EAGAIN", [](minicluster::Rule& rule) { rule.Fail(EAGAIN); }, false},
      {"block cut short", [](minicluster::Rule& rule) { rule.EditBytes(CutBlock); }, false},
      {"reply late", [](minicluster::Rule& rule) { rule.Delay(300ms); }, true},
  };
  ScanTable t({}, /*prefetchBytes=*/700);
  const std::vector<std::string> keys = Keys(300);
  t.Load(keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.cluster().ClearRules();
    t.cluster().ClearCalls();
    minicluster::Rule rule = t.cluster().On(kScanProc).After(5).Once();
    c.fault(rule);
    Scanner scanner;
    ASSERT_EQ(t.Init(scanner, "", ""), 0);
    int err = -1;
    EXPECT_EQ(ReadAll(scanner, 100, &err), keys);
    EXPECT_EQ(err, 0);
    ASSERT_GT(scanner.fetchesSentAhead(), 0u);
    const uint32_t dropped = scanner.fetchesSentAhead() - scanner.fetchesTakenAhead();
    if (c.taken) {
      EXPECT_EQ(dropped, 0u);
    } else {
      EXPECT_GE(dropped, 1u);
    }
    // A dropped request's fetch sends its own: one more request for each.
    EXPECT_EQ(t.cluster().Count(kScanProc), static_cast<size_t>(scanner.numScans()) + dropped);
    EXPECT_EQ(scanner.bytesHeldAhead(), 0u);
  }
}

// The fifth reply's block fails its check after the sixth request went out from it: the scan
// ends with that error, and nothing of the sixth reply is handed out.
TEST(AsyncScanner, AFetchThatFailsAfterSendingAheadDropsWhatItSent) {
  ScanTable t({}, /*prefetchBytes=*/700);
  const std::vector<std::string> keys = Keys(300);
  t.Load(keys);
  t.cluster().On(kScanProc).After(4).Once().EditBytes(CutBlock);
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  int err = 0;
  const std::vector<std::string> got = ReadAll(scanner, 100, &err);
  EXPECT_EQ(err, EBADMSG);
  ASSERT_LT(got.size(), keys.size());
  EXPECT_EQ(got, std::vector<std::string>(keys.begin(), keys.begin() + got.size()));
  EXPECT_EQ(scanner.fetchesSentAhead(), 1u);
  EXPECT_EQ(scanner.fetchesTakenAhead(), 0u);
  EXPECT_EQ(t.cluster().Count(kScanProc), 6u);
}

// The tablet splits, the half that the request sent ahead falls in going to another container,
// while that request is held at the node: the rows still come once each and in order.
TEST(AsyncScanner, ASplitWhileARequestSentAheadIsOutLeavesTheRowsAsTheTables) {
  ScanTable t({}, /*prefetchBytes=*/700);
  const std::vector<std::string> keys = Keys(300);
  t.Load(keys);
  const auto sixth = t.cluster().On(kScanProc).After(5).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow row;
  int issued = 0;
  std::vector<std::string> got;
  while (scanner.numScans() < 5) {
    int count = 0;
    scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(++issued));
    ASSERT_EQ(done.err, 0);
    ASSERT_EQ(count, 1);
    got.emplace_back(row.key());
  }
  sixth.WaitFor(1);
  ASSERT_EQ(scanner.fetchesSentAhead(), 1u);
  const std::vector<ScanRequest> requests = t.cluster().Requests<ScanRequest>(kScanProc);
  ASSERT_EQ(requests.size(), 6u);
  const auto start = std::find(keys.begin(), keys.end(), requests[5].startkey());
  ASSERT_LT(start + 3, keys.end());
  const minicluster::TabletRecord moved =
      t.cluster().Split(requests[5].tablet(), *(start + 3), /*cid=*/0);
  ASSERT_NE(Fid(moved.fid()).cid, Fid(requests[5].tablet()).cid);
  sixth.Open();
  int err = -1;
  for (std::string& key : ReadAll(scanner, 100, &err)) got.push_back(std::move(key));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(scanner.bytesHeldAhead(), 0u);
}

// A close while a request sent ahead is at the node waits for its end, and takes nothing of it.
TEST(AsyncScanner, ACloseWaitsForARequestSentAhead) {
  ScanTable t({}, /*prefetchBytes=*/700);
  t.Load(Keys(300));
  const auto sixth = t.cluster().On(kScanProc).After(5).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  Completions done;
  ScannedRow row;
  int issued = 0;
  // One row at a time, until the read that takes the fourth batch has begun the fifth fetch; the
  // reader then stays in that batch, so no sixth fetch begins.
  while (scanner.numScans() < 5) {
    int count = 0;
    scanner.Next(1, &row, &count, nullptr, Completions::Done, &done);
    ASSERT_TRUE(done.WaitFor(++issued));
    ASSERT_EQ(done.err, 0);
    ASSERT_EQ(count, 1);
  }
  sixth.WaitFor(1);
  EXPECT_EQ(scanner.fetchesSentAhead(), 1u);
  Completions closed;
  scanner.CloseAsync(Completions::Done, &closed);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closed.Calls(), 0);
  sixth.Open();
  ASSERT_TRUE(closed.WaitFor(1));
  EXPECT_EQ(closed.err, 0);
  EXPECT_FALSE(scanner.opened());
  EXPECT_EQ(scanner.numScans(), 5);
  EXPECT_EQ(scanner.fetchesTakenAhead(), 0u);
  // The reply that came after the close is not kept for a fetch that will never take it.
  EXPECT_EQ(scanner.bytesHeldAhead(), 0u);
  EXPECT_EQ(done.Calls(), issued);
}

}  // namespace
}  // namespace vekt::fs

// Gets of one row and of several, sent as the request functions send them: what reaches the
// callback, for how long the results stay readable, and the one retry after a stale table.
#include "api/table/runtime/get_handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "dispatch/pool_settings.h"
#include "dispatch/thread_pool.h"
#include "rpc/rpc_errors.h"
#include "table/request/get.h"
#include "tests/api/table/runtime/rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::db {
namespace {

struct GetCall {
  int32_t err;
  std::vector<hb_result_t> results;  // One for a single-row get.
  std::thread::id thread;
};

// The callbacks record their call; a get whose extra says so is destroyed inside its callback.
struct Sink {
  Calls<GetCall> calls;
  bool destroyInCallback = false;
};

void GotRow(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
  auto* sink = static_cast<Sink*>(extra);
  if (sink->destroyInCallback) delete Behind<VektDBGetHandle>(get, CKind::kGet);
  sink->calls.Add({err, {result}, std::this_thread::get_id()});
}

void GotRows(int32_t err, hb_client_t, hb_multiget_t get, hb_result_t* results, void* extra) {
  auto* sink = static_cast<Sink*>(extra);
  VektDBGetHandle* const handle = Behind<VektDBGetHandle>(get, CKind::kMultiGet);
  const size_t rows = handle->vektMultiGets.size();
  if (sink->destroyInCallback) delete handle;
  sink->calls.Add({err,
                   results != nullptr ? std::vector<hb_result_t>(results, results + rows)
                                      : std::vector<hb_result_t>{},
                   std::this_thread::get_id()});
}

VektDBGetHandle* GetOf(const char* key) {
  auto* get = Published(new VektDBGetHandle(Bytes(key), strlen(key)), CKind::kGet);
  get->vektGet->setTable("/t", 2);
  return get;
}

VektDBGetHandle* MultiGetOf(const std::vector<const char*>& keys) {
  std::vector<const byte_t*> rks;
  std::vector<size_t> lens;
  for (const char* key : keys) {
    rks.push_back(Bytes(key));
    lens.push_back(strlen(key));
  }
  auto* get =
      Published(new VektDBGetHandle(rks.data(), lens.data(), static_cast<uint32_t>(keys.size())),
                CKind::kMultiGet);
  for (fs::VektCGet* row : get->vektMultiGets) row->setTable("/t", 2);
  return get;
}

using GetHandle = HandleRig;

// Results are read after the get that made them and the client are gone; a missing row is a
// null result with status 0, and the callback runs on a worker with the sender's user untouched.
TEST_F(GetHandle, ResultsOutliveTheirGetAndTheirClient) {
  Seed("a", "c", "va");
  Seed("b", "c", "vb");
  Sink sink{.destroyInCallback = true};
  const fs::CapturedUser before = fs::ThreadUser::Capture();
  GetOf("a")->send(client, GotRow, &sink);
  GetOf("missing")->send(client, GotRow, &sink);
  MultiGetOf({"a", "missing", "b"})->send(client, GotRows, &sink);
  EXPECT_EQ(fs::ThreadUser::Capture(), before);
  const std::vector<GetCall> calls = sink.calls.WaitFor(3);
  DestroyClient();
  // Each row keeps one hold on the table of its own, and the gets kept none.
  int64_t held = 0;
  for (const GetCall& call : calls)
    held += std::count_if(call.results.begin(), call.results.end(),
                          [](hb_result_t r) { return r != nullptr; });
  EXPECT_EQ(conn->EntryForTest("/t").first, held);

  std::vector<std::vector<std::string>> rows;
  for (const GetCall& call : calls) {
    EXPECT_EQ(call.err, 0);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    for (hb_result_t result : call.results) {
      // A row the table lacks comes as no result, or as one without cells.
      std::vector<std::string> cells =
          result != nullptr ? CellsAndDestroy(result) : std::vector<std::string>{};
      rows.push_back(cells.empty() ? std::vector<std::string>{"none"} : cells);
    }
  }
  using testing::ElementsAre;
  // The three sends may complete in any order.
  EXPECT_THAT(rows, testing::IsSupersetOf({ElementsAre("c=va"), ElementsAre("c=vb")}));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::vector<std::string>{"none"}), 2);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// A destroy asked for on another thread, as from a callback, while a get's send is still inside
// the client opening its table: the get that the send then puts on the wire is the client's to
// call back, and the destroy comes after it.
TEST_F(GetHandle, ADestroyHeldForASendWaitsForTheGetThatTheSendStarted) {
  Seed("k", "c", "v");
  const fs::MiniCluster::Gate opening =
      cluster.On(Table(fs::ColumnFamilyScanProc)).Once().HoldReply();
  const fs::MiniCluster::Gate reading = cluster.On(Table(fs::GetProc)).Once().Hold();
  Sink sink;
  VektDBGetHandle* get = GetOf("k");
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  std::future<void> sending =
      std::async(std::launch::async, [&] { get->send(destroying, GotRow, &sink); });
  opening.WaitFor(1);  // The send is inside, its table's open waiting for the schema.
  struct Ends {
    Sink& sink;
    std::promise<size_t> destroyed;  // With the gets called back by then.
  } ends{sink};
  destroying->enqueueDestroyCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        auto* self = static_cast<Ends*>(extra);
        self->destroyed.set_value(self->sink.calls.size());
      },
      &ends);
  std::future<size_t> destroyed = ends.destroyed.get_future();
  opening.Open();
  test::AwaitOrEnd(sending, std::chrono::seconds(20), "the send to return");
  reading.WaitFor(1);  // The get is at the server.
  EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
      << "the client was destroyed with its get on the wire";
  reading.Open();
  const GetCall call = sink.calls.WaitFor(1).front();
  EXPECT_EQ(call.err, 0);
  if (call.results.front() != nullptr) CellsAndDestroy(call.results.front());
  test::AwaitOrEnd(destroyed, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(destroyed.get(), 1u);
  delete get;
}

// Single-row gets waiting on the wire hold no worker: many times the pool's workers are at the
// server at once, and once it lets them go each is answered with its own row, once, on a worker.
TEST_F(GetHandle, GetsOnTheWireHoldNoWorker) {
  const int gets = 4 * static_cast<int>(std::max(fs::g_numThreadPoolThreads.load(), 10u));
  std::vector<std::string> keys;
  for (int i = 0; i < gets; ++i) keys.push_back("r" + std::to_string(1000 + i));  // In order.
  SeedRows(keys, "c");
  Sink sink{.destroyInCallback = true};
  // The first get finds the tablet for those after it.
  GetOf(keys.front().c_str())->send(client, GotRow, &sink);
  const GetCall first = sink.calls.WaitFor(1).front();
  ASSERT_EQ(first.err, 0);
  CellsAndDestroy(first.results.front());

  const fs::MiniCluster::Gate held = cluster.On(Table(fs::GetProc)).Hold();
  for (const std::string& key : keys) GetOf(key.c_str())->send(client, GotRow, &sink);
  held.WaitFor(keys.size());
  held.Open();
  const std::vector<GetCall> calls = sink.calls.WaitFor(keys.size() + 1);
  cluster.ClearRules();
  std::multiset<std::string> rows, expected;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].err, 0);
    EXPECT_NE(calls[i].thread, std::this_thread::get_id());
    for (const std::string& cell : CellsAndDestroy(calls[i].results.front())) rows.insert(cell);
  }
  for (const std::string& key : keys) expected.insert("c=v" + key);
  EXPECT_EQ(rows, expected);
}

// A multi-row get reads on the worker that takes it, and waits there for the server: work that
// the worker took in the same batch goes to other workers meanwhile rather than wait for the reply
// with it. Every worker of the pool is held while the get and the work behind it are queued, so
// that the first one let go takes both at once.
TEST_F(GetHandle, TheRestOfABatchRunsWhileAMultiGetWaitsForItsReply) {
  Seed("a", "c", "va");
  // Runs when a worker takes it; given `go`, holds that worker until let go.
  struct Work final : fs::ClientAsyncHandle {
    void doWork() override {
      if (go.valid()) {
        fs::VektThreadPool::LetOthersTakeTheRest();
        holding.set_value();
        go.wait();
      }
      done.set_value();  // Nothing of it is touched after.
    }
    std::shared_future<void> go;
    std::promise<void> holding;
    std::promise<void> done;
    std::shared_future<void> ran = done.get_future().share();
  } probe;
  Sink sink{.destroyInCallback = true};
  const fs::MiniCluster::Gate reading = cluster.On(Table(fs::GetProc)).Once().Hold();
  {
    std::promise<void> letGo;
    const std::shared_future<void> go = letGo.get_future().share();
    std::vector<std::unique_ptr<Work>> holds(fs::g_numThreadPoolThreads.load());
    for (auto& hold : holds) {
      hold = std::make_unique<Work>();
      hold->go = go;
      ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(hold.get(), false));
    }
    for (auto& hold : holds) hold->holding.get_future().wait();
    MultiGetOf({"a"})->send(client, GotRows, &sink);
    ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(&probe, false));
    letGo.set_value();
    for (auto& hold : holds) hold->ran.wait();
  }
  reading.WaitFor(1);
  EXPECT_EQ(probe.ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the work behind the get waits for the get's reply";
  reading.Open();
  probe.ran.wait();
  const GetCall call = sink.calls.WaitFor(1).front();
  EXPECT_EQ(call.err, 0);
  ASSERT_EQ(call.results.size(), 1u);
  EXPECT_THAT(CellsAndDestroy(call.results.front()), testing::ElementsAre("c=va"));
}

// The operation layer rides out a stale tablet on its own for a number of replies; a run that
// still ends stale is run once more against a fresh open, and only once in the handle's life.
TEST_F(GetHandle, AStaleTableIsReadOnceMoreAgainstAFreshOpen) {
  Seed("a", "c", "va");
  VektDBGetHandle* get = GetOf("a");
  Sink sink;
  const auto Send = [&](int stale) {
    cluster.ClearRules();
    cluster.ClearCalls();
    if (stale < 0) {
      cluster.On(Table(fs::GetProc)).Fail(ESTALE);
    } else {
      cluster.On(Table(fs::GetProc)).Times(stale).Fail(ESTALE);
    }
    VektDBGetHandle* fresh = GetOf("a");
    // Counted before the send: its callback may land before this thread runs again.
    const size_t before = sink.calls.size();
    fresh->send(client, GotRow, &sink);
    GetCall call = sink.calls.WaitFor(before + 1).back();
    delete fresh;
    return std::make_pair(call, cluster.Count(Table(fs::GetProc)));
  };
  // Stale for good: two runs, the second the retry, each as long as the layer goes on.
  const auto [always, calls] = Send(-1);
  EXPECT_EQ(always.err, ESTALE);
  EXPECT_EQ(always.results.front(), nullptr);
  ASSERT_EQ(calls % 2, 0u);
  const int perRun = static_cast<int>(calls / 2);
  ASSERT_GT(perRun, 0);

  // Stale for exactly one run: the retry reads the row.
  const auto [once, onceCalls] = Send(perRun);
  EXPECT_EQ(once.err, 0);
  ASSERT_NE(once.results.front(), nullptr);
  EXPECT_THAT(CellsAndDestroy(once.results.front()), testing::ElementsAre("c=va"));
  EXPECT_EQ(onceCalls, static_cast<size_t>(perRun) + 1);

  // A handle that used its retry has none left on a later send.
  for (const bool retryUsed : {false, true}) {
    cluster.ClearRules();
    cluster.ClearCalls();
    cluster.On(Table(fs::GetProc)).Times(perRun).Fail(ESTALE);
    const size_t before = sink.calls.size();
    get->send(client, GotRow, &sink);
    const GetCall call = sink.calls.WaitFor(before + 1).back();
    EXPECT_EQ(call.err, retryUsed ? ESTALE : 0) << retryUsed;
    if (call.results.front() != nullptr) {
      EXPECT_EQ(vdb_result_destroy(call.results.front()), 0);
    }
  }
  cluster.ClearRules();
  delete get;
}

// A get answered "stale table", its table replaced at its path, whose retry opens the path while
// an open of it that began before, and found the old table through the path's cached lookup, is
// still under way: that open ends naming the old table, and the retry opens the path once more
// rather than read the old table, answered stale again with no retry left. The row comes from the
// table at the path, and a later get needs no further open.
TEST_F(GetHandle, ARetryServedByAnOpenBegunBeforeTheTableWasGoneOpensThePathAgain) {
  Sink sink{.destroyInCallback = true};
  GetOf("k")->send(client, GotRow, &sink);
  const GetCall opened = sink.calls.WaitFor(1).front();
  ASSERT_EQ(opened.err, 0);  // The table open, its schema loaded.
  // A row the table lacks may come as a result without cells.
  if (opened.results.front() != nullptr) {
    EXPECT_EQ(vdb_result_destroy(opened.results.front()), 0);
  }
  // The get holds the old table while its read waits at the server.
  const fs::MiniCluster::Gate reading = cluster.On(Table(fs::GetProc)).Once().Hold();
  GetOf("k")->send(client, GotRow, &sink);
  reading.WaitFor(1);
  struct ReadAtEnd {
    const fs::MiniCluster::Gate& reading;
    ~ReadAtEnd() { reading.Open(); }
  } readAtEnd{reading};
  EarlyOpen early(cluster, *conn);  // Resolved to the old table, its schema's reply held.
  cluster.Remove("/t");
  tablets = cluster.CreateTable("/t", {.families = {{1, "f"}, {2, "g"}}});
  Seed("k", "c", "new");
  const int64_t beforeRetry = conn->EntryForTest("/t").first;
  reading.Open();  // Read from the removed table: stale.
  // The retry has found the table gone and waits for the early open, holding its entry too.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (conn->EntryForTest("/t").first <= beforeRetry &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_GT(conn->EntryForTest("/t").first, beforeRetry)
      << "the retry never waited for the early open";
  EXPECT_EQ(early.Finish(), 0);
  const GetCall retried = sink.calls.WaitFor(2).back();
  EXPECT_EQ(retried.err, 0);
  ASSERT_NE(retried.results.front(), nullptr);
  EXPECT_THAT(CellsAndDestroy(retried.results.front()), testing::ElementsAre("c=new"));

  const size_t opens = cluster.Count(Table(fs::ColumnFamilyScanProc));
  GetOf("k")->send(client, GotRow, &sink);
  const GetCall later = sink.calls.WaitFor(3).back();
  EXPECT_EQ(later.err, 0);
  ASSERT_NE(later.results.front(), nullptr);
  EXPECT_THAT(CellsAndDestroy(later.results.front()), testing::ElementsAre("c=new"));
  EXPECT_EQ(cluster.Count(Table(fs::ColumnFamilyScanProc)), opens) << "the path was opened again";
  EXPECT_EQ(sink.calls.size(), 3u);
  cluster.ClearRules();
}

// A row whose families cannot be named leaves its slot empty without failing the others; sent
// again, the get never hands out what that row left behind.
TEST_F(GetHandle, ARowThatCannotBeNamedIsLeftOutAndNeverReturnedLater) {
  Seed("a", "c", "va");
  Seed("b", "d", "vb", 2);
  // The client learns of no family 2, though the rows carry its cells.
  cluster.On(Table(fs::ColumnFamilyScanProc))
      .EditReply<fs::ColumnFamilyScanResponse>([](fs::ColumnFamilyScanResponse& reply) {
        auto* families = reply.mutable_cfattrlist();
        for (int i = families->size() - 1; i >= 0; --i) {
          if (families->Get(i).schfamily().id() == 2) families->DeleteSubrange(i, 1);
        }
      });
  char second[] = "b";
  const byte_t* rks[] = {Bytes("a"), reinterpret_cast<const byte_t*>(second)};
  const size_t lens[] = {1, 1};
  VektDBGetHandle get(rks, lens, 2);
  ASSERT_TRUE(get.Publish(CKind::kMultiGet));
  for (fs::VektCGet* row : get.vektMultiGets) row->setTable("/t", 2);
  Sink sink;
  get.send(client, GotRows, &sink);
  GetCall call = sink.calls.WaitFor(1).back();
  EXPECT_EQ(call.err, 0);
  ASSERT_EQ(call.results.size(), 2u);
  ASSERT_NE(call.results[0], nullptr);
  EXPECT_THAT(CellsAndDestroy(call.results[0]), testing::ElementsAre("c=va"));
  EXPECT_EQ(call.results[1], nullptr);

  // The schema moves on, and its listing names family 2 from now on: read alone, row "b" comes
  // whole, and the client has learnt the newer version.
  cluster.ClearRules();
  cluster.EditTable(tablets.front().table(),
                    [](auto& table) { table.set_schemaversion(table.schemaversion() + 1); });
  VektDBGetHandle* alone = GetOf("b");
  Sink aloneSink{.destroyInCallback = true};
  alone->send(client, GotRow, &aloneSink);
  const GetCall b = aloneSink.calls.WaitFor(1).back();
  ASSERT_EQ(b.err, 0);
  ASSERT_NE(b.results.front(), nullptr);
  EXPECT_THAT(CellsAndDestroy(b.results.front()), testing::ElementsAre("d=vb"));

  // Sent again for another second row, the get reads both afresh: no result of the first read,
  // nor the object that held it, comes back.
  second[0] = 'z';  // A row the table does not have.
  get.send(client, GotRows, &sink);
  call = sink.calls.WaitFor(2).back();
  EXPECT_EQ(call.err, 0);
  ASSERT_EQ(call.results.size(), 2u);
  ASSERT_NE(call.results[0], nullptr);
  for (hb_result_t result : call.results) {
    if (result == nullptr) continue;
    uint64_t version = 0;
    EXPECT_EQ(vdb_result_get_schemavn(result, &version), 0);
    EXPECT_EQ(version, cluster.Table(tablets.front().table()).schemaversion());
  }
  if (call.results[1] != nullptr) {
    EXPECT_THAT(CellsAndDestroy(call.results[1]), testing::IsEmpty());
  }
  EXPECT_THAT(CellsAndDestroy(call.results[0]), testing::ElementsAre("c=va"));
}

// A first try that meets a cut connection goes on as the call's first try: the reply policy has
// the get sent again once, and the row comes back once, on a worker.
TEST_F(GetHandle, AFirstTryOnACutConnectionIsSentAgainOnce) {
  Seed("a", "c", "va");
  Sink sink{.destroyInCallback = true};
  // The first get finds the tablet and its server, so the next one's first try goes from here.
  GetOf("a")->send(client, GotRow, &sink);
  const GetCall warm = sink.calls.WaitFor(1).front();
  ASSERT_EQ(warm.err, 0);
  CellsAndDestroy(warm.results.front());

  cluster.ClearCalls();
  cluster.On(Table(fs::GetProc)).Once().Cut();
  GetOf("a")->send(client, GotRow, &sink);
  const GetCall call = sink.calls.WaitFor(2).back();
  cluster.ClearRules();
  EXPECT_EQ(call.err, 0);
  EXPECT_NE(call.thread, std::this_thread::get_id());
  ASSERT_NE(call.results.front(), nullptr);
  EXPECT_THAT(CellsAndDestroy(call.results.front()), testing::ElementsAre("c=va"));
  EXPECT_EQ(cluster.Count(Table(fs::GetProc)), 2u);
  EXPECT_EQ(sink.calls.size(), 2u);
}

// Senders that race to send one get, as a caller that breaks the rule of one send at a time
// would, each get exactly one callback: a read, or a refusal while another send is in flight. No
// two sends prepare or run the handle at once, and every hold on the table comes back.
TEST_F(GetHandle, RacingSendsOfOneGetEachCallBackOnceAndLeaveNoHold) {
  Seed("a", "c", "va");
  VektDBGetHandle* get = GetOf("a");
  struct Counts {
    std::atomic<int> read = 0;
    std::atomic<int> refused = 0;
    std::atomic<int> other = 0;
  } counts;
  const hb_get_cb counted = [](int32_t err, hb_client_t, hb_get_t, hb_result_t result,
                               void* extra) {
    auto& c = *static_cast<Counts*>(extra);
    if (result != nullptr) {
      if (CellsAndDestroy(result) != std::vector<std::string>{"c=va"}) ++c.other;
    }
    (err == 0 ? c.read : err == EINVAL ? c.refused : c.other)++;
  };
  cluster.ClearCalls();
  constexpr int kThreads = 4;
  constexpr int kSends = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) get->send(client, counted, &counts);
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(test::Eventually([&] { return counts.read + counts.refused == kThreads * kSends; }));
  ASSERT_TRUE(test::Eventually([&] { return !get->inFlight(); }));
  EXPECT_EQ(counts.other, 0);
  EXPECT_GT(counts.read, 0);
  EXPECT_EQ(cluster.Count(Table(fs::GetProc)), static_cast<size_t>(counts.read.load()));
  delete get;
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// The messages name a table that was never set "(nil)".
TEST_F(GetHandle, SendsThatCannotBeQueuedCallBackOnTheSendersThread) {
  fs::TraceCapture capture;
  Sink sink;
  VektDBGetHandle* missing = GetOf("a");
  missing->vektGet->setTable("/none", 5);
  missing->send(client, GotRow, &sink);
  VektDBGetHandle* unmapped = GetOf("a");
  unmapped->vektGet->setTable("nomap", 5);
  unmapped->send(client, GotRow, &sink);
  VektDBGetHandle* empty = MultiGetOf({});
  empty->send(client, GotRows, &sink);
  VektDBGetHandle* noClient = GetOf("a");
  noClient->send(nullptr, GotRow, &sink);
  auto* untabled = Published(new VektDBGetHandle(Bytes("a"), 1), CKind::kGet);
  untabled->send(client, GotRow, &sink);
  VektDBGetHandle* untabledRows = MultiGetOf({"a", "b"});
  for (fs::VektCGet* row : untabledRows->vektMultiGets) row->setTable(nullptr, 0);
  untabledRows->send(client, GotRows, &sink);
  ASSERT_EQ(sink.calls.size(), 6u);
  const std::vector<GetCall> calls = sink.calls.WaitFor(6);
  const int expected[] = {ENOENT, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(calls[i].err, expected[i]) << i;
    EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
  }
  const std::string text = capture.Take();
  size_t unset = 0;
  for (size_t at = text.find("Table (nil) could not be interpretted as Vekt Table");
       at != std::string::npos;
       at = text.find("Table (nil) could not be interpretted as Vekt Table", at + 1)) {
    ++unset;
  }
  EXPECT_EQ(unset, 2u) << text;
  EXPECT_THAT(text, testing::HasSubstr("Table nomap could not be interpretted as Vekt Table"));
  for (VektDBGetHandle* get : {missing, unmapped, empty, noClient, untabled, untabledRows}) {
    EXPECT_EQ(get->vdbInode, nullptr);
    EXPECT_FALSE(get->inFlight());
    delete get;
  }
}

// A row carries the schema version it was read with. A reply that finds the client's schema old has
// the schema loaded again, but the row it brings was read with the old version, however the get
// went: a single row from this thread, or rows read by a worker.
TEST_F(GetHandle, ARowAnsweredWithANewerSchemaCarriesTheVersionItWasReadWith) {
  Seed("a", "c", "va");
  Sink sink{.destroyInCallback = true};
  // The table open and its tablet found, so that the next single row goes from this thread.
  GetOf("a")->send(client, GotRow, &sink);
  const GetCall warm = sink.calls.WaitFor(1).back();
  ASSERT_EQ(warm.err, 0);
  ASSERT_NE(warm.results.front(), nullptr);
  uint64_t readWith = 0;
  ASSERT_EQ(vdb_result_get_schemavn(warm.results.front(), &readWith), 0);
  EXPECT_EQ(vdb_result_destroy(warm.results.front()), 0);

  const struct {
    const char* form;
    bool single;
  } kCases[] = {{"single row", true}, {"several rows", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.form);
    cluster.EditTable(tablets.front().table(),
                      [](auto& table) { table.set_schemaversion(table.schemaversion() + 1); });
    const uint64_t newer = cluster.Table(tablets.front().table()).schemaversion();
    const size_t before = sink.calls.size();
    if (c.single) {
      GetOf("a")->send(client, GotRow, &sink);
    } else {
      MultiGetOf({"a"})->send(client, GotRows, &sink);
    }
    const GetCall call = sink.calls.WaitFor(before + 1).back();
    ASSERT_EQ(call.err, 0);
    ASSERT_EQ(call.results.size(), 1u);
    ASSERT_NE(call.results.front(), nullptr);
    uint64_t version = 0;
    EXPECT_EQ(vdb_result_get_schemavn(call.results.front(), &version), 0);
    EXPECT_EQ(version, readWith);
    EXPECT_THAT(CellsAndDestroy(call.results.front()), testing::ElementsAre("c=va"));
    // Read again, the row comes with the version that the client has learnt.
    GetOf("a")->send(client, GotRow, &sink);
    const GetCall again = sink.calls.WaitFor(before + 2).back();
    ASSERT_EQ(again.err, 0);
    ASSERT_NE(again.results.front(), nullptr);
    EXPECT_EQ(vdb_result_get_schemavn(again.results.front(), &version), 0);
    EXPECT_EQ(version, newer);
    EXPECT_EQ(vdb_result_destroy(again.results.front()), 0);
    readWith = newer;
  }
}

// Replies that the blocking get's rules ride out fail no get, however it is sent: a table that
// refuses plain text has its attributes read again, and a peer that has no key for the ticket yet
// is asked again a second later. The row comes back from a single row sent from this thread as
// from rows read on a worker.
TEST_F(GetHandle, RefusalsThatTheReadRidesOutFailNoFormOfGet) {
  Seed("a", "c", "va");
  Sink sink{.destroyInCallback = true};
  // The tablet found, so that a single row goes from this thread.
  GetOf("a")->send(client, GotRow, &sink);
  const GetCall warm = sink.calls.WaitFor(1).back();
  ASSERT_EQ(warm.err, 0);
  ASSERT_NE(warm.results.front(), nullptr);
  EXPECT_EQ(vdb_result_destroy(warm.results.front()), 0);

  fs::ManualClock clock;
  const struct {
    const char* refusal;
    int status;
  } kRefusals[] = {{"plain text refused", EILSEQ},
                   {"no key for the ticket yet", fs::kErrAuthnRetry}};
  for (const auto& r : kRefusals) {
    for (const bool single : {true, false}) {
      SCOPED_TRACE(std::string(r.refusal) + (single ? ", single row" : ", several rows"));
      cluster.ClearRules();
      cluster.On(Table(fs::GetProc)).Once().Fail(r.status);
      const size_t before = sink.calls.size();
      if (single) {
        GetOf("a")->send(client, GotRow, &sink);
      } else {
        MultiGetOf({"a"})->send(client, GotRows, &sink);
      }
      ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100),
                                     [&] { return sink.calls.size() > before; }));
      const GetCall call = sink.calls.WaitFor(before + 1).back();
      EXPECT_EQ(call.err, 0);
      ASSERT_EQ(call.results.size(), 1u);
      EXPECT_NE(call.results.front(), nullptr);
      if (call.results.front() != nullptr) {
        EXPECT_THAT(CellsAndDestroy(call.results.front()), testing::ElementsAre("c=va"));
      }
    }
  }
  cluster.ClearRules();
}

// A row keeps its family names after the schema that named them is replaced and freed: the
// rows of a single and of a multi-row get, read after a newer schema was loaded.
TEST_F(GetHandle, RowsKeepTheirFamilyNamesPastANewerSchema) {
  Seed("a", "c", "va");
  Seed("b", "d", "vb", 2);
  Sink sink;
  VektDBGetHandle* single = GetOf("a");
  single->send(client, GotRow, &sink);
  VektDBGetHandle* several = MultiGetOf({"a", "b"});
  several->send(client, GotRows, &sink);
  const std::vector<GetCall> calls = sink.calls.WaitFor(2);
  delete single;
  delete several;

  // A newer schema version on the next reply has the client load the listing again.
  cluster.EditTable(tablets.front().table(),
                    [](auto& table) { table.set_schemaversion(table.schemaversion() + 1); });
  Sink later{.destroyInCallback = true};
  GetOf("b")->send(client, GotRow, &later);
  const GetCall fresh = later.calls.WaitFor(1).back();
  ASSERT_EQ(fresh.err, 0);
  ASSERT_NE(fresh.results.front(), nullptr);
  EXPECT_EQ(vdb_result_destroy(fresh.results.front()), 0);

  std::vector<std::string> families;
  for (const GetCall& call : calls) {
    ASSERT_EQ(call.err, 0);
    for (hb_result_t result : call.results) {
      ASSERT_NE(result, nullptr);
      const hb_cell_t* cell = nullptr;
      ASSERT_EQ(vdb_result_get_cell_at(result, 0, &cell), 0);
      families.emplace_back(reinterpret_cast<const char*>(cell->family), cell->family_len);
      EXPECT_EQ(vdb_result_destroy(result), 0);
    }
  }
  EXPECT_THAT(families, testing::UnorderedElementsAre("f", "f", "g"));
}

}  // namespace
}  // namespace vekt::db

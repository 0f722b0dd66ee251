// A queued buffer's flush while its request is on the wire: it holds no flusher, and whatever the
// reply says, every row is completed once, rows of one key are stored in the order put, and the
// client's close waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file/writeback/write_queue.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

// Waits up to `seconds` for `done`.
template <typename Done>
bool Within(double seconds, Done done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One buffer of `keys`, each row with a callback, taken for flushing without waiting.
void FlushBuffer(TablePuts& puts, const std::vector<std::string>& keys, const std::string& value,
                 Completions* done) {
  std::vector<DbClntPutBuffer*> pbufs;
  for (const std::string& key : keys) {
    auto* put = new TestPut(key, value, TYPE_PUT_ROW_ASYNC, done);
    ASSERT_EQ(puts.PutRow(put, put->size(), false, nullptr, &pbufs, true), 0);
  }
  ASSERT_EQ(pbufs.size(), 1u);
  ASSERT_EQ(puts.FlushSpecificPutBuffers(&pbufs, nullptr, false), 0);
}

// More buffers than there are flushers are on the wire at once, and a flusher still runs other
// work queued meanwhile.
TEST(FlushesInFlight, AHeldReplyHoldsNoFlusher) {
  PutRig rig;
  constexpr int kBuffers = 24;  // The rig starts 8 flushers.
  // A put goes out without waiting to a server already known for the tablet's container.
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Hold();
  Completions done;
  for (int i = 0; i < kBuffers; ++i) {
    FlushBuffer(*rig.puts, {"k" + std::to_string(i)}, "v", &done);
  }
  EXPECT_TRUE(Within(20, [&] { return held.arrived() == kBuffers; }))
      << held.arrived() << " of " << kBuffers << " puts reached the server";
  std::atomic<bool> ran = false;
  AsyncReqBuffer* work = g_WriteQueue().ScheduleAsyncRequest(
      [](JNIEnv_*, void* arg, int) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &ran);
  EXPECT_TRUE(Within(20, [&] { return ran.load(); })) << "no flusher free for queued work";
  EXPECT_EQ(done.calls, 0);
  held.Open();
  work->WaitOnCompletion();
  work->Free(nullptr);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(done.calls, kBuffers);
  EXPECT_EQ(done.lastStatus, 0);
  for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), "v");
}

// More buffers than there are flushers hold one key, behind a first whose reply is held: they wait
// for it parked, not on flushers, which run other work meanwhile and are there to take its answer.
TEST(FlushesInFlight, BuffersBehindAnUnansweredOneOfTheirKeyWaitOffTheFlushers) {
  PutRig rig;
  constexpr int kBuffers = 12;  // The rig starts 8 flushers.
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  Completions done;
  FlushBuffer(*rig.puts, {"k"}, "0", &done);
  held.WaitFor(1);
  for (int i = 1; i < kBuffers; ++i) FlushBuffer(*rig.puts, {"k"}, std::to_string(i), &done);
  EXPECT_TRUE(Within(20, [&] { return rig.puts->numOrderWaiters() == kBuffers - 1; }))
      << rig.puts->numOrderWaiters() << " of " << kBuffers - 1 << " wait";
  std::atomic<bool> ran = false;
  AsyncReqBuffer* work = g_WriteQueue().ScheduleAsyncRequest(
      [](JNIEnv_*, void* arg, int) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &ran);
  EXPECT_TRUE(Within(20, [&] { return ran.load(); })) << "no flusher free for queued work";
  held.Open();
  work->WaitOnCompletion();
  work->Free(nullptr);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(done.calls, kBuffers);
  EXPECT_EQ(done.lastStatus, 0);
  EXPECT_EQ(rig.Stored("k"), std::to_string(kBuffers - 1));
  EXPECT_EQ(rig.cluster().Count(PutProc), static_cast<size_t>(kBuffers) + 1);
}

// A server that answers nothing holds back the writer: its unanswered requests are capped, the
// flushers then wait for theirs, and the queue fills behind them until the writer must wait for
// it, rather than every buffer going out unanswered. Once the server answers, all are stored.
TEST(FlushesInFlight, AServerThatAnswersNothingHoldsTheWriterBack) {
  PutRig rig;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  // A buffer a row: each put sends the one before.
  const uint64_t target = g_settings.targetPutBufferSize;
  g_settings.targetPutBufferSize = 1;
  struct Restore {
    uint64_t target;
    ~Restore() { g_settings.targetPutBufferSize = target; }
  } restore{target};
  MiniCluster::Gate held = rig.cluster().On(PutProc).Hold();
  constexpr int kRows = 3 * static_cast<int>(WriteQueue::MaxQueued);
  std::atomic<int> put = 0;
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(rig.Put(new TestPut("k" + std::to_string(i), "v")), 0);
      ++put;
    }
  });
  struct OpenAtEnd {  // Before the writer is joined, should an assertion end the test first.
    MiniCluster::Gate& held;
    std::thread& writer;
    ~OpenAtEnd() {
      held.Open();
      if (writer.joinable()) writer.join();
    }
  } openAtEnd{held, writer};
  // Held back: it stops, well short of its rows, with the queue full.
  int seen = -1;
  EXPECT_TRUE(Within(30,
                     [&] {
                       const int now = put.load();
                       const bool still = now == seen;
                       seen = now;
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                       return still && g_WriteQueue().IsFull();
                     }))
      << put << " rows put";
  EXPECT_LT(put, kRows);
  EXPECT_LE(held.arrived(), WriteQueue::kMostUnanswered + 8) << "more requests unanswered";
  held.Open();
  writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(put, kRows);
  for (int i : {0, kRows / 2, kRows - 1}) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), "v");
}

// The first buffer's reply asks for a resend, or fails; a second buffer that shares a key with it,
// flushed meanwhile, waits for its answer off the flushers and then goes.
TEST(FlushesInFlight, EveryRowIsCompletedOnceAndAKeyKeepsItsLaterValue) {
  const auto statuses = [](int status) {
    return [status](PutResponse& reply) {
      const int rows = reply.row_status_size();
      reply.clear_row_status();
      for (int r = 0; r < rows; ++r) reply.add_row_status(status);
    };
  };
  const struct {
    const char* name;
    std::function<void(MiniCluster&)> rule;
    int firstStatus;
    const char* storedFirst;  // The stand-in stores the rows before a reply is edited.
  } kCases[] = {
      {"rows to try again",
       [&](MiniCluster& c) { c.On(PutProc).Once().EditReply<PutResponse>(statuses(EAGAIN)); }, 0,
       "1"},
      {"rows out of range",
       [&](MiniCluster& c) { c.On(PutProc).Once().EditReply<PutResponse>(statuses(ERANGE)); }, 0,
       "1"},
      {"an invalid row",
       [&](MiniCluster& c) { c.On(PutProc).Once().EditReply<PutResponse>(statuses(EINVAL)); },
       EINVAL, "1"},
      {"a refused put", [](MiniCluster& c) { c.On(PutProc).Once().Fail(EACCES); }, EACCES,
       "(none)"},
  };
  PutRig rig;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.name;
    c.rule(rig.cluster());
    Completions first;
    Completions second;
    FlushBuffer(*rig.puts, {prefix + "a", prefix + "b", prefix + "c"}, "1", &first);
    FlushBuffer(*rig.puts, {prefix + "b"}, "2", &second);
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    EXPECT_EQ(first.calls, 3);
    EXPECT_EQ(first.lastStatus, c.firstStatus);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.lastStatus, 0);
    EXPECT_EQ(rig.Stored(prefix + "a"), c.storedFirst);
    EXPECT_EQ(rig.Stored(prefix + "b"), "2");
    EXPECT_EQ(rig.puts->numOrderWaiters(), 0);
  }
}

TEST(FlushesInFlight, TheClientsCloseWaitsForThem) {
  PutRig rig;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Hold();
  Completions done;
  for (const char* key : {"a", "b", "c"}) FlushBuffer(*rig.puts, {key}, "v", &done);
  held.WaitFor(3);
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    rig.clientPuts.reset();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closed) << "closed with puts on the wire";
  EXPECT_EQ(done.calls, 0);
  held.Open();
  closer.join();
  EXPECT_EQ(done.calls, 3);
  EXPECT_EQ(done.lastStatus, 0);
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(rig.Stored(key), "v");
}

// A row's callback that flushes its table, on the only flusher, while an earlier buffer's reply
// is still to come: the callback's flush takes that answer itself rather than wait for a flusher.
TablePuts* g_flushingPuts = nullptr;

class FlushingPut : public TestPut {
 public:
  using TestPut::TestPut;
  void callBack(int status) override {
    TestPut::callBack(status);
    flushed.store(g_flushingPuts->FlushPutBuffers(/*takeRecord=*/false) == 0 ? 1 : -1);
  }
  static inline std::atomic<int> flushed = 0;
};

TEST(FlushesInFlight, ACallbackThatFlushesOnTheOnlyFlusherTakesTheAnswersItWaitsFor) {
  // Before the rig, which would start eight.
  ASSERT_EQ(g_WriteQueue().Init(1), 0);
  PutRig rig;
  g_flushingPuts = rig.puts;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  Completions doneB;
  Completions doneA;
  FlushBuffer(*rig.puts, {"b"}, "v", &doneB);
  ASSERT_TRUE(Within(20, [&] { return held.arrived() == 1; }));
  {
    std::vector<DbClntPutBuffer*> pbufs;
    auto* put = new FlushingPut("a", "v", TYPE_PUT_ROW_ASYNC, &doneA);
    ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, &pbufs, true), 0);
    ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, nullptr, false), 0);
  }
  // A is answered and its callback waits for B, whose reply comes only now.
  ASSERT_TRUE(Within(20, [&] { return doneA.calls == 1; }));
  held.Open();
  EXPECT_TRUE(Within(20, [&] { return FlushingPut::flushed != 0; }))
      << "the callback's flush never returned";
  EXPECT_EQ(FlushingPut::flushed, 1);
  EXPECT_EQ(doneB.calls, 1);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig.Stored("a"), "v");
  EXPECT_EQ(rig.Stored("b"), "v");
}

// A row whose callback flushes its table, noting how many such callbacks are on its thread's
// stack and how many of their flushes have returned.
class NestingPut : public TestPut {
 public:
  NestingPut(std::string key, Completions* done)
      : TestPut(std::move(key), "v", TYPE_PUT_ROW_ASYNC, done) {}
  void callBack(int status) override {
    thread_local int depth = 0;
    ++depth;
    deepest.store(std::max(deepest.load(), depth));
    TestPut::callBack(status);
    (void)g_flushingPuts->FlushPutBuffers(/*takeRecord=*/false);
    --depth;
    ++returned;
  }
  static inline std::atomic<int> deepest = 0;
  static inline std::atomic<int> returned = 0;
};

// On the only flusher, callbacks that flush run the answers of queued buffers while they wait for
// a reply still to come, and those buffers' callbacks flush in turn: the stack of such waits stops
// growing at its cap, and the innermost, which then only waits, still has the answers it waits
// for taken up, so that every flush returns once the reply comes.
TEST(FlushesInFlight, CallbacksThatFlushNestOnAFlusherOnlySoDeepAndAllReturn) {
  ASSERT_EQ(g_WriteQueue().Init(1), 0);  // Before the rig, which would start eight.
  PutRig rig;
  g_flushingPuts = rig.puts;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  // The reply that every callback's flush waits for, to a row sent on a thread of its own.
  Completions doneHeld;
  std::thread sender([&] {
    std::vector<DbClntPutBuffer*> pbufs;
    auto* put = new TestPut("held", "v", TYPE_PUT_ROW_ASYNC, &doneHeld);
    ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, &pbufs, true), 0);
    ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, nullptr, false, /*sendHere=*/true), 0);
  });
  struct OpenAtEnd {
    MiniCluster::Gate& held;
    std::thread& sender;
    ~OpenAtEnd() {
      held.Open();
      if (sender.joinable()) sender.join();
    }
  } openAtEnd{held, sender};
  held.WaitFor(1);
  constexpr int kMostNested = 16;  // As the flushes' waits allow.
  constexpr int kBuffers = kMostNested + 4;
  Completions done;
  for (int i = 0; i < kBuffers; ++i) {
    std::vector<DbClntPutBuffer*> pbufs;
    auto* put = new NestingPut("b" + std::to_string(100 + i), &done);
    ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, &pbufs, true), 0);
    ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, nullptr, false), 0);
  }
  EXPECT_TRUE(Within(20, [&] { return NestingPut::deepest == kMostNested + 1; }))
      << NestingPut::deepest << " callbacks deep";
  held.Open();
  sender.join();
  EXPECT_TRUE(Within(20, [&] { return NestingPut::returned == kBuffers; }))
      << NestingPut::returned << " of " << kBuffers << " flushes returned";
  EXPECT_EQ(NestingPut::deepest, kMostNested + 1);
  EXPECT_EQ(done.calls, kBuffers);
  EXPECT_EQ(doneHeld.calls, 1);
}

// The callbacks of rows, in the order they ran.
struct CallOrder {
  std::mutex mtx;
  std::vector<std::string> calls;
  void Note(const std::string& what) {
    const std::lock_guard lock(mtx);
    calls.push_back(what);
  }
};

// A row that notes its call, and then flushes its table as a user's callback may.
class NotingFlushingPut : public FlushingPut {
 public:
  NotingFlushingPut(std::string key, std::string value, Completions* done, CallOrder* order)
      : FlushingPut(key, value, TYPE_PUT_ROW_ASYNC, done), order_(order), value_(value) {}
  void callBack(int status) override {
    order_->Note(key() + "=" + value_ + ":" + std::to_string(status));
    FlushingPut::callBack(status);
  }

 private:
  CallOrder* const order_;
  const std::string value_;
};

// A buffer answered "stale table" counts as answered only once its rows' callbacks return, and
// a later buffer of its key waits for that, parked. A callback of the first that flushes the
// table must not wait for the later one: each waits for the other otherwise. Every row is called
// back once, the first buffer's before the later one's, whose row of the key goes again behind
// the first's.
TEST(FlushesInFlight, ACallbackThatFlushesAfterAStaleAnswerWaitsForNoBufferBehindIt) {
  PutRig rig;
  g_flushingPuts = rig.puts;
  FlushingPut::flushed = 0;
  ASSERT_EQ(rig.Put(new TestPut("first", "v")), 0);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  std::promise<void> arrived;
  std::promise<void> answer;
  const std::shared_future<void> answerNow = answer.get_future().share();
  std::atomic<int> answered = 0;
  // The first buffer's request, and the one more try that a stale tablet gets on the wire.
  rig.cluster().On(PutProc).Times(2).Answer<PutRequest, PutResponse>(
      [&](const PutRequest&, PutResponse& reply) {
        if (answered++ == 0) arrived.set_value();
        answerNow.wait();
        reply.set_status(ESTALE);
      });
  struct AnswerAtEnd {  // Before the rig ends, should an assertion end the test first.
    std::promise<void>& answer;
    bool given = false;
    ~AnswerAtEnd() {
      if (!given) answer.set_value();
    }
  } answerAtEnd{answer};
  CallOrder order;
  Completions doneA;
  Completions doneB;
  std::vector<DbClntPutBuffer*> pbufs;
  auto* a = new NotingFlushingPut("k", "1", &doneA, &order);
  ASSERT_EQ(rig.puts->PutRow(a, a->size(), false, nullptr, &pbufs, true), 0);
  ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, nullptr, false), 0);
  arrived.get_future().wait();
  pbufs.clear();
  auto* b = new NotingFlushingPut("k", "2", &doneB, &order);
  ASSERT_EQ(rig.puts->PutRow(b, b->size(), false, nullptr, &pbufs, true), 0);
  ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, nullptr, false), 0);
  ASSERT_TRUE(Within(20, [&] { return rig.puts->numOrderWaiters() == 1; }))
      << "the later buffer never waited for the first";
  answer.set_value();
  answerAtEnd.given = true;
  ASSERT_TRUE(Within(20, [&] { return doneA.calls == 1 && doneB.calls == 1; }))
      << "a callback's flush never returned";
  EXPECT_TRUE(Within(20, [&] { return FlushingPut::flushed == 1; }));
  EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(doneA.calls, 1);
  EXPECT_EQ(doneB.calls, 1);
  const std::lock_guard lock(order.mtx);
  EXPECT_EQ(order.calls, (std::vector<std::string>{"k=1:" + std::to_string(ESTALE),
                                                   "k=2:" + std::to_string(ESTALE)}));
  EXPECT_EQ(rig.Stored("k"), "(none)");
}

}  // namespace
}  // namespace vekt::fs

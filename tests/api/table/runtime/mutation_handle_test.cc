// Mutations sent as the request functions send them: when their callback runs, with what, and
// that it runs exactly once whatever the run and the put buffers report.
#include "api/table/runtime/mutation_handle.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/table/runtime/get_handle.h"
#include "base/stat_counters.h"
#include "client/vek_client.h"
#include "cluster/call/client_stats.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "dispatch/pool_settings.h"
#include "dispatch/thread_pool.h"
#include "table/putbuf/table_puts.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/request/increment.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/result/cell.h"
#include "tests/api/table/runtime/rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::db {
namespace {

struct MutationCall {
  int32_t err;
  std::vector<std::string> cells;  // Of the result, which is destroyed.
  std::thread::id thread;
};

struct Sink {
  Calls<MutationCall> calls;
  bool destroyInCallback = false;
};

void Mutated(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result, void* extra) {
  auto* sink = static_cast<Sink*>(extra);
  if (sink->destroyInCallback) delete Behind<VektDBMutationHandle>(mutation, CKind::kMutation);
  sink->calls.Add({err, result != nullptr ? CellsAndDestroy(result) : std::vector<std::string>{},
                   std::this_thread::get_id()});
}

// A mutation of family "f" of table "/t"; key, qualifier and value are the caller's literals.
VektDBMutationHandle* MutationOf(VDB_MUTATION_TYPE type, const char* key, const char* qualifier,
                                 const char* value) {
  VektDBMutationHandle* mutation = nullptr;
  EXPECT_EQ(VektDBMutationHandle::Create(Bytes(key), strlen(key), type, &mutation), 0);
  EXPECT_TRUE(mutation->Publish(CKind::kMutation));
  mutation->vektMut->setTable("/t", 2);
  if (qualifier != nullptr) {
    fs::VektCRowConstraint& rc = mutation->vektMut->getRowConstraint();
    rc.addColumn("f", 1, Bytes(qualifier), strlen(qualifier), false, 0, nullptr, 0);
    fs::VektCKeyValue* kv =
        rc.findFamily("f", 1)->findQualifier(Bytes(qualifier), strlen(qualifier));
    kv->setValue(Bytes(value), strlen(value));
  }
  return mutation;
}

void Flushed(int32_t err, hb_client_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

// Holds the first of `times` put requests that `where` picks until Answer, then answers each of
// them "stale table". Its destruction answers too, so that a failing assertion frees the flush
// that waits on the held request: declare it after whatever waits for that flush, so that it
// goes first.
class StallThenStale {
 public:
  StallThenStale(fs::MiniCluster& cluster,
                 std::function<bool(const fs::MiniCluster::ObservedCall&)> where, int times)
      : state_(std::make_shared<State>()) {
    cluster.On(Table(fs::PutProc))
        .Where(std::move(where))
        .Times(times)
        .Answer<fs::PutRequest, fs::PutResponse>(
            [state = state_](const fs::PutRequest&, fs::PutResponse& reply) {
              if (state->answered++ == 0) state->arrived.set_value();
              state->answerNow.wait();
              reply.set_status(ESTALE);
            });
  }
  StallThenStale(const StallThenStale&) = delete;
  StallThenStale& operator=(const StallThenStale&) = delete;
  ~StallThenStale() { Answer(); }

  void WaitForFirst() { state_->arrivedNow.wait(); }
  void Answer() {
    if (!std::exchange(given_, true)) state_->answer.set_value();
  }
  int answered() const { return state_->answered; }

 private:
  // Shared with the rule, which may serve a resend after the test has ended.
  struct State {
    std::promise<void> arrived;
    std::shared_future<void> arrivedNow = arrived.get_future().share();
    std::promise<void> answer;
    std::shared_future<void> answerNow = answer.get_future().share();
    std::atomic<int> answered = 0;
  };
  const std::shared_ptr<State> state_;
  bool given_ = false;
};

using MutationHandle = HandleRig;

// A buffered put calls back once its buffer has been sent, an unbuffered one without waiting for
// a flush; both on a pool worker, and the sender's user is left as it was.
TEST_F(MutationHandle, APutCallsBackOnceItsRowHasBeenSent) {
  const fs::CapturedUser before = fs::ThreadUser::Capture();
  Sink sink{.destroyInCallback = true};
  VektDBMutationHandle* unbuffered = MutationOf(PUT, "u", "c", "vu");
  unbuffered->bufferable = false;
  unbuffered->send(client, Mutated, &sink);
  const MutationCall first = sink.calls.WaitFor(1).front();
  EXPECT_EQ(first.err, 0);
  EXPECT_THAT(first.cells, testing::IsEmpty());  // A put's result, if any, has no cells.
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(Stored("u", 1, "c"), "vu");

  MutationOf(PUT, "b", "c", "vb")->send(client, Mutated, &sink);
  MutationOf(DELETEX, "u", nullptr, nullptr)->send(client, Mutated, &sink);
  EXPECT_EQ(fs::ThreadUser::Capture(), before);
  std::promise<int32_t> flushed;
  client->enqueueFlushCall(Flushed, &flushed);
  EXPECT_EQ(flushed.get_future().get(), 0);
  // The flush called back after both mutations had.
  const std::vector<MutationCall> calls = sink.calls.WaitFor(3);
  EXPECT_EQ(calls.size(), 3u);
  for (const MutationCall& call : calls) EXPECT_EQ(call.err, 0);
  EXPECT_EQ(Stored("b", 1, "c"), "vb");
  EXPECT_EQ(Stored("u", 1, "c"), "");
  // Every mutation gave its hold back; the sending thread's own stock goes once it lets go.
  EXPECT_GT(conn->EntryForTest("/t").first, 0);
  conn->LetGoThreadStock();
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// An unbuffered put is sent by the worker that runs it, with whatever its buffer already held: a
// buffered put of the same range goes out with it and calls back too, with no flush and long
// before the put buffers' own timer.
TEST_F(MutationHandle, AnUnbufferedPutTakesTheBufferedRowsOfItsBufferAlong) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  Sink buffered, unbuffered;
  VektDBMutationHandle* waiting = MutationOf(PUT, "b", "c", "vb");
  waiting->send(client, Mutated, &buffered);
  // Its run has put the row into a buffer once the table has one open.
  fs::TableState& state = vek->TableStateOf(waiting->inode());
  while (state.puts().get<fs::TablePuts>() == nullptr ||
         state.puts().get<fs::TablePuts>()->unflushedPutBytes() == 0) {
    std::this_thread::yield();
  }
  VektDBMutationHandle* now = MutationOf(PUT, "u", "c", "vu");
  now->bufferable = false;
  now->send(client, Mutated, &unbuffered);
  EXPECT_EQ(unbuffered.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("u", 1, "c"), "vu");
  const std::string taken = Stored("b", 1, "c");
  EXPECT_EQ(taken, "vb");
  if (taken != "vb") (void)state.FlushPutBuffers();  // So that the test ends all the same.
  EXPECT_EQ(buffered.calls.WaitFor(1).front().err, 0);
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  delete waiting;
  delete now;
}

// A buffered put that an open buffer has room for is in that buffer by the time its send returns,
// and the sender's user is left as it was; its callback still waits for the write and runs on a
// pool worker, and a flush asked for right after the send waits for it.
TEST_F(MutationHandle, AnOpenBufferWithRoomTakesAPutOnTheSendingThread) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  const fs::CapturedUser before = fs::ThreadUser::Capture();
  Sink sink;
  VektDBMutationHandle* opens = MutationOf(PUT, "a", "c", "va");
  opens->send(client, Mutated, &sink);
  fs::TableState& state = vek->TableStateOf(opens->inode());
  while (state.puts().get<fs::TablePuts>() == nullptr ||
         state.puts().get<fs::TablePuts>()->unflushedPutBytes() == 0) {
    std::this_thread::yield();
  }
  const fs::TablePuts& puts = *state.puts().get<fs::TablePuts>();
  const uint64_t held = puts.unflushedPutBytes();
  VektDBMutationHandle* joins = MutationOf(DELETEX, "a", nullptr, nullptr);
  joins->send(client, Mutated, &sink);
  EXPECT_GT(puts.unflushedPutBytes(), held);
  EXPECT_EQ(puts.numOpenBuffers(), 1);
  EXPECT_EQ(fs::ThreadUser::Capture(), before);
  EXPECT_EQ(sink.calls.size(), 0u);
  std::promise<int32_t> flushed;
  client->enqueueFlushCall(Flushed, &flushed);
  EXPECT_EQ(flushed.get_future().get(), 0);
  ASSERT_EQ(sink.calls.size(), 2u);
  for (const MutationCall& call : sink.calls.WaitFor(2)) {
    EXPECT_EQ(call.err, 0);
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
  // The delete went in behind the put, into the same buffer.
  EXPECT_EQ(Stored("a", 1, "c"), "");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  delete opens;
  delete joins;
}

// A table can leave the cache while a buffered put of it waits to be sent (a caller expired it,
// or its time ran out). The client's flush still sends that put rather than leave it to the put
// buffers' own timer, which here would not fire for an hour.
TEST_F(MutationHandle, AFlushSendsAPutWhoseTableLeftTheCache) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  Sink sink;
  VektDBMutationHandle* put = MutationOf(PUT, "e", "c", "ve");
  put->send(client, Mutated, &sink);
  conn->expireTable("/t");
  EXPECT_EQ(conn->EntryForTest("/t").first, -1);
  std::promise<int32_t> flushed;
  std::future<int32_t> flush = flushed.get_future();
  client->enqueueFlushCall(Flushed, &flushed);
  // Only a guard against hanging: the flush sends at once or not for an hour.
  if (flush.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    EXPECT_EQ(flush.get(), 0);
  } else {
    ADD_FAILURE() << "the flush waits for the put buffers' timer";
    // Sends the put by hand, so that the client can be destroyed.
    (void)vek->TableStateOf(put->inode()).FlushPutBuffers();
    flush.wait();
  }
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("e", 1, "c"), "ve");
  delete put;
}

// A flush call that finds every mutation taken up sends the put buffers before it takes its
// numbers. A row taken up while that send waits goes into a buffer it has passed, and the flush
// counts it: the flush sends it too, rather than wait an hour for the put buffers' own timer.
TEST_F(MutationHandle, AFlushSendsARowTakenWhileItsBuffersWereBeingSent) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  Sink sink;
  VektDBMutationHandle* first = MutationOf(PUT, "a", "c", "va");
  first->send(client, Mutated, &sink);
  const fs::MiniCluster::Gate sending = cluster.On(Table(fs::PutProc)).Once().Hold();
  std::promise<int32_t> flushed;
  std::future<int32_t> flush = flushed.get_future();
  std::thread flusher([&] { client->enqueueFlushCall(Flushed, &flushed); });
  sending.WaitFor(1);
  VektDBMutationHandle* taken = MutationOf(PUT, "b", "c", "vb");
  taken->send(client, Mutated, &sink);
  const fs::TablePuts& puts = *vek->TableStateOf(taken->inode()).puts().get<fs::TablePuts>();
  ASSERT_TRUE(test::Eventually([&] { return puts.numOpenBuffers() == 1; }));
  sending.Open();
  flusher.join();
  // Only a guard against hanging: the flush sends the row at once or not for an hour.
  if (flush.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    EXPECT_EQ(flush.get(), 0);
    EXPECT_EQ(Stored("b", 1, "c"), "vb");
  } else {
    ADD_FAILURE() << "the flush waits for the put buffers' timer";
    (void)vek->TableStateOf(taken->inode()).FlushPutBuffers();
    flush.wait();
  }
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  for (const MutationCall& call : sink.calls.WaitFor(2)) EXPECT_EQ(call.err, 0);
  delete first;
  delete taken;
}

// Senders on threads of their own count the rows that their open buffer takes without the
// client's lock, each in its own slot, while flush calls on another thread take their numbers.
// Every flush still waits for every row whose send had returned before it was asked for, and
// none waits for ever.
TEST_F(MutationHandle, FlushesRacingSendersOnManyThreadsWaitForEveryRowSentBeforeThem) {
  constexpr int kSenders = 4;
  constexpr int kRows = 1500;
  static constexpr const char* kKeys[kSenders] = {"r0", "r1", "r2", "r3"};
  std::atomic<int> sent = 0;  // Sends that have returned.
  std::atomic<int> done = 0;  // Callbacks run.
  // The senders go on past their rows until two flushes have ended, so that flushes race them
  // however slowly the machine runs the flusher.
  std::atomic<int> flushesEnded = 0;
  auto ended = [](int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result,
                  void* extra) {
    EXPECT_EQ(err, 0);
    if (result != nullptr) CellsAndDestroy(result);
    delete Behind<VektDBMutationHandle>(mutation, CKind::kMutation);
    static_cast<std::atomic<int>*>(extra)->fetch_add(1);
  };
  std::atomic<bool> sending = true;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int row = 0; row < kRows || flushesEnded.load() < 2; ++row) {
        MutationOf(PUT, kKeys[t], "c", "v")->send(client, ended, &done);
        sent.fetch_add(1);
      }
    });
  }
  struct Check {
    int sentBefore;
    std::atomic<int>* done;
    std::promise<int> doneAtCallback;
  };
  int flushes = 0;
  std::thread flusher([&] {
    while (sending.load()) {
      Check check{.sentBefore = sent.load(), .done = &done, .doneAtCallback = {}};
      std::future<int> at = check.doneAtCallback.get_future();
      client->enqueueFlushCall(
          [](int32_t err, hb_client_t, void* extra) {
            EXPECT_EQ(err, 0);
            auto* c = static_cast<Check*>(extra);
            c->doneAtCallback.set_value(c->done->load());
          },
          &check);
      if (at.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "a flush never called back";
        std::abort();  // Its record still points at this frame.
      }
      EXPECT_GE(at.get(), check.sentBefore) << "a flush called back before rows sent before it";
      ++flushes;
      flushesEnded.store(flushes);
    }
  });
  for (std::thread& sender : senders) sender.join();
  sending = false;
  flusher.join();
  EXPECT_GT(flushes, 1);
  std::promise<int32_t> last;
  std::future<int32_t> lastCall = last.get_future();
  client->enqueueFlushCall(Flushed, &last);
  if (lastCall.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the last flush never called back";
    std::abort();
  }
  EXPECT_EQ(lastCall.get(), 0);
  EXPECT_GE(sent.load(), kSenders * kRows);
  EXPECT_EQ(done.load(), sent.load());
}

// The same send made by a destroy while another thread is in a flush callback of the client. The
// destroy falls due meanwhile, and that thread fires it, freeing the client, once its callback
// returns: the destroy's own call neither waits for that callback nor is inside the client then.
TEST_F(MutationHandle, ADestroySendingAgainBehindAFlushCallbackReturns) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  struct Held {
    std::promise<void> in;
    std::promise<void> go;
  } held;
  // Nothing is in flight, so the flush is called back at once on this thread, which goes on
  // firing what falls due until the callback is let go.
  std::thread firing([&] {
    client->enqueueFlushCall(
        [](int32_t, hb_client_t, void* extra) {
          auto* const hold = static_cast<Held*>(extra);
          hold->in.set_value();
          hold->go.get_future().wait();
        },
        &held);
  });
  held.in.get_future().wait();
  Sink sink;
  const fs::MiniCluster::Gate sending = cluster.On(Table(fs::PutProc)).Times(2).Hold();
  VektDBMutationHandle* first = MutationOf(PUT, "a", "c", "va");
  first->send(client, Mutated, &sink);
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  std::promise<int32_t> destroyed;
  std::future<void> destroy =
      std::async(std::launch::async, [&] { destroying->enqueueDestroyCall(Flushed, &destroyed); });
  sending.WaitFor(1);
  VektDBMutationHandle* taken = MutationOf(PUT, "b", "c", "vb");
  taken->send(destroying, Mutated, &sink);
  const fs::TablePuts& puts = *vek->TableStateOf(taken->inode()).puts().get<fs::TablePuts>();
  ASSERT_TRUE(test::Eventually([&] { return puts.numOpenBuffers() == 1; }));
  sending.Release(0);
  // The destroy is listed, waiting for "b", and sends the buffers again.
  ASSERT_TRUE(test::Eventually([&] { return destroying->firstWaitingRecord() != UINT64_MAX; }));
  // Sends "b" if the destroy does not.
  std::future<void> byHand = std::async(std::launch::async, [&] { conn->flushInodes(); });
  sending.WaitFor(2);
  sending.Open();
  // Due, behind the callback under way.
  ASSERT_TRUE(test::Eventually([&] { return destroying->firstWaitingRecord() == UINT64_MAX; }));
  test::AwaitOrEnd(destroy, std::chrono::seconds(20), "the destroy's call to return");
  std::future<int32_t> gone = destroyed.get_future();
  EXPECT_NE(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  held.go.set_value();
  test::AwaitOrEnd(gone, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(gone.get(), 0);
  firing.join();
  byHand.get();
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  for (const MutationCall& call : sink.calls.WaitFor(2)) EXPECT_EQ(call.err, 0);
  EXPECT_EQ(Stored("b", 1, "c"), "vb");
  delete first;
  delete taken;
}

// A destroy asked for on another thread, as from a get's callback, while the application's flush
// call is still sending the put buffers: it waits for that call to leave the client, and fires on
// the call's thread after the flush's callback.
TEST_F(MutationHandle, ADestroyWaitsForAFlushCallStillSendingThePutBuffers) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Two rows of another client's, which the flush call waits for: one in flight, one that the
  // call sends itself, both held.
  const fs::MiniCluster::Gate sending = cluster.On(Table(fs::PutProc)).Times(2).Hold();
  VektDBClientHandle* const other = conn->getClientHandle();
  Sink sink;
  VektDBMutationHandle* inFlight = MutationOf(PUT, "a", "c", "va");
  inFlight->send(other, Mutated, &sink);
  std::future<void> byHand = std::async(std::launch::async, [&] { conn->flushInodes(); });
  sending.WaitFor(1);
  VektDBMutationHandle* open = MutationOf(PUT, "b", "c", "vb");
  open->send(other, Mutated, &sink);
  // The client's own: a mutation taken up by a worker, which the flush call sends the buffers
  // for, and a get in flight.
  struct TakenUp final : VektDBHandle {
    explicit TakenUp(VektDBClientHandle* client) : VektDBHandle(OP) { vdbClient = client; }
    void doWork() override {
      vdbClient->dequeueMutation(sequenceNumber, queuedTable);
      taken.set_value();
    }
    std::promise<void> taken;
  } mutation(client);
  ASSERT_TRUE(client->enqueueOperation(&mutation, /*isMutation=*/true));
  mutation.taken.get_future().wait();
  client->countOperation();
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  struct Ends {
    std::promise<std::thread::id> flushed;
    std::promise<std::thread::id> destroyed;
  } ends;
  std::future<std::thread::id> flushCall = std::async(std::launch::async, [&] {
    destroying->enqueueFlushCall(
        [](int32_t err, hb_client_t, void* extra) {
          EXPECT_EQ(err, 0);
          static_cast<Ends*>(extra)->flushed.set_value(std::this_thread::get_id());
        },
        &ends);
    return std::this_thread::get_id();
  });
  sending.WaitFor(2);  // The flush call's own send: it waits for both now.
  destroying->operationFlushed(true, mutation.sequenceNumber);
  destroying->enqueueDestroyCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        static_cast<Ends*>(extra)->destroyed.set_value(std::this_thread::get_id());
      },
      &ends);
  destroying->operationFlushed(false, UINT64_MAX);  // The get's end: the destroy is due.
  std::future<std::thread::id> destroyed = ends.destroyed.get_future();
  EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  sending.Open();
  test::AwaitOrEnd(flushCall, std::chrono::seconds(20), "the flush call to return");
  const std::thread::id caller = flushCall.get();
  EXPECT_EQ(ends.flushed.get_future().get(), caller);
  test::AwaitOrEnd(destroyed, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(destroyed.get(), caller);
  byHand.get();
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  for (const MutationCall& call : sink.calls.WaitFor(2)) EXPECT_EQ(call.err, 0);
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  delete inFlight;
  delete open;
}

// A send refused before it is queued calls back on the sender's thread, inside the send: a
// destroy asked for there does not wait for the send that it is inside, and has fired on that
// thread by the time the send returns.
TEST_F(MutationHandle, ADestroyAskedForInsideASendFiresAsTheSendLeaves) {
  VektDBMutationHandle* mutation = nullptr;
  ASSERT_EQ(VektDBMutationHandle::Create(Bytes("k"), 1, PUT, &mutation), 0);  // With no table.
  struct Seen {
    VektDBClientHandle* client;
    int32_t err = 0;
    int destroys = 0;
    std::thread::id thread;
  } seen{.client = std::exchange(client, nullptr)};
  mutation->send(
      seen.client,
      [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t, void* extra) {
        auto* self = static_cast<Seen*>(extra);
        self->err = err;
        self->client->enqueueDestroyCall(
            [](int32_t, hb_client_t, void* inner) {
              auto* again = static_cast<Seen*>(inner);
              ++again->destroys;
              again->thread = std::this_thread::get_id();
            },
            self);
      },
      &seen);
  EXPECT_NE(seen.err, 0);
  EXPECT_EQ(seen.destroys, 1);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(conn->numClientsForTest(), 0u);
  delete mutation;
}

// A destroy that falls due at an operation's end on a worker, while a buffered put's send is
// inside the client: the row that the send leaves in a put buffer is the client's to call back,
// and the destroy comes after it. The send is taken on its thread, its count made without the
// client's lock; it may count its row after the worker's look at the counts and leave before the
// worker marks the calls inside, so that neither the look nor the marks see it. Nor does the
// destroy wait for the buffers' periodic flush to send that row.
TEST_F(MutationHandle, ADestroyFallingDueWhileABufferedPutIsSentSendsAndWaitsForTheRow) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Another client's row opens a buffer with room, so that this client's put joins it on the
  // sending thread.
  VektDBClientHandle* const other = conn->getClientHandle();
  Sink others;
  VektDBMutationHandle* opens = MutationOf(PUT, "a", "c", "va");
  opens->send(other, Mutated, &others);
  fs::TableState& state = vek->TableStateOf(opens->inode());
  while (state.puts().get<fs::TablePuts>() == nullptr ||
         state.puts().get<fs::TablePuts>()->unflushedPutBytes() == 0) {
    std::this_thread::yield();
  }
  Sink sink;
  // The put's send stays inside the client, its table's open waiting for the schema: with a time
  // to live of zero, the schema loaded last is old once the clock moves. Time stands still but for
  // that millisecond until the open has asked for the schema.
  const int64_t ttl = fs::g_settings.tableSchemaTtlMillis.get();
  fs::g_settings.tableSchemaTtlMillis = 0;
  std::optional<fs::ManualClock> clock(std::in_place);
  clock->Advance(std::chrono::milliseconds(1));
  conn->expireTable("/t");
  const fs::MiniCluster::Gate opening =
      cluster.On(Table(fs::ColumnFamilyScanProc)).Once().HoldReply();
  client->countOperation();  // An operation in flight, which the destroy waits for.
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  VektDBMutationHandle* joins = MutationOf(PUT, "b", "c", "vb");
  std::future<void> sending =
      std::async(std::launch::async, [&] { joins->send(destroying, Mutated, &sink); });
  opening.WaitFor(1);
  clock.reset();
  struct Ends {
    Sink& sink;
    std::promise<size_t> destroyed;  // With the mutations called back by then.
  } ends{sink};
  destroying->enqueueDestroyCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        auto* self = static_cast<Ends*>(extra);
        self->destroyed.set_value(self->sink.calls.size());
      },
      &ends);
  std::future<size_t> destroyed = ends.destroyed.get_future();
  // The operation ends on another thread as the send goes on.
  std::future<void> ending =
      std::async(std::launch::async, [&] { destroying->operationFlushed(false, UINT64_MAX); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  opening.Open();
  test::AwaitOrEnd(sending, std::chrono::seconds(20), "the send to return");
  test::AwaitOrEnd(ending, std::chrono::seconds(20), "the operation's end");
  fs::g_settings.tableSchemaTtlMillis = ttl;
  // The buffer goes long before the periodic flush would send it, and its row is called back
  // before the destroy.
  test::AwaitOrEnd(destroyed, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(destroyed.get(), 1u) << "the client was destroyed with its row in a put buffer";
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  delete opens;
  delete joins;
}

// The destroy's send of the buffers is still under way at the server, another client's row in it
// held, when a call inside the client, here the callback of the row that the send carried, takes
// a row into a buffer that the send has passed. Nothing else of the client is in flight then, so
// nothing else would send that one before the periodic flush: the buffers go again for the
// destroy, and it fires after its row.
TEST_F(MutationHandle, ADestroySendsTheBuffersAgainForARowTakenDuringItsSend) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Another client's row in flight, held, which a send that waits would wait for as well.
  const fs::MiniCluster::Gate sending = cluster.On(Table(fs::PutProc)).Times(2).Hold();
  VektDBClientHandle* const other = conn->getClientHandle();
  Sink others;
  VektDBMutationHandle* held = MutationOf(PUT, "a", "c", "va");
  held->send(other, Mutated, &others);
  std::future<void> byHand = std::async(std::launch::async, [&] { conn->flushInodes(); });
  sending.WaitFor(1);
  // The client's put stays inside it, its row's new buffer waiting for the tablet, while the
  // destroy falls due and is held for it. Its callback sends the next row.
  fs::TableState& state = vek->TableStateOf(held->inode());
  state.ClearTabletCache();
  const fs::MiniCluster::Gate lookup = cluster.On(Table(fs::TabletLookupProc)).Once().HoldReply();
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  struct Chain {
    VektDBClientHandle* client;
    VektDBMutationHandle* next;
    Sink sink;
  } chain{.client = destroying, .next = MutationOf(PUT, "d", "c", "vd")};
  VektDBMutationHandle* first = MutationOf(PUT, "b", "c", "vb");
  std::future<void> leaving = std::async(std::launch::async, [&] {
    first->send(
        destroying,
        [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
          EXPECT_EQ(err, 0);
          if (result != nullptr) {
            EXPECT_EQ(vdb_result_destroy(result), 0);
          }
          auto* self = static_cast<Chain*>(extra);
          self->next->send(self->client, Mutated, &self->sink);
        },
        &chain);
  });
  lookup.WaitFor(1);
  struct Ends {
    Sink& sink;
    std::promise<size_t> destroyed;  // With the mutations called back by then.
  } ends{chain.sink};
  destroying->enqueueDestroyCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        auto* self = static_cast<Ends*>(extra);
        self->destroyed.set_value(self->sink.calls.size());
      },
      &ends);
  std::future<size_t> destroyed = ends.destroyed.get_future();
  // The put takes its row and leaves, and the destroy sends the buffers on its thread; the row is
  // answered while the other client's stays held.
  lookup.Open();
  sending.WaitFor(2);
  sending.Release(1);
  // The destroy sends the row at once, and waits for none of the other client's.
  if (destroyed.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    EXPECT_EQ(destroyed.get(), 1u) << "the client was destroyed with its row in a put buffer";
  } else {
    ADD_FAILURE() << "the destroy waits for another client's row or for the put buffers' timer";
    sending.Open();
    conn->flushInodes();
    destroyed.wait();
  }
  EXPECT_EQ(chain.sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("d", 1, "c"), "vd");
  sending.Open();
  test::AwaitOrEnd(leaving, std::chrono::seconds(20), "the first put's send to return");
  test::AwaitOrEnd(byHand, std::chrono::seconds(20), "the other client's row");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  delete held;
  delete first;
  delete chain.next;
}

// A destroy asked for inside a flush callback falls due behind it, and a call inside the client
// since before takes a row while the callback runs: the destroy's thread sends the buffers for it
// once the callback returns. That send is held on its way, at the put lock of a table that it
// sends after this one; meanwhile the row is stored and ends, and then the call takes one more row
// into a buffer that the send has passed, and leaves. No end is to come that would send it, so
// only the destroy's thread sending again stores that row before the periodic flush.
TEST_F(MutationHandle, ADestroySendsAgainForARowTakenWhileItsSendWasHeld) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Another client's rows: one keeps a second table in use, opened first so that the send goes
  // there last; the others open buffers with room in "/t", so that the call's rows join them on
  // its own thread.
  cluster.CreateTable("/u", {.families = {{1, "f"}}});
  VektDBClientHandle* const other = conn->getClientHandle();
  Sink others;
  std::vector<VektDBMutationHandle*> owned;
  const auto OtherPut = [&](const char* table, const char* key) {
    owned.push_back(MutationOf(PUT, key, "c", "vo"));
    owned.back()->vektMut->setTable(table, 2);
    owned.back()->send(other, Mutated, &others);
    fs::TableState& state = vek->TableStateOf(owned.back()->inode());
    EXPECT_TRUE(test::Eventually([&] {
      return state.puts().get<fs::TablePuts>() != nullptr &&
             state.puts().get<fs::TablePuts>()->numOpenBuffers() == 1;
    }));
    return state.puts().get<fs::TablePuts>();
  };
  fs::TablePuts* const second = OtherPut("/u", "u");
  fs::TablePuts* const puts = OtherPut("/t", "a");
  ASSERT_TRUE(second != nullptr && puts != nullptr);
  ASSERT_NE(&puts->flushLock(), &second->flushLock());

  Sink sink;
  struct Steps {
    std::promise<void> first, firstSent, second, left;
  } steps;
  VektDBMutationHandle* const rows[] = {MutationOf(PUT, "b", "c", "vb"),
                                        MutationOf(PUT, "d", "c", "vd")};
  std::thread inside([&, destroying = client] {
    const VektDBClientHandle::Inside call(destroying);
    steps.first.get_future().wait();
    rows[0]->send(destroying, Mutated, &sink);
    steps.firstSent.set_value();
    steps.second.get_future().wait();
    rows[1]->send(destroying, Mutated, &sink);
    steps.left.set_value();
  });
  struct Ends {
    VektDBClientHandle* client;
    Sink& sink;
    std::promise<void> in, go;
    std::promise<size_t> destroyed;  // With the mutations called back by then.
  } ends{.client = std::exchange(client, nullptr), .sink = sink};
  // Nothing is in flight, so the flush is called back at once on its own thread.
  std::future<void> flushing = std::async(std::launch::async, [&] {
    ends.client->enqueueFlushCall(
        [](int32_t, hb_client_t, void* extra) {
          auto* self = static_cast<Ends*>(extra);
          self->client->enqueueDestroyCall(
              [](int32_t err, hb_client_t, void* inner) {
                EXPECT_EQ(err, 0);
                auto* again = static_cast<Ends*>(inner);
                again->destroyed.set_value(again->sink.calls.size());
              },
              self);
          self->in.set_value();
          self->go.get_future().wait();
        },
        &ends);
  });
  ends.in.get_future().wait();
  steps.first.set_value();
  steps.firstSent.get_future().wait();
  std::future<size_t> destroyed = ends.destroyed.get_future();
  {
    const std::lock_guard held(second->flushLock());
    ends.go.set_value();
    // The destroy's send stores "/t"'s rows and waits here; the first row ends meanwhile.
    // Not an assertion: returning here would leave the call inside and the send waiting.
    EXPECT_TRUE(test::Eventually([&] { return sink.calls.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)OtherPut("/t", "a2");
    steps.second.set_value();
    steps.left.get_future().wait();
    EXPECT_EQ(puts->numOpenBuffers(), 1) << "the second row did not join the open buffer";
    EXPECT_EQ(flushing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the destroy's send was not held";
  }
  inside.join();
  // Only a guard against hanging: the destroy sends the row at once or not for an hour.
  if (destroyed.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    EXPECT_EQ(destroyed.get(), 2u) << "the client was destroyed with its row in a put buffer";
  } else {
    ADD_FAILURE() << "the destroy waits for the put buffers' timer";
    conn->flushInodes();
    destroyed.wait();
  }
  EXPECT_EQ(Stored("d", 1, "c"), "vd");
  test::AwaitOrEnd(flushing, std::chrono::seconds(20), "the flush call to return");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  for (const MutationCall& call : sink.calls.WaitFor(2)) EXPECT_EQ(call.err, 0);
  for (const MutationCall& call : others.calls.WaitFor(3)) EXPECT_EQ(call.err, 0);
  for (VektDBMutationHandle* mutation : owned) delete mutation;
  for (VektDBMutationHandle* mutation : rows) delete mutation;
}

// An operation's callback sends another row after the destroy was asked for: the destroy waits
// for that row too, though its record counts only what was sent before it, and the row is sent for
// it rather than left to the periodic flush. The row is taken on a mutation's callback thread, or,
// with its tablet to be looked up, which a worker may not do there, by a worker of the normal pool;
// or on a get's callback thread, where the get's end is the one left to send it.
TEST_F(MutationHandle, ADestroySendsTheRowsThatCallbacksSendAfterItWasAskedFor) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  enum class Way { kMutationsCallback, kByWorker, kGetsCallback };
  const struct {
    Way way;
    const char* name;
    const char* key;
  } cases[] = {
      {Way::kMutationsCallback, "taken on a mutation's callback thread", "p1"},
      {Way::kByWorker, "taken by a worker", "p2"},
      {Way::kGetsCallback, "taken on a get's callback thread", "p3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (client == nullptr) client = conn->getClientHandle();
    struct Chain {
      VektDBClientHandle* client;
      VektDBMutationHandle* next;
      Sink sink;
      std::promise<void> in;
      std::promise<void> go;
      // The first operation's callback, once its result is let go of.
      void Then() {
        in.set_value();
        go.get_future().wait();
        next->send(client, Mutated, &sink);
      }
    } chain{.client = client, .next = MutationOf(PUT, c.key, "c", "vp")};
    VektDBMutationHandle* first = nullptr;
    VektDBGetHandle* get = nullptr;
    if (c.way == Way::kGetsCallback) {
      get = new VektDBGetHandle(Bytes("a"), 1);
      get->vektGet->setTable("/t", 2);
      get->send(
          client,
          [](int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
            EXPECT_EQ(err, 0);
            if (result != nullptr) {
              EXPECT_EQ(vdb_result_destroy(result), 0);
            }
            static_cast<Chain*>(extra)->Then();
          },
          &chain);
    } else {
      first = MutationOf(PUT, "a", "c", "va");
      first->send(
          client,
          [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
            EXPECT_EQ(err, 0);
            if (result != nullptr) {
              EXPECT_EQ(vdb_result_destroy(result), 0);
            }
            static_cast<Chain*>(extra)->Then();
          },
          &chain);
      fs::TableState& state = vek->TableStateOf(first->inode());
      conn->flushInodes();
      if (c.way == Way::kByWorker) {
        // Once the first row is in, before its callback sends the next.
        chain.in.get_future().wait();
        state.ClearTabletCache();
      }
    }
    // The first operation has ended but for its callback, which waits until the destroy has been
    // asked for.
    if (c.way != Way::kByWorker) chain.in.get_future().wait();
    VektDBClientHandle* const destroying = std::exchange(client, nullptr);
    std::promise<int32_t> gone;
    destroying->enqueueDestroyCall(Flushed, &gone);
    chain.go.set_value();
    std::future<int32_t> destroyed = gone.get_future();
    // Only a guard against hanging: the destroy sends the row at once or not for an hour.
    if (destroyed.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      EXPECT_EQ(destroyed.get(), 0);
    } else {
      ADD_FAILURE() << "the destroy waits for the put buffers' timer";
      conn->flushInodes();
      destroyed.wait();
    }
    // Called back before the destroy.
    ASSERT_EQ(chain.sink.calls.size(), 1u);
    EXPECT_EQ(chain.sink.calls.WaitFor(1).front().err, 0);
    EXPECT_EQ(Stored(c.key, 1, "c"), "vp");
    delete first;
    delete get;
    delete chain.next;
  }
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
}

// While a destroy is pending, an operation's end that sends the put buffers for a row that its
// callback sent does not wait there for the row: the worker it ends on, which every client's
// completions share, runs another callback while that row is still held at the server. The
// completions' pool's other workers are kept busy meanwhile, so that no other worker could.
TEST_F(MutationHandle, AnEndsSendForAPendingDestroyKeepsNoWorker) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  VektDBClientHandle* const other = conn->getClientHandle();
  // Gets of the other client, of a table of their own (a get waits for the puts of its key's
  // range in flight), sent from the sending thread once the first has found the tablet: each is
  // called back on the completions' pool.
  cluster.CreateTable("/u", {.families = {{1, "f"}}});
  struct Gets {
    std::promise<void> found;
    std::atomic<uint32_t> holding = 0;
    std::promise<void> letGo;
    std::shared_future<void> letGoNow = letGo.get_future().share();
    std::promise<std::thread::id> ran;
  } gets;
  std::vector<VektDBGetHandle*> sent;
  const auto Get = [&](hb_get_cb cb) {
    sent.push_back(new VektDBGetHandle(Bytes("g"), 1));
    sent.back()->vektGet->setTable("/u", 2);
    sent.back()->send(other, cb, &gets);
  };
  Get([](int32_t, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
    if (result != nullptr) {
      EXPECT_EQ(vdb_result_destroy(result), 0);
    }
    static_cast<Gets*>(extra)->found.set_value();
  });
  gets.found.get_future().wait();
  // The first put's callback holds a worker of the pool until the destroy has been asked for,
  // then sends a row and returns; its end then sends the buffers for the destroy.
  struct Chain {
    VektDBClientHandle* client;
    VektDBMutationHandle* next;
    Sink sink;
    std::promise<std::thread::id> in;
    std::promise<void> go;
  } chain{.client = client, .next = MutationOf(PUT, "late", "c", "vl")};
  VektDBMutationHandle* first = MutationOf(PUT, "a", "c", "va");
  first->send(
      client,
      [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
        EXPECT_EQ(err, 0);
        if (result != nullptr) {
          EXPECT_EQ(vdb_result_destroy(result), 0);
        }
        auto* self = static_cast<Chain*>(extra);
        self->in.set_value(std::this_thread::get_id());
        self->go.get_future().wait();
        self->next->send(self->client, Mutated, &self->sink);
      },
      &chain);
  conn->flushInodes();
  const std::thread::id ending = chain.in.get_future().get();
  // The pool's other workers are held by callbacks of the other client.
  const uint32_t workers = fs::g_numHighPriThreadPoolThreads.load();
  for (uint32_t i = 1; i < workers; ++i) {
    Get([](int32_t, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
      if (result != nullptr) {
        EXPECT_EQ(vdb_result_destroy(result), 0);
      }
      auto* self = static_cast<Gets*>(extra);
      ++self->holding;
      self->letGoNow.wait();
    });
  }
  // Not an assertion: returning here would leave the first callback waiting.
  EXPECT_TRUE(test::Eventually([&] { return gets.holding.load() == workers - 1; }));
  const fs::MiniCluster::Gate storing = cluster.On(Table(fs::PutProc))
                                            .Where([](const fs::MiniCluster::ObservedCall& call) {
                                              return call.data.starts_with("late");
                                            })
                                            .Hold();
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  std::promise<int32_t> gone;
  destroying->enqueueDestroyCall(Flushed, &gone);
  chain.go.set_value();
  storing.WaitFor(1);
  Get([](int32_t, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
    if (result != nullptr) {
      EXPECT_EQ(vdb_result_destroy(result), 0);
    }
    static_cast<Gets*>(extra)->ran.set_value(std::this_thread::get_id());
  });
  std::future<std::thread::id> ran = gets.ran.get_future();
  if (ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    EXPECT_EQ(ran.get(), ending);
  } else {
    ADD_FAILURE() << "the end's worker waits for the row that it sent";
  }
  storing.Open();
  gets.letGo.set_value();
  std::future<int32_t> destroyed = gone.get_future();
  test::AwaitOrEnd(destroyed, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(destroyed.get(), 0);
  ASSERT_EQ(chain.sink.calls.size(), 1u);
  EXPECT_EQ(chain.sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("late", 1, "c"), "vl");
  if (ran.valid()) ran.wait();
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  for (VektDBGetHandle* get : sent) delete get;
  delete first;
  delete chain.next;
}

// Work for a worker pool that, given `go`, holds the worker that takes it until let go, and last
// tells which worker that was; the rest of its batch goes to other workers first.
struct PoolWork final : fs::ClientAsyncHandle {
  void doWork() override {
    fs::VektThreadPool::LetOthersTakeTheRest();
    if (go.valid()) {
      holding.set_value();
      go.wait();
    }
    done.set_value(std::this_thread::get_id());  // Nothing of it is touched after.
  }
  std::shared_future<void> go;
  std::promise<void> holding;
  std::promise<std::thread::id> done;
  std::shared_future<std::thread::id> ran = done.get_future().share();
};

// Every worker of a pool but one held by PoolWork while it lives.
class AllButOneWorker {
 public:
  explicit AllButOneWorker(bool highPri) {
    const uint32_t workers =
        highPri ? fs::g_numHighPriThreadPoolThreads.load() : fs::g_numThreadPoolThreads.load();
    for (uint32_t i = 1; i < workers; ++i) {
      holds_.push_back(std::make_unique<PoolWork>());
      holds_.back()->go = letGoNow_;
      if (highPri) {
        fs::VektThreadPool::EnqueueHighPriHandle(holds_.back().get());
      } else {
        EXPECT_TRUE(fs::VektThreadPool::EnqueueHandle(holds_.back().get(), false));
      }
    }
    for (auto& hold : holds_) hold->holding.get_future().wait();
  }
  AllButOneWorker(const AllButOneWorker&) = delete;
  AllButOneWorker& operator=(const AllButOneWorker&) = delete;
  ~AllButOneWorker() {
    letGo_.set_value();
    for (auto& hold : holds_) hold->ran.wait();
  }

 private:
  std::promise<void> letGo_;
  const std::shared_future<void> letGoNow_ = letGo_.get_future().share();
  std::vector<std::unique_ptr<PoolWork>> holds_;
};

// Whether `worker`, the one worker of its pool not held, runs more work within ten seconds.
void ExpectFree(std::thread::id worker, bool highPri, PoolWork& probe, const char* otherwise) {
  if (highPri) {
    fs::VektThreadPool::EnqueueHighPriHandle(&probe);
  } else {
    ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(&probe, false));
  }
  if (probe.ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    EXPECT_EQ(probe.ran.get(), worker);
  } else {
    ADD_FAILURE() << otherwise;
  }
}

// The worker that takes up the last mutation ahead of a pending flush sends the put buffers for
// it and goes on to other work while the row that it sent is still held at the server; the flush
// is called back only after that row, and with the row's callback done. The mutation taken up
// stands for a put's run; every other worker of the pool is busy meanwhile.
TEST_F(MutationHandle, ADequeueThatSendsForAPendingFlushKeepsNoWorker) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  Sink sink;
  VektDBMutationHandle* buffered = MutationOf(PUT, "a", "c", "va");
  buffered->send(client, Mutated, &sink);
  const fs::TablePuts& puts = *vek->TableStateOf(buffered->inode()).puts().get<fs::TablePuts>();
  ASSERT_TRUE(test::Eventually([&] { return puts.numOpenBuffers() == 1; }));
  struct TakenUp final : VektDBHandle {
    explicit TakenUp(VektDBClientHandle* client) : VektDBHandle(OP) { vdbClient = client; }
    void doWork() override {
      fs::VektThreadPool::LetOthersTakeTheRest();
      in.set_value(std::this_thread::get_id());
      go.get_future().wait();
      vdbClient->dequeueMutation(sequenceNumber, queuedTable);
      vdbClient->operationFlushed(true, sequenceNumber);
    }
    std::promise<std::thread::id> in;
    std::promise<void> go;
  } mutation(client);
  ASSERT_TRUE(client->enqueueOperation(&mutation, /*isMutation=*/true));
  const std::thread::id worker = mutation.in.get_future().get();
  struct Flush {
    Sink& sink;
    std::promise<size_t> done;  // With the mutations called back by then.
  } flush{sink};
  client->enqueueFlushCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        auto* self = static_cast<Flush*>(extra);
        self->done.set_value(self->sink.calls.size());
      },
      &flush);
  std::future<size_t> flushed = flush.done.get_future();
  PoolWork probe;
  {
    const AllButOneWorker busy(/*highPri=*/false);
    const fs::MiniCluster::Gate storing = cluster.On(Table(fs::PutProc)).Once().Hold();
    mutation.go.set_value();
    storing.WaitFor(1);
    ExpectFree(worker, /*highPri=*/false, probe, "the dequeue's worker waits for the row it sent");
    EXPECT_NE(flushed.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
        << "the flush was called back with its row still held";
    storing.Open();
    test::AwaitOrEnd(flushed, std::chrono::seconds(20), "the flush's callback");
    EXPECT_EQ(flushed.get(), 1u);
  }
  probe.ran.wait();
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("a", 1, "c"), "va");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  delete buffered;
}

// The connection's flusher closes a table entry that was left behind (expired, held by nothing)
// while a buffer of its table waits at the server: the close waits for that buffer's reply. Work
// that the flusher's worker took in the same batch goes to other workers meanwhile rather than
// wait for the reply with it. Every worker of the pool is held while the flusher and the work
// behind it are queued, so that the first one let go takes both at once.
TEST_F(MutationHandle, TheRestOfAFlushersBatchRunsWhileItsCloseWaitsForAHeldReply) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  Sink sink;
  VektDBMutationHandle* held = MutationOf(PUT, "a", "c", "va");
  held->send(client, Mutated, &sink);
  fs::TableState& state = vek->TableStateOf(held->inode());
  ASSERT_TRUE(test::Eventually([&] {
    return state.puts().get<fs::TablePuts>() != nullptr &&
           state.puts().get<fs::TablePuts>()->numOpenBuffers() == 1;
  }));
  const fs::MiniCluster::Gate storing = cluster.On(Table(fs::PutProc)).Once().Hold();
  conn->sendPutBuffers();
  storing.WaitFor(1);
  // The put's mutation holds the entry it was sent through; a fresh open of the path makes another
  // entry of the same table, which the next expiry leaves to the flusher.
  conn->expireTable("/t");
  VektDBTableInode* entry = nullptr;
  ASSERT_EQ(conn->getVektTableInode("/t", &entry), 0);
  ASSERT_EQ(&vek->TableStateOf(*entry->getInode()), &state);
  conn->releaseVektTableInode(entry);
  PoolWork probe;
  {
    std::promise<void> letGo;
    const std::shared_future<void> go = letGo.get_future().share();
    std::vector<std::unique_ptr<PoolWork>> holds(fs::g_numThreadPoolThreads.load());
    for (auto& hold : holds) {
      hold = std::make_unique<PoolWork>();
      hold->go = go;
      ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(hold.get(), false));
    }
    for (auto& hold : holds) hold->holding.get_future().wait();
    conn->expireTable("/t");
    ASSERT_EQ(conn->getVektTableInode("/t", &entry), 0);  // Queues the flusher.
    conn->releaseVektTableInode(entry);
    ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(&probe, false));
    letGo.set_value();
    for (auto& hold : holds) hold->ran.wait();
  }
  EXPECT_EQ(probe.ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the work behind the flusher waits for the reply that its close waits for";
  EXPECT_EQ(sink.calls.size(), 0u) << "the put was called back with its row still held";
  storing.Open();
  probe.ran.wait();
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("a", 1, "c"), "va");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  delete held;
}

// A put's run after its retry sends the buffers of every table the connection uses and waits for
// them (flushInodes): here one of another table is held at the server. Work that the retry's
// worker took in the same batch goes to other workers meanwhile rather than wait for that reply.
// Every worker of the pool is held while the retry and the work behind it are queued.
TEST_F(MutationHandle, TheRestOfARetrysBatchRunsWhileItsFlushWaitsForAHeldReply) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  cluster.CreateTable("/u", {.families = {{1, "f"}}});
  Sink heldSink, retriedSink;
  VektDBMutationHandle* held = MutationOf(PUT, "a", "c", "va");
  held->vektMut->setTable("/u", 2);
  held->send(client, Mutated, &heldSink);
  fs::TableState& other = vek->TableStateOf(held->inode());
  ASSERT_TRUE(test::Eventually([&] {
    return other.puts().get<fs::TablePuts>() != nullptr &&
           other.puts().get<fs::TablePuts>()->numOpenBuffers() == 1;
  }));
  const fs::MiniCluster::Gate storing = cluster.On(Table(fs::PutProc)).Once().Hold();
  conn->sendPutBuffers();
  storing.WaitFor(1);
  std::atomic<bool> stale = true;
  cluster.On(Table(fs::PutProc))
      .Where([&stale](const fs::MiniCluster::ObservedCall& call) {
        return stale.load() && call.data.starts_with("k");
      })
      .Fail(ESTALE);
  VektDBMutationHandle* retried = MutationOf(PUT, "k", "c", "vk");
  retried->send(client, Mutated, &retriedSink);
  const fs::Fid table = retried->inode().primaryFid();
  fs::TableState& state = vek->TableStateOf(retried->inode());
  ASSERT_TRUE(test::Eventually([&] {
    return state.puts().get<fs::TablePuts>() != nullptr &&
           state.puts().get<fs::TablePuts>()->numOpenBuffers() == 1;
  }));
  PoolWork probe;
  {
    std::promise<void> letGo;
    const std::shared_future<void> go = letGo.get_future().share();
    std::vector<std::unique_ptr<PoolWork>> holds(fs::g_numThreadPoolThreads.load());
    for (auto& hold : holds) {
      hold = std::make_unique<PoolWork>();
      hold->go = go;
      ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(hold.get(), false));
    }
    for (auto& hold : holds) hold->holding.get_future().wait();
    // Sent by a flusher and answered stale; the retry queues behind the held workers, and the probe
    // behind it. The put was taken on this thread, never queued under its table: it counts as
    // queued again under its path.
    static std::atomic<bool> retryQueued;
    retryQueued = false;
    VektDBMutationHandle::staleRetryQueuedForTest = [] { retryQueued = true; };
    conn->sendPutBuffers();
    ASSERT_TRUE(test::Eventually([&] { return retryQueued.load(); }))
        << "the put was never answered stale";
    VektDBMutationHandle::staleRetryQueuedForTest = nullptr;
    EXPECT_TRUE(client->hasQueuedMutations(table, retried->queuedPath));
    stale = false;
    ASSERT_TRUE(fs::VektThreadPool::EnqueueHandle(&probe, false));
    letGo.set_value();
    for (auto& hold : holds) hold->ran.wait();
  }
  EXPECT_EQ(probe.ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the work behind the retry waits for the reply that its flush waits for";
  EXPECT_EQ(heldSink.calls.size(), 0u) << "the put of the other table was called back while held";
  storing.Open();
  probe.ran.wait();
  EXPECT_EQ(heldSink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(retriedSink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("k", 1, "c"), "vk");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  delete held;
  delete retried;
}

// The last call inside the client to leave, on a worker of the completions' pool, finds the
// destroy held for it and the row that it took sitting in a put buffer: it sends the buffers for
// the destroy and goes on to other work while that row is still held at the server. The destroy
// fires after the row's callback. Every other worker of the pool is busy meanwhile.
TEST_F(MutationHandle, TheLastCallToLeaveSendsForTheDestroyAndKeepsNoWorker) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Another client's row opens a buffer with room, so that this client's put joins it on the
  // sending thread.
  VektDBClientHandle* const other = conn->getClientHandle();
  Sink others;
  VektDBMutationHandle* opens = MutationOf(PUT, "a", "c", "va");
  opens->send(other, Mutated, &others);
  fs::TableState& state = vek->TableStateOf(opens->inode());
  ASSERT_TRUE(test::Eventually([&] {
    return state.puts().get<fs::TablePuts>() != nullptr &&
           state.puts().get<fs::TablePuts>()->unflushedPutBytes() != 0;
  }));
  // A call inside the client since before the destroy, as another client's callback sending a
  // put to this one, which sends its put once let go.
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  Sink sink;
  struct CallInside final : fs::ClientAsyncHandle {
    void doWork() override {
      const VektDBClientHandle::Inside inside(client);
      fs::VektThreadPool::LetOthersTakeTheRest();
      in.set_value(std::this_thread::get_id());
      go.get_future().wait();
      put->send(client, Mutated, sink);
    }
    VektDBClientHandle* client;
    VektDBMutationHandle* put;
    Sink* sink;
    std::promise<std::thread::id> in;
    std::promise<void> go;
  } call;
  call.client = destroying;
  call.put = MutationOf(PUT, "b", "c", "vb");
  call.sink = &sink;
  fs::VektThreadPool::EnqueueHighPriHandle(&call);
  const std::thread::id worker = call.in.get_future().get();
  struct Ends {
    Sink& sink;
    std::promise<size_t> destroyed;  // With the mutations called back by then.
  } ends{sink};
  destroying->enqueueDestroyCall(
      [](int32_t err, hb_client_t, void* extra) {
        EXPECT_EQ(err, 0);
        auto* self = static_cast<Ends*>(extra);
        self->destroyed.set_value(self->sink.calls.size());
      },
      &ends);
  std::future<size_t> destroyed = ends.destroyed.get_future();
  PoolWork probe;
  {
    const AllButOneWorker busy(/*highPri=*/true);
    const fs::MiniCluster::Gate storing = cluster.On(Table(fs::PutProc)).Once().Hold();
    call.go.set_value();
    storing.WaitFor(1);
    ExpectFree(worker, /*highPri=*/true, probe, "the destroy's send waits on the worker");
    EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
        << "the destroy fired with its row still held";
    storing.Open();
  }
  test::AwaitOrEnd(destroyed, std::chrono::seconds(20), "the destroy's callback");
  EXPECT_EQ(destroyed.get(), 1u) << "the client was destroyed with its row in a put buffer";
  probe.ran.wait();
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("b", 1, "c"), "vb");
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  std::promise<int32_t> otherGone;
  other->enqueueDestroyCall(Flushed, &otherGone);
  EXPECT_EQ(otherGone.get_future().get(), 0);
  delete opens;
  delete call.put;
}

// A forked child may end its parent's connection while rows of it are still buffered: the child
// neither waits for those rows nor sends them, and the parent stores each of them once.
TEST_F(MutationHandle, AForkedChildEndsItsParentsConnectionWithRowsBuffered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  std::atomic<int> sent = 0;
  cluster.On(Table(fs::PutProc))
      .Where([&](const fs::MiniCluster::ObservedCall&) {
        ++sent;
        return false;
      })
      .Fail(EIO);
  Sink sink;
  VektDBMutationHandle* row = MutationOf(PUT, "a", "c", "va");
  row->send(client, Mutated, &sink);
  EXPECT_TRUE(test::ForkedChildExitsPromptly([&] { conn->shutdown(); }, std::chrono::seconds(5)));
  conn->flushInodes();
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(Stored("a", 1, "c"), "va");
  delete row;
}

TEST_F(MutationHandle, AnAppendHandsBackTheNewCells) {
  Seed("k", "c", "x");
  Sink sink;
  VektDBMutationHandle* append = MutationOf(APPEND, "k", "c", "y");
  append->send(client, Mutated, &sink);
  const MutationCall call = sink.calls.WaitFor(1).front();
  EXPECT_EQ(call.err, 0);
  EXPECT_EQ(call.cells, std::vector<std::string>{"c=xy"});
  EXPECT_EQ(Stored("k", 1, "c"), "xy");
  delete append;
}

TEST_F(MutationHandle, KindsWithoutARequestOfTheirOwnMakeNoHandle) {
  for (const uint32_t kind : {0u, 3u, 5u, 6u, 7u, 8u, 100u}) {
    VektDBMutationHandle* made = nullptr;
    EXPECT_EQ(
        VektDBMutationHandle::Create(Bytes("k"), 1, static_cast<VDB_MUTATION_TYPE>(kind), &made),
        EINVAL)
        << kind;
    EXPECT_EQ(made, nullptr);
  }
}

// Whatever the run and the buffer report, one callback with the documented code, and nothing
// held afterwards: a stale table is retried once (a second stale is final), a failed write's
// code is reported as a positive number, and a put without cells completes at once.
TEST_F(MutationHandle, EachSendCallsBackExactlyOnce) {
  Seed("k", "c", "x");
  const struct {
    const char* name;
    VDB_MUTATION_TYPE type;
    fs::DBProg proc;
    int status;
    bool always;  // Else only for the first run.
    int err;
  } kCases[] = {
      {"append stale once", APPEND, fs::AppendProc, ESTALE, false, 0},
      {"append stale twice", APPEND, fs::AppendProc, ESTALE, true, ESTALE},
      {"put stale once", PUT, fs::PutProc, ESTALE, false, 0},
      {"put stale twice", PUT, fs::PutProc, ESTALE, true, ESTALE},
      {"put fails", PUT, fs::PutProc, ENOSPC, true, ENOSPC},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // How many calls the layer makes in one run before it gives up on a stale table.
    cluster.ClearCalls();
    cluster.On(Table(c.proc)).Fail(ESTALE);
    Sink probe;
    VektDBMutationHandle* once = MutationOf(c.type, "p", "c", "v");
    once->retryCount = 1;  // No retry: one run.
    once->bufferable = false;
    once->send(client, Mutated, &probe);
    EXPECT_EQ(probe.calls.WaitFor(1).front().err, ESTALE);
    const size_t perRun = cluster.Count(Table(c.proc));
    cluster.ClearRules();
    delete once;

    cluster.ClearCalls();
    if (c.always) {
      cluster.On(Table(c.proc)).Fail(c.status);
    } else {
      cluster.On(Table(c.proc)).Times(static_cast<int>(perRun)).Fail(c.status);
    }
    Sink sink;
    VektDBMutationHandle* mutation = MutationOf(c.type, "k", "c", "y");
    mutation->bufferable = false;
    mutation->send(client, Mutated, &sink);
    const MutationCall call = sink.calls.WaitFor(1).front();
    EXPECT_EQ(call.err, c.err);
    if (c.status == ESTALE) {
      EXPECT_EQ(cluster.Count(Table(c.proc)), c.always ? 2 * perRun : perRun + 1);
    }
    cluster.ClearRules();
    std::promise<int32_t> flushed;
    client->enqueueFlushCall(Flushed, &flushed);
    EXPECT_EQ(flushed.get_future().get(), 0);
    EXPECT_EQ(sink.calls.size(), 1u);
    delete mutation;
  }

  Sink sink;
  VektDBMutationHandle* empty = MutationOf(PUT, "k", nullptr, nullptr);
  empty->send(client, Mutated, &sink);
  EXPECT_EQ(sink.calls.WaitFor(1).front().err, 0);
  delete empty;
  conn->LetGoThreadStock();  // The sending thread's own holds.
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// A put retried after a stale table waits in the pool's queue as a mutation still to be taken up:
// a later put of its row sent meanwhile goes in behind it, not into a buffer ahead of it, so the
// later value is the one stored.
TEST_F(MutationHandle, APutRetriedAfterAStaleTableKeepsItsPlaceBeforeLaterPuts) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  // Every worker waits on a reply to another connection's client, whose mutations are its own, for
  // a table of its own, whose flushes are its own.
  cluster.CreateTable("/busy", {.families = {{1, "f"}}});
  const fs::MiniCluster::Gate busy = cluster.On(Table(fs::PutProc))
                                         .Where([](const fs::MiniCluster::ObservedCall& call) {
                                           return call.data.starts_with("busy");
                                         })
                                         .Hold();
  std::atomic<bool> stale = true;
  cluster.On(Table(fs::PutProc))
      .Where([&stale](const fs::MiniCluster::ObservedCall& call) {
        return stale.load() && call.data.starts_with("k");
      })
      .Fail(ESTALE);
  VektDBConnectionHandle other(vek.get(), nullptr);
  VektDBClientHandle* const otherClient = other.getClientHandle();
  const uint32_t workers = fs::g_numThreadPoolThreads.load();
  std::vector<std::string> busyKeys;
  for (uint32_t i = 0; i < workers; ++i) busyKeys.push_back("busy" + std::to_string(i));
  Sink busySink;
  std::vector<VektDBMutationHandle*> handles;
  for (uint32_t i = 0; i < workers; ++i) {
    handles.push_back(MutationOf(PUT, busyKeys[i].c_str(), "c", "v"));
    handles.back()->vektMut->setTable("/busy", 5);
    handles.back()->bufferable = false;
    handles.back()->send(otherClient, Mutated, &busySink);
    busy.WaitFor(i + 1);
  }
  Sink older, newer;
  handles.push_back(MutationOf(PUT, "k", "c", "v1"));
  handles.back()->send(client, Mutated, &older);
  // Read while the put waits in its buffer, before the retry opens the table again.
  const fs::Fid table = handles.back()->inode().primaryFid();
  // Sent and answered stale; the retry queues behind the busy workers.
  std::promise<int32_t> flushed;
  client->enqueueFlushCall(Flushed, &flushed);
  // The retry counts as queued once it is; a client that never counts it shows as the put of v2
  // going in first.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!client->hasQueuedMutations(table, 0) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  stale = false;
  handles.push_back(MutationOf(PUT, "k", "c", "v2"));
  handles.back()->send(client, Mutated, &newer);
  // One worker, which takes both in turn: on two, queued handles start in order but run side by
  // side, which keeps no order for any two puts.
  busy.Release(0);
  EXPECT_EQ(older.calls.WaitFor(1).front().err, 0);
  busy.Open();
  EXPECT_EQ(flushed.get_future().get(), 0);
  std::promise<int32_t> flushedAll;
  client->enqueueFlushCall(Flushed, &flushedAll);
  EXPECT_EQ(flushedAll.get_future().get(), 0);
  EXPECT_EQ(newer.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("k", 1, "c"), "v2");
  size_t putsOfK = 0;
  for (const fs::MiniCluster::ObservedCall& call : cluster.Calls(Table(fs::PutProc))) {
    putsOfK += call.data.starts_with("k") ? 1 : 0;
  }
  EXPECT_GE(putsOfK, 3u) << "the first put of k was never answered stale";
  for (const MutationCall& call : busySink.calls.WaitFor(workers)) EXPECT_EQ(call.err, 0);
  std::promise<void> destroyed;
  otherClient->enqueueDestroyCall(
      [](int32_t, hb_client_t, void* extra) {
        static_cast<std::promise<void>*>(extra)->set_value();
      },
      &destroyed);
  destroyed.get_future().get();
  other.shutdown();
  fs::g_settings.putBufferPeriodicFlushInterval = 3;
  for (VektDBMutationHandle* handle : handles) delete handle;
}

// A put of a row whose run looked at the client's retries before an earlier put of the row was
// answered "stale table", and that reaches the put buffers only after that answer, is stored after
// the retry: here its run waits for room (one byte may be in flight) while the first is on the
// wire, and the answer comes meanwhile. Placed first, it would be sent ahead of the retry, or the
// retry would join its buffer behind it.
TEST_F(MutationHandle, APutPlacedWhileAnEarlierOneIsAnsweredStaleGoesBehindItsRetry) {
  struct Settings {
    uint64_t threshold = fs::g_settings.putBufferMemoryThreshold;
    ~Settings() {
      fs::g_settings.putBufferMemoryThreshold = threshold;
      fs::g_settings.putBufferPeriodicFlushInterval = 3;
    }
  } restore;
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  fs::g_settings.putBufferMemoryThreshold = 1;
  Sink older, newer;
  std::future<int> flushed;
  // The first request of the row is held, then answered stale, with the one resend that the call
  // makes of its own.
  StallThenStale stall(
      cluster, [](const fs::MiniCluster::ObservedCall& call) { return call.data.starts_with("k"); },
      2);
  VektDBMutationHandle* first = MutationOf(PUT, "k", "c", "v1");
  first->send(client, Mutated, &older);
  fs::TableState& state = vek->TableStateOf(first->inode());
  flushed = std::async(std::launch::async, [&] { return state.FlushPutBuffers(); });
  stall.WaitForFirst();
  VektDBMutationHandle* second = MutationOf(PUT, "k", "c", "v2");
  second->send(client, Mutated, &newer);
  const fs::TablePuts& puts = *state.puts().get<fs::TablePuts>();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (puts.numMemFullWaiters() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(puts.numMemFullWaiters(), 1) << "the second put's run never waited for room";
  stall.Answer();
  flushed.wait();
  // The retry flushes what it buffered; the second put may still wait in a buffer after it.
  EXPECT_EQ(older.calls.WaitFor(1).front().err, 0);
  std::promise<int32_t> flushedAll;
  client->enqueueFlushCall(Flushed, &flushedAll);
  EXPECT_EQ(flushedAll.get_future().get(), 0);
  EXPECT_EQ(newer.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(stall.answered(), 2);
  EXPECT_EQ(Stored("k", 1, "c"), "v2");
  delete first;
  delete second;
}

// While it lives, holds the worker of a run answered "stale table" inside it (an increment's, an
// append's) between the end of its turn and the queueing of its retry, until Release.
class HeldStaleRun {
 public:
  HeldStaleRun() {
    {
      const std::lock_guard lock(mutex_);
      arrived_ = 0;
      released_ = false;
    }
    VektDBMutationHandle::staleRunEndedForTest = &Hold;
  }
  HeldStaleRun(const HeldStaleRun&) = delete;
  HeldStaleRun& operator=(const HeldStaleRun&) = delete;
  ~HeldStaleRun() {
    VektDBMutationHandle::staleRunEndedForTest = nullptr;
    Release();
  }

  void WaitForRun() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [] { return arrived_ > 0; });
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // The process's, as the hook is: a held worker may still be inside once the object is gone.
  static void Hold() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [] { return released_; });
  }
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline int arrived_ = 0;
  static inline bool released_ = false;
};

// An increment or an append answered "stale table" inside its run keeps its place before a later
// put of its row. Its retry is held once its turn has ended: the put, sent then, takes its turn,
// and must wait for the retry rather than be stored first, where the retry would be applied over
// it (the increment added to the put's value, the append appended to it).
TEST_F(MutationHandle, AnIncrementOrAppendAnsweredStaleInItsRunKeepsItsPlaceBeforeALaterPut) {
  // Eight bytes, which an increment reads as a number; one applied after it would leave "AAAAAAAB".
  const std::string later = "AAAAAAAA";
  const struct {
    const char* what;
    fs::DBProg proc;
    std::function<VektDBMutationHandle*(const char* key)> make;
  } kCases[] = {
      {"increment", fs::IncrementProc,
       [](const char* key) {
         auto* inc = new VektDBMutationHandle(
             INCREMENT,
             std::make_unique<fs::VektCIncrement>(static_cast<char>(0), Bytes(key), strlen(key)));
         EXPECT_TRUE(inc->Publish(CKind::kMutation));
         inc->vektMut->setTable("/t", 2);
         hb_cell_t cell{};
         cell.family = const_cast<byte_t*>(Bytes("f"));
         cell.family_len = 1;
         cell.qualifier = const_cast<byte_t*>(Bytes("c"));
         cell.qualifier_len = 1;
         dynamic_cast<fs::VektCIncrement*>(inc->vektMut.get())->addCell(fs::VektCCell(cell), 1);
         return inc;
       }},
      {"append", fs::AppendProc, [](const char* key) { return MutationOf(APPEND, key, "c", "a"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("k-") + c.what;
    std::atomic<bool> stale = true;
    cluster.On(Table(c.proc))
        .Where([&stale](const fs::MiniCluster::ObservedCall&) { return stale.load(); })
        .Fail(ESTALE);
    Sink older, newer;
    VektDBMutationHandle* first = c.make(key.c_str());
    VektDBMutationHandle* put = MutationOf(PUT, key.c_str(), "c", later.c_str());
    {
      HeldStaleRun held;
      first->send(client, Mutated, &older);
      held.WaitForRun();
      stale = false;
      put->bufferable = false;
      put->send(client, Mutated, &newer);
      // While the retry is held, only a put that went ahead of it is answered.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(newer.calls.size(), 0u) << "the later put was stored before the retry";
    }
    EXPECT_EQ(older.calls.WaitFor(1).front().err, 0);
    EXPECT_EQ(newer.calls.WaitFor(1).front().err, 0);
    EXPECT_EQ(Stored(key, 1, "c"), later);
    cluster.ClearRules();
    delete first;
    delete put;
  }
}

// A buffer that follows one answered "stale table" holds back only its rows of that buffer's keys,
// which go again behind the retry; a row of another key shares no order with them and is sent,
// even one that has no retry left to go again with.
TEST_F(MutationHandle, ABufferBehindAStaleAnswerSendsItsRowsOfOtherKeys) {
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  const struct Restore {
    ~Restore() { fs::g_settings.putBufferPeriodicFlushInterval = 3; }
  } restore;
  Sink older, newer, other;
  std::future<int> flushed;
  // Only the first buffer's requests, which hold the one row of k.
  StallThenStale stall(
      cluster,
      [](const fs::MiniCluster::ObservedCall& call) {
        return call.As<fs::PutRequest>().compressedrows_size() == 1;
      },
      2);
  VektDBMutationHandle* first = MutationOf(PUT, "k", "c", "v1");
  first->send(client, Mutated, &older);
  fs::TableState& state = vek->TableStateOf(first->inode());
  flushed = std::async(std::launch::async, [&] { return state.FlushPutBuffers(); });
  stall.WaitForFirst();
  // Both into the next buffer of the range, which the run of the one without a retry flushes; it
  // waits for the first to be answered, as it holds k too.
  VektDBMutationHandle* second = MutationOf(PUT, "k", "c", "v2");
  second->send(client, Mutated, &newer);
  VektDBMutationHandle* lastTry = MutationOf(PUT, "m", "c", "vm");
  lastTry->retryCount = 1;
  lastTry->send(client, Mutated, &other);
  const fs::TablePuts& puts = *state.puts().get<fs::TablePuts>();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (puts.numOrderWaiters() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(puts.numOrderWaiters(), 1) << "the second buffer never waited for the first";
  stall.Answer();
  EXPECT_EQ(other.calls.WaitFor(1).front().err, 0);
  flushed.wait();
  EXPECT_EQ(older.calls.WaitFor(1).front().err, 0);
  std::promise<int32_t> flushedAll;
  client->enqueueFlushCall(Flushed, &flushedAll);
  EXPECT_EQ(flushedAll.get_future().get(), 0);
  EXPECT_EQ(newer.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(Stored("m", 1, "c"), "vm");
  EXPECT_EQ(Stored("k", 1, "c"), "v2");
  delete first;
  delete second;
  delete lastTry;
}

// A put answered "stale table" whose retry opens its path while an open of the path that began
// before the answer, and found the old table through the path's cached lookup, is still under way:
// that open ends naming the old table, which must stay gone for the retry's row rather than take it
// uncounted, to be answered stale again with no retry left. Whether the table was replaced at its
// path or the answer came for the table still there, the row is stored in the table at the path,
// called back once without error, and a later put of its row goes there too without another open.
TEST_F(MutationHandle, AnOpenBegunBeforeATableWasFoundGoneLeavesItGoneForTheRetry) {
  const struct Restore {
    ~Restore() { fs::g_settings.putBufferPeriodicFlushInterval = 3; }
  } restore;
  fs::g_settings.putBufferPeriodicFlushInterval = 3600;
  const struct {
    const char* name;
    bool replaced;
  } kCases[] = {{"answered stale in place", false}, {"replaced at its path", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sink first, older, newer;
    std::vector<VektDBMutationHandle*> handles;
    const auto put = [&](const char* value, bool bufferable, Sink* sink) {
      handles.push_back(MutationOf(PUT, "k", "c", value));
      handles.back()->bufferable = bufferable;
      handles.back()->send(client, Mutated, sink);
    };
    put("v0", false, &first);
    ASSERT_EQ(first.calls.WaitFor(1).front().err, 0);  // The table open, its schema loaded.
    put("v1", true, &older);                           // Buffered, on the old table.
    EarlyOpen early(cluster, *conn);  // Resolved to the old table, its schema's reply held.
    std::atomic<bool> stale = !c.replaced;
    cluster.On(Table(fs::PutProc))
        .Where([&stale](const fs::MiniCluster::ObservedCall&) { return stale.load(); })
        .Fail(ESTALE);
    if (c.replaced) {
      cluster.Remove("/t");
      tablets = cluster.CreateTable("/t", {.families = {{1, "f"}, {2, "g"}}});
    }
    std::promise<int32_t> flushed;
    client->enqueueFlushCall(Flushed, &flushed);
    // The retry has found the table gone and waits for the early open: both hold its entry.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conn->EntryForTest("/t").first < 2 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    EXPECT_EQ(conn->EntryForTest("/t").first, 2) << "the retry never waited for the early open";
    stale = false;
    EXPECT_EQ(early.Finish(), 0);
    const std::vector<MutationCall> calls = older.calls.WaitFor(1);
    EXPECT_EQ(calls.front().err, 0);
    EXPECT_EQ(flushed.get_future().get(), 0);
    EXPECT_EQ(Stored("k", 1, "c"), "v1");

    const size_t opens = cluster.Count(Table(fs::ColumnFamilyScanProc));
    put("v2", true, &newer);
    std::promise<int32_t> flushedAll;
    client->enqueueFlushCall(Flushed, &flushedAll);
    EXPECT_EQ(flushedAll.get_future().get(), 0);
    EXPECT_EQ(newer.calls.WaitFor(1).front().err, 0);
    EXPECT_EQ(Stored("k", 1, "c"), "v2");
    EXPECT_EQ(cluster.Count(Table(fs::ColumnFamilyScanProc)), opens) << "the path was opened again";
    EXPECT_EQ(older.calls.size(), 1u);
    cluster.ClearRules();
    for (VektDBMutationHandle* handle : handles) delete handle;
  }
}

// A second send while the first is in flight is warned of, refused on the sender's thread and
// leaves the first to complete.
TEST_F(MutationHandle, ASecondSendInFlightIsWarnedOfAndRefused) {
  fs::TraceCapture capture;
  fs::GTrace::SetLevel(fs::Module::LibHdfsApi, fs::TraceLevel::Warn);
  const fs::MiniCluster::Gate gate = cluster.On(Table(fs::PutProc)).Hold();
  Sink first;
  VektDBMutationHandle* mutation = MutationOf(PUT, "k", "c", "x");
  mutation->bufferable = false;
  mutation->send(client, Mutated, &first);
  gate.WaitFor(1);
  Sink second;
  mutation->send(client, Mutated, &second);
  ASSERT_EQ(second.calls.size(), 1u);
  const MutationCall refused = second.calls.WaitFor(1).front();
  EXPECT_EQ(refused.err, EINVAL);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  const std::string text = capture.Take();
  fs::GTrace::SetLevel(fs::Module::LibHdfsApi, fs::TraceLevel::Err);
  EXPECT_THAT(text, testing::HasSubstr("WARN LibHdfsApi src/api/table/runtime/mutation_handle.cc"));
  EXPECT_THAT(text, testing::HasSubstr("An asynchronous operation is already in progress. The "
                                       "results of this operation will be non-deterministic"));
  gate.Open();
  EXPECT_EQ(first.calls.WaitFor(1).front().err, 0);
  EXPECT_EQ(second.calls.size(), 1u);
  delete mutation;
}

// What a caller that sends its handle again and again shares with the handle's callback.
struct Resender {
  VektDBMutationHandle* handle = nullptr;
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  int againLeft = 0;  // Sends still to make inside the callback; read where the callback runs.
};

void EndedOrSentAgain(int32_t err, hb_client_t client, hb_mutation_t, hb_result_t result,
                      void* extra) {
  auto* caller = static_cast<Resender*>(extra);
  if (result != nullptr) CellsAndDestroy(result);
  if (err != 0) caller->failed.fetch_add(1);
  if (caller->againLeft > 0) {
    --caller->againLeft;
    caller->handle->send(Behind<VektDBClientHandle>(client, CKind::kClient), EndedOrSentAgain,
                         extra);
    return;
  }
  caller->ended.fetch_add(1, std::memory_order_release);
}

// Callers that send their own handle again and again on threads of their own, while flush calls
// send the buffers: a row taken on its sender's thread is completed on the high-priority pool.
// Each send calls back once, and the caller's thread then has the handle back with what the
// completion wrote: half the callers learn it from their callback, which now and then sends the
// handle again itself, on the worker; half from the handle no longer being in flight.
TEST_F(MutationHandle, ACallerHasItsHandleBackOnceASendTakenOnItsThreadHasEnded) {
  constexpr int kCallers = 4;
  constexpr int kRounds = 200;
  static constexpr const char* kKeys[kCallers] = {"s0", "s1", "s2", "s3"};
  Resender callers[kCallers];
  std::atomic<bool> sending = true;
  std::thread flusher([&] {
    while (sending.load()) {
      std::promise<int32_t> flushed;
      client->enqueueFlushCall(Flushed, &flushed);
      EXPECT_EQ(flushed.get_future().get(), 0);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      Resender& caller = callers[t];
      caller.handle = MutationOf(PUT, kKeys[t], "c", "v");
      const bool byCallback = t % 2 == 0;
      for (int round = 0; round < kRounds; ++round) {
        // The handle is this thread's again: what the last completion wrote is seen here.
        EXPECT_EQ(caller.handle->vdbInode, nullptr);
        // The callback may still be running once the handle is out of flight: only a caller that
        // waits for it changes what it reads.
        if (byCallback) caller.againLeft = round % 8 == 0 ? 2 : 0;
        caller.handle->send(client, EndedOrSentAgain, &caller);
        if (byCallback) {
          while (caller.ended.load(std::memory_order_acquire) != round + 1) {
            std::this_thread::yield();
          }
        } else {
          while (caller.handle->inFlight()) std::this_thread::yield();
        }
      }
      while (caller.ended.load(std::memory_order_acquire) != kRounds) std::this_thread::yield();
      while (caller.handle->inFlight()) std::this_thread::yield();
      delete caller.handle;
    });
  }
  for (std::thread& thread : threads) thread.join();
  sending = false;
  flusher.join();
  for (const Resender& caller : callers) {
    EXPECT_EQ(caller.ended.load(), kRounds);
    EXPECT_EQ(caller.failed.load(), 0);
  }
}

}  // namespace
}  // namespace vekt::db

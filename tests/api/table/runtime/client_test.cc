// A client's flush and destroy records against the operations sent through it, driven by
// operations of the test's own that complete when the test says.
#include "api/table/runtime/client.h"

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "cluster/call/async.h"
#include "dispatch/dispatch_wa.h"
#include "dispatch/pool_settings.h"
#include "dispatch/thread_pool.h"
#include "tests/support/threads.h"

namespace vekt::db {
namespace {

// What happened, in order.
struct Log {
  std::mutex mutex;
  std::vector<int> completed;                          // Operation ids, as their callbacks ran.
  std::vector<std::pair<int, std::set<int>>> flushes;  // Each flush, and what had completed.
  int destroys = 0;
  bool destroyedLast = true;
};

// An operation that a worker takes up and that completes when the test calls Complete: as a
// mutation, a dequeue first and then a completion; as a get, a completion alone.
class Operation final : public VektDBHandle {
 public:
  Operation(int id, bool isMutation, VektDBClientHandle* client, Log& log)
      : VektDBHandle(OP), id_(id), isMutation_(isMutation), log_(log) {
    vdbClient = client;
  }

  void doWork() override {
    if (isMutation_) vdbClient->dequeueMutation(sequenceNumber, queuedTable);
    const std::lock_guard lock(mutex_);
    takenUp_ = true;
    changed_.notify_all();
  }

  // After the worker has taken it up. May fire the client's records, and delete it.
  void Complete() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return takenUp_; });
    }
    {
      const std::lock_guard lock(log_.mutex);
      log_.completed.push_back(id_);
      if (log_.destroys != 0) log_.destroyedLast = false;
    }
    vdbClient->operationFlushed(isMutation_, isMutation_ ? sequenceNumber : UINT64_MAX);
  }

  bool isMutation() const { return isMutation_; }

 private:
  const int id_;
  const bool isMutation_;
  Log& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool takenUp_ = false;
};

struct Flush {
  Log* log;
  int id;
};

void Flushed(int32_t err, hb_client_t, void* extra) {
  auto* flush = static_cast<Flush*>(extra);
  EXPECT_EQ(err, 0);
  const std::lock_guard lock(flush->log->mutex);
  flush->log->flushes.emplace_back(
      flush->id, std::set<int>(flush->log->completed.begin(), flush->log->completed.end()));
}

void Destroyed(int32_t err, hb_client_t, void* extra) {
  EXPECT_EQ(err, 0);
  auto* log = static_cast<Log*>(extra);
  const std::lock_guard lock(log->mutex);
  ++log->destroys;
}

class ClientRecords : public testing::Test {
 protected:
  ClientRecords() { EXPECT_EQ(fs::VektThreadPool::Init(), 0); }
  ~ClientRecords() override { conn.shutdown(); }

  // No tables: a flush of the put buffers finds none.
  VektDBConnectionHandle conn{nullptr, nullptr};
};

// Each flush fires after the callbacks of every mutation sent before it, and only those; gets do
// not hold it back; the destroy fires last, once everything has completed; each fires once.
TEST_F(ClientRecords, FlushesWaitForEarlierMutationsAndTheDestroyForEverything) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Log log;
    VektDBClientHandle* client = conn.getClientHandle();
    std::vector<std::unique_ptr<Operation>> operations;
    std::vector<Operation*> pending;
    std::vector<std::unique_ptr<Flush>> flushes;
    std::vector<std::set<int>> awaited;  // Per flush: the mutations sent before it, unfinished.
    std::set<int> unfinishedMutations;
    for (int step = 0; step < 120; ++step) {
      const unsigned choice = random() % 10;
      if (choice < 5) {
        const int id = static_cast<int>(operations.size());
        const bool isMutation = random() % 4 != 0;
        operations.push_back(std::make_unique<Operation>(id, isMutation, client, log));
        ASSERT_TRUE(client->enqueueOperation(operations.back().get(), isMutation));
        pending.push_back(operations.back().get());
        if (isMutation) unfinishedMutations.insert(id);
      } else if (choice < 7) {
        flushes.push_back(std::make_unique<Flush>(Flush{&log, static_cast<int>(flushes.size())}));
        awaited.push_back(unfinishedMutations);
        client->enqueueFlushCall(Flushed, flushes.back().get());
      } else if (!pending.empty()) {
        const size_t at = random() % pending.size();
        Operation* done = pending[at];
        pending.erase(pending.begin() + static_cast<ptrdiff_t>(at));
        unfinishedMutations.erase(
            static_cast<int>(std::find_if(operations.begin(), operations.end(),
                                          [done](const auto& op) { return op.get() == done; }) -
                             operations.begin()));
        done->Complete();
      }
    }
    client->enqueueDestroyCall(Destroyed, &log);
    for (Operation* done : pending) done->Complete();

    const std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.destroys, 1);
    EXPECT_TRUE(log.destroyedLast);
    ASSERT_EQ(log.flushes.size(), flushes.size());
    std::vector<int> order;
    for (const auto& [id, completedThen] : log.flushes) {
      order.push_back(id);
      for (int mutation : awaited[id]) {
        EXPECT_TRUE(completedThen.contains(mutation)) << "flush " << id << " mutation " << mutation;
      }
    }
    // Flushes that fall due together fire in the order they were made.
    for (size_t i = 1; i < order.size(); ++i) {
      if (awaited[order[i]] == awaited[order[i - 1]]) {
        EXPECT_LT(order[i - 1], order[i]);
      }
    }
  }
}

// Senders count the mutations that their buffers take without the client's lock, each in its own
// slot, and end each one a few counts later, while another thread asks for flushes as fast as they
// are called back: each flush waits for every mutation counted before it was asked for, and none
// waits for ever. The loops are tight, so that a record's numbers are often taken while a sender
// is between its entry and its count.
TEST_F(ClientRecords, FlushesRacingLocklessCountsWaitForEveryMutationCountedBefore) {
  constexpr int kSenders = 4, kEach = 50'000, kInFlight = 8;
  VektDBClientHandle* client = conn.getClientHandle();
  std::array<std::atomic<int>, kSenders> counted{};  // Of each sender's, those counted,
  std::array<std::atomic<int>, kSenders> ending{};   // and those whose end has begun.
  std::atomic<int> sending = kSenders;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      std::vector<std::unique_ptr<VektDBHandle>> ring;
      for (int i = 0; i < kInFlight; ++i) ring.push_back(std::make_unique<VektDBHandle>(OP));
      for (int i = 0; i < kEach + kInFlight; ++i) {
        VektDBHandle& op = *ring[static_cast<size_t>(i % kInFlight)];
        if (i >= kInFlight) {
          ending[t].store(i - kInFlight + 1);
          client->operationFlushed(true, op.sequenceNumber);
        }
        if (i >= kEach) continue;
        client->countTakenMutation(&op, static_cast<size_t>(t));
        counted[t].store(i + 1);
      }
      --sending;
    });
  }
  struct Check {
    std::array<int, kSenders> before{};
    std::array<std::atomic<int>, kSenders>* ending;
    int early = 0;
    std::promise<void> called;
  };
  int flushes = 0, early = 0;
  while (sending > 0) {
    Check check{.ending = &ending};
    for (int t = 0; t < kSenders; ++t) check.before[t] = counted[t].load();
    client->enqueueFlushCall(
        [](int32_t err, hb_client_t, void* extra) {
          EXPECT_EQ(err, 0);
          auto* c = static_cast<Check*>(extra);
          for (int t = 0; t < kSenders; ++t) c->early += (*c->ending)[t].load() < c->before[t];
          c->called.set_value();
        },
        &check);
    if (check.called.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a flush never called back";
      std::abort();  // Its record still points at this frame.
    }
    early += check.early;
    ++flushes;
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(early, 0) << "flushes called back before mutations counted before them ended";
  EXPECT_GT(flushes, 1);
  Log log;
  client->enqueueDestroyCall(Destroyed, &log);
  EXPECT_EQ(log.destroys, 1);
}

TEST_F(ClientRecords, AFlushIsNotHeldBackByMutationsSentAfterIt) {
  Log log;
  VektDBClientHandle* client = conn.getClientHandle();
  Operation before(0, true, client, log);
  Operation after(1, true, client, log);
  ASSERT_TRUE(client->enqueueOperation(&before, true));
  Flush flush{&log, 0};
  client->enqueueFlushCall(Flushed, &flush);
  ASSERT_TRUE(client->enqueueOperation(&after, true));
  before.Complete();
  {
    const std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.flushes.size(), 1u);
  }
  EXPECT_EQ(conn.numClientsForTest(), 1u);
  client->enqueueDestroyCall(Destroyed, &log);
  EXPECT_EQ(log.destroys, 0);
  after.Complete();
  EXPECT_EQ(log.destroys, 1);
  EXPECT_EQ(conn.numClientsForTest(), 0u);
}

// Gets end on many threads at once while the destroy waits for them: it fires once, on whichever
// thread ends the last, after every get's end has been counted.
TEST_F(ClientRecords, TheDestroyComesAfterGetsEndingOnManyThreads) {
  constexpr int kThreads = 4, kGetsEach = 2'000;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    struct Ends {
      std::atomic<int> ended{0};
      std::atomic<int> destroys{0};
      std::atomic<int> endedAtDestroy{-1};
    } ends;
    VektDBClientHandle* client = conn.getClientHandle();
    for (int i = 0; i < kThreads * kGetsEach; ++i) client->countOperation();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kGetsEach; ++i) {
          ends.ended.fetch_add(1);
          client->operationFlushed(false, UINT64_MAX);
        }
      });
    }
    client->enqueueDestroyCall(
        [](int32_t err, hb_client_t, void* extra) {
          EXPECT_EQ(err, 0);
          auto* seen = static_cast<Ends*>(extra);
          seen->endedAtDestroy = seen->ended.load();
          seen->destroys.fetch_add(1);
        },
        &ends);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ends.destroys.load(), 1);
    EXPECT_EQ(ends.endedAtDestroy.load(), kThreads * kGetsEach);
    EXPECT_EQ(conn.numClientsForTest(), 0u);
  }
}

// Flush and destroy callbacks as they begin and end, in order.
struct Sequence {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool release = false;  // Lets a held flush callback return.

  void Note(const std::string& what) {
    const std::lock_guard lock(mutex);
    seen.push_back(what);
    changed.notify_all();
  }
  std::vector<std::string> Seen() {
    const std::lock_guard lock(mutex);
    return seen;
  }
};

struct Named {
  Sequence* sequence;
  std::string name;
  VektDBClientHandle* client = nullptr;  // For a flush callback that asks, in turn,
  Named* flushToAsk = nullptr;           // for this flush
  Named* destroyToAsk = nullptr;         // and this destroy.
  bool held = false;                     // Returns only once the test says.
};

void NamedDestroy(int32_t err, hb_client_t, void* extra) {
  auto* call = static_cast<Named*>(extra);
  EXPECT_EQ(err, 0);
  call->sequence->Note(call->name);
}

void NamedFlush(int32_t err, hb_client_t, void* extra) {
  auto* call = static_cast<Named*>(extra);
  Sequence& sequence = *call->sequence;
  EXPECT_EQ(err, 0);
  sequence.Note(call->name + " begins");
  if (call->flushToAsk != nullptr) call->client->enqueueFlushCall(NamedFlush, call->flushToAsk);
  if (call->destroyToAsk != nullptr)
    call->client->enqueueDestroyCall(NamedDestroy, call->destroyToAsk);
  if (call->held) {
    std::unique_lock lock(sequence.mutex);
    sequence.changed.wait(lock, [&] { return sequence.release; });
  }
  sequence.Note(call->name + " ends");
}

// While a flush callback runs on one thread, a later flush and the destroy fall due on another:
// each starts only once the callback before it has returned, the destroy last.
TEST_F(ClientRecords, CallbacksThatFallDueWhileOneRunsWaitForItInOrder) {
  Log log;
  Sequence sequence;
  VektDBClientHandle* client = conn.getClientHandle();
  Operation first(0, true, client, log);
  Operation second(1, true, client, log);
  Operation get(2, false, client, log);
  Named held{.sequence = &sequence, .name = "flush 1", .held = true};
  Named later{.sequence = &sequence, .name = "flush 2"};
  Named destroy{.sequence = &sequence, .name = "destroy"};
  ASSERT_TRUE(client->enqueueOperation(&first, true));
  client->enqueueFlushCall(NamedFlush, &held);
  ASSERT_TRUE(client->enqueueOperation(&second, true));
  client->enqueueFlushCall(NamedFlush, &later);
  ASSERT_TRUE(client->enqueueOperation(&get, false));
  client->enqueueDestroyCall(NamedDestroy, &destroy);

  std::thread other([&] { first.Complete(); });  // The first flush falls due there, and holds.
  {
    std::unique_lock lock(sequence.mutex);
    sequence.changed.wait(lock, [&] { return !sequence.seen.empty(); });
  }
  second.Complete();  // The second flush falls due here,
  get.Complete();     // and then the destroy.
  EXPECT_THAT(sequence.Seen(), testing::ElementsAre("flush 1 begins"));
  {
    const std::lock_guard lock(sequence.mutex);
    sequence.release = true;
  }
  sequence.changed.notify_all();
  other.join();
  EXPECT_THAT(sequence.Seen(), testing::ElementsAre("flush 1 begins", "flush 1 ends",
                                                    "flush 2 begins", "flush 2 ends", "destroy"));
  EXPECT_EQ(conn.numClientsForTest(), 0u);
}

// Asked for inside a flush callback with nothing in flight, a flush runs at once when nothing
// else is due, and after what is otherwise; the destroy waits for the callback to return.
TEST_F(ClientRecords, RecordsAskedForInsideAFlushCallbackKeepTheirPlace) {
  Log log;
  Sequence sequence;
  VektDBClientHandle* client = conn.getClientHandle();
  Operation mutation(0, true, client, log);
  Named alone{.sequence = &sequence, .name = "alone"};
  Named destroy{.sequence = &sequence, .name = "destroy"};
  Named behind{.sequence = &sequence,
               .name = "behind",
               .client = client,
               .flushToAsk = &alone,
               .destroyToAsk = &destroy};
  Named first{.sequence = &sequence, .name = "first", .client = client, .flushToAsk = &behind};
  Named second{.sequence = &sequence, .name = "second"};
  ASSERT_TRUE(client->enqueueOperation(&mutation, true));
  client->enqueueFlushCall(NamedFlush, &first);
  client->enqueueFlushCall(NamedFlush, &second);
  mutation.Complete();  // Both flushes fall due; the first asks for one behind the second.
  EXPECT_THAT(sequence.Seen(), testing::ElementsAre("first begins", "first ends", "second begins",
                                                    "second ends", "behind begins", "alone begins",
                                                    "alone ends", "behind ends", "destroy"));
  EXPECT_EQ(conn.numClientsForTest(), 0u);
}

// A replication operation queued through an admin holds its destroy back without blocking it.
class Replication final : public VektDBHandle {
 public:
  Replication() : VektDBHandle(OP) {}
  void doWork() override {
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return go; });
    lock.unlock();
    vdbAdmin->replicationDone();
  }
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
};

TEST_F(ClientRecords, AnAdminIsDestroyedOnceItsReplicationOperationsAreDone) {
  VektDBAdminHandle* admin = conn.getAdminHandle();
  Replication replication;
  replication.vdbAdmin = admin;
  ASSERT_TRUE(admin->enqueueRepl(&replication));
  std::atomic<int> destroyed = 0;
  admin->Destroy(
      [](int32_t err, hb_admin_t, void* extra) {
        EXPECT_EQ(err, 0);
        ++*static_cast<std::atomic<int>*>(extra);
      },
      &destroyed);
  EXPECT_EQ(conn.numAdminsForTest(), 1u);
  EXPECT_EQ(destroyed, 0);
  {
    const std::lock_guard lock(replication.mutex);
    replication.go = true;
  }
  replication.released.notify_all();
  ASSERT_TRUE(test::Eventually([&] { return destroyed == 1; }));
  EXPECT_TRUE(test::Eventually([&] { return conn.numAdminsForTest() == 0; }));
}

// A scanner's steps run one after another on the one queue chosen for its first, and count against
// the client's destroy like any operation.
struct Steps final : VektDBHandle {
  Steps() : VektDBHandle(OP) {}
  static void Step(void* arg, int err) {
    auto* steps = static_cast<Steps*>(arg);
    EXPECT_EQ(err, 0);
    {
      const std::lock_guard lock(steps->mutex);
      steps->queues.push_back(fs::CurrentWorkQueue());
    }
    steps->vdbClient->operationFlushed(false, UINT64_MAX);
  }
  std::mutex mutex;
  std::vector<uint32_t> queues;
  int qid = 0;
  fs::GlobalDispatchWA wa{};
};

TEST_F(ClientRecords, ScannerStepsKeepToOneWorkQueue) {
  Log log;
  VektDBClientHandle* client = conn.getClientHandle();
  Steps steps;
  steps.vdbClient = client;
  for (int i = 0; i < 3; ++i) {
    client->enqueueAsyncOp(&steps, &steps.qid, Steps::Step, &steps.wa);
    ASSERT_TRUE(test::Eventually([&] {
      const std::lock_guard lock(steps.mutex);
      return steps.queues.size() == static_cast<size_t>(i + 1);
    }));
  }
  EXPECT_GE(steps.qid, 6);
  EXPECT_THAT(steps.queues, testing::Each(static_cast<uint32_t>(steps.qid)));
  // The last step may not yet have told the client it is done: the destroy can wait for it.
  client->enqueueDestroyCall(Destroyed, &log);
  EXPECT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(log.mutex);
    return log.destroys == 1;
  }));
}

// Scanner steps go to the DB async work queues in turn, from the process's first number on.
TEST(Handles, QueuesAreTakenInTurnAndHandlesStartUnnumbered) {
  fs::g_numDBAsyncWorkThreads = 6;
  std::vector<int> queues;
  for (int i = 0; i < 7; ++i) queues.push_back(GetDBAsyncWorkQid());
  EXPECT_THAT(queues, testing::ElementsAre(7, 8, 9, 10, 11, 6, 7));
  fs::g_numDBAsyncWorkThreads = 16;
  std::set<int> all;
  for (int i = 0; i < 32; ++i) all.insert(GetDBAsyncWorkQid());
  EXPECT_EQ(all.size(), 16u);
  EXPECT_EQ(*all.begin(), 6);
  EXPECT_EQ(*all.rbegin(), 21);
  fs::g_numDBAsyncWorkThreads = 6;
  // The two counters are apart.
  EXPECT_EQ(getNextMutSequenceNumber(), 1u);

  Log log;
  const Operation fresh(0, false, nullptr, log);
  EXPECT_EQ(fresh.sequenceNumber, UINT64_MAX);
  EXPECT_EQ(fresh.vdbAdmin, nullptr);
}

}  // namespace
}  // namespace vekt::db

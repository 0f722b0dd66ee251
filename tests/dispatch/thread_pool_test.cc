#include "dispatch/thread_pool.h"

#include <gmock/gmock.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_wrapper.h"
#include "dispatch/dispatch.h"
#include "dispatch/idle_workers.h"
#include "dispatch/pool_settings.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using test::Eventually;
using test::ThreadNames;
using testing::ElementsAre;
using Pool = VektThreadPool;

// A handle that frees itself.
class Work final : public ClientAsyncHandle {
 public:
  explicit Work(std::function<void()> body) : body_(std::move(body)) {}
  void doWork() override {
    body_();
    delete this;
  }

 private:
  std::function<void()> body_;
};

// Whether a thread of this process sleeps, and how often it has gone to sleep.
struct Sleeps {
  bool now = false;
  long count = 0;
};

Sleeps SleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  Sleeps sleeps;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) sleeps.now = line.find("S (sleeping)") != std::string::npos;
    if (line.starts_with("voluntary_ctxt_switches:")) sleeps.count = std::stol(line.substr(24));
  }
  return sleeps;
}

// How often the calling thread has gone to sleep and has been preempted.
struct Switches {
  long slept = 0;
  long preempted = 0;
};

Switches SwitchesOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

int PinTo(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(tid, sizeof(one), &one);
}

// Keeps the calling thread on one processor while it lives.
class PinnedHere {
 public:
  explicit PinnedHere(int cpu) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    PinTo(0, cpu);
  }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;
  ~PinnedHere() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

// The processor time a thread of this process has had.
std::chrono::nanoseconds CpuTimeOf(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t nanos = 0;
  stat >> nanos;
  return std::chrono::nanoseconds(nanos);
}

void ExpectQueuesServed(uint32_t asyncWorkThreads) {
  for (uint32_t qid = 4; qid < 6 + asyncWorkThreads; ++qid) {
    GlobalDispatchWA item;
    SyncWrapper sync;
    const auto tellQueue = [](void* arg, int) { SyncWrapper::Signal(arg, GetMyQid()); };
    GlobalDispatch::ExecuteAt(qid, tellQueue, &sync, 0, 0, &item);
    EXPECT_EQ(sync.Wait(), static_cast<int>(qid));
  }
  EXPECT_THAT(ThreadNames("ZIVUWorker"), ElementsAre("ZIVUWorker0", "ZIVUWorker1"));
  EXPECT_EQ(ThreadNames("DBAsyncWork").size() + ThreadNames("FsrvWorker").size(), asyncWorkThreads);
  EXPECT_EQ(g_numDBAsyncWorkThreads, asyncWorkThreads);
}

TEST(ThreadPool, AFullQueueHoldsProducersBackButNotCompletions) {
  static uint64_t waiting, waitingHighPri;
  static std::latch started(1), gate(1);
  static std::atomic<int> done;
  Pool::SetQueueCounters(&waiting, &waitingHighPri);
  g_maxThreadPoolQueueSize = 2;
  ASSERT_EQ(Pool::Init(), 0);

  const auto hold = [] {
    started.count_down();
    gate.wait();
  };
  const auto count = [] { ++done; };
  ASSERT_TRUE(Pool::EnqueueHandle(new Work(hold), true));
  started.wait();
  EXPECT_TRUE(Pool::EnqueueHandle(new Work(count), true));
  EXPECT_TRUE(Pool::EnqueueHandle(new Work(count), true));
  auto* third = new Work(count);
  EXPECT_TRUE(Pool::NormalQueueLooksFull());
  EXPECT_FALSE(Pool::EnqueueHandle(third, true));

  std::atomic<bool> admitted = false;
  std::jthread producer([&] { admitted = Pool::EnqueueHandle(third, false); });
  for (int i = 0; i < 100; ++i) Pool::EnqueueHighPriHandle(new Work(count));
  EXPECT_TRUE(Eventually([] { return done == 100; }));
  EXPECT_FALSE(admitted);
  EXPECT_EQ(std::atomic_ref(waiting).load(), 2u);
  EXPECT_EQ(std::atomic_ref(waitingHighPri).load(), 0u);

  gate.count_down();
  EXPECT_TRUE(Eventually([&] { return admitted && done == 103; }));
  EXPECT_EQ(std::atomic_ref(waiting).load(), 0u);
  EXPECT_FALSE(Pool::NormalQueueLooksFull());
}

TEST(ThreadPool, WorkersThatQueueMoreWorkFinish) {
  g_numThreadPoolThreads = 3;
  g_maxThreadPoolQueueSize = 2;
  g_maxThreadPoolBatchSize = 4;
  ASSERT_EQ(Pool::Init(), 0);
  static std::atomic<int> leaves;
  static void (*const fork)(int) = [](int depth) {
    if (depth == 0) return void(++leaves);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(Pool::EnqueueHandle(new Work([=] { fork(depth - 1); }), false));
    }
  };
  std::jthread producers[6];
  for (auto& producer : producers) producer = std::jthread(fork, 5);
  EXPECT_TRUE(Eventually([] { return leaves == 6 * 1024; }));
}

// A handle that is about to wait gives back the rest of its worker's batch: queued behind it, two
// handles that this one waits for run in their order on the other worker, which would otherwise
// never see them. Off a worker the call does nothing.
TEST(ThreadPool, AHandleThatWaitsLetsAnotherWorkerRunTheRestOfItsBatch) {
  g_maxThreadPoolBatchSize = 128;
  static auto* const pool = new Pool(false);  // Its workers never end.
  ASSERT_EQ(pool->init(2, 0), 0);
  Pool::LetOthersTakeTheRest();
  // Static: a handle may outlive a failed run of the test.
  static std::latch releaseFirst(1), releaseSecond(1);
  static std::mutex mtx;
  static std::vector<int> order;
  static std::atomic<int> rest = 0;     // Of the two behind the first, those that ran.
  static std::atomic<int> waited = -1;  // 1: the first saw both run while it waited.
  static const auto note = [](int which) {
    const std::lock_guard lock(mtx);
    order.push_back(which);
  };
  // One at a time, so that each holds a worker of its own.
  static std::atomic<int> held = 0;
  for (std::latch* release : {&releaseFirst, &releaseSecond}) {
    ASSERT_TRUE(pool->enqueueHandle(new Work([release] {
                                      ++held;
                                      release->wait();
                                    }),
                                    false));
    const int expected = release == &releaseFirst ? 1 : 2;
    ASSERT_TRUE(Eventually([expected] { return held == expected; }));
  }
  // Queued while both workers are held, so that the first to be free takes all three at once.
  ASSERT_TRUE(pool->enqueueHandle(new Work([] {
                                    note(1);
                                    Pool::LetOthersTakeTheRest();
                                    waited = Eventually([] { return rest == 2; }) ? 1 : 0;
                                  }),
                                  false));
  for (int which : {2, 3}) {
    ASSERT_TRUE(pool->enqueueHandle(new Work([which] {
                                      note(which);
                                      ++rest;
                                    }),
                                    false));
  }
  releaseFirst.count_down();
  ASSERT_TRUE(Eventually([] {
    const std::lock_guard lock(mtx);
    return !order.empty();
  }));
  releaseSecond.count_down();
  ASSERT_TRUE(Eventually([] { return waited != -1; }));
  EXPECT_EQ(waited, 1);
  const std::lock_guard lock(mtx);
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

// A high-priority worker asks for each handle of its batch (its fields, then what they point at)
// before the handle starts, and never after: a started handle may be freed at any moment.
TEST(ThreadPool, AHighPriorityBatchAsksForEachHandleBeforeItStartsAndNeverAfter) {
  g_maxThreadPoolBatchSize = 128;
  static auto* const pool = new Pool(true);  // Its workers never end.
  ASSERT_EQ(pool->init(1, 0), 0);
  constexpr int kCount = 20;
  // Static: a handle may outlive a failed run of the test.
  static std::array<std::atomic<int>, kCount> started{}, fields{}, parts{};
  static std::atomic<int> late = 0, ran = 0;
  class Asked final : public ClientAsyncHandle {
   public:
    explicit Asked(int at) : at_(at) {}
    void doWork() override {
      started[at_] = 1;
      // What was asked for before it started.
      if (fields[at_] == 0 || parts[at_] == 0) ++late;
      ++ran;
      delete this;
    }
    void Prefetch(bool deep) const override {
      if (started[at_] != 0) ++late;
      ++(deep ? parts : fields)[at_];
    }

   private:
    const int at_;
  };
  // Queued while the one worker is held, so that it takes them all as one batch.
  static std::latch release(1);
  static std::atomic<bool> held = false;
  ASSERT_TRUE(pool->enqueueHandle(new Work([] {
                                    held = true;
                                    release.wait();
                                  }),
                                  false));
  ASSERT_TRUE(Eventually([] { return held.load(); }));
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(pool->enqueueHandle(new Asked(i), false));
  release.count_down();
  ASSERT_TRUE(Eventually([] { return ran == kCount; }));
  EXPECT_EQ(late, 0);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(fields[i], 1) << i;
    EXPECT_EQ(parts[i], 1) << i;
  }
}

// Handles that take turns, given back by two workers one after the other, come out of the queue in
// the order the workers took them, although the later hand-back goes to the queue's head: a third
// worker that takes both at once runs the earlier turn first, rather than wait in the later one for
// the turn that it holds itself.
TEST(ThreadPool, TurnsGivenBackByTwoWorkersKeepTheOrderTheyWereTaken) {
  g_maxThreadPoolBatchSize = 128;
  static auto* const pool = new Pool(false);  // Its workers never end.
  ASSERT_EQ(pool->init(3, 0), 0);
  // Static: a handle may outlive a failed run of the test.
  static std::mutex mtx;
  static std::vector<int> order;
  static std::latch giveBack[2] = {std::latch(1), std::latch(1)};
  static std::latch release(1), end(1);
  static std::atomic<int> held = 0, gaveBack = 0;
  class InTurn final : public ClientAsyncHandle {
   public:
    explicit InTurn(int which) : which_(which) {}
    bool takesTurns() const override { return true; }
    void doWork() override {
      Pool::TakeTurn();
      {
        const std::lock_guard lock(mtx);
        order.push_back(which_);
      }
      delete this;
    }

   private:
    const int which_;
  };
  // Each holds a worker until it is let go; the first two then give the rest of their batches
  // back and go on holding the worker.
  const auto holder = [](std::latch* first) {
    return new Work([first] {
      ++held;
      if (first == nullptr) return release.wait();
      first->wait();
      Pool::LetOthersTakeTheRest();
      ++gaveBack;
      end.wait();
    });
  };
  ASSERT_TRUE(pool->enqueueHandle(holder(nullptr), false));
  ASSERT_TRUE(Eventually([] { return held == 1; }));
  // While the third worker is held, each of the others takes a holder and a turn in one batch.
  for (int i = 0; i < 2; ++i) {
    pool->enqueueHandles(std::array<ClientAsyncHandle*, 2>{holder(&giveBack[i]), new InTurn(i)});
    ASSERT_TRUE(Eventually([i] { return held == i + 2; }));
  }
  // The earlier batch gives back first, so the later one's hand-back comes to the queue's head.
  for (std::latch& batch : giveBack) {
    const int before = gaveBack;
    batch.count_down();
    ASSERT_TRUE(Eventually([before] { return gaveBack == before + 1; }));
  }
  release.count_down();
  EXPECT_TRUE(Eventually([] {
    const std::lock_guard lock(mtx);
    return order.size() == 2;
  }));
  end.count_down();
  const std::lock_guard lock(mtx);
  EXPECT_THAT(order, ElementsAre(0, 1));
}

// Only the holder of the first open turn can go on, so the end of a turn wakes that one alone.
// Once every waiter sleeps, the first turn's holder notes how often each has slept; each holder
// waits, before it ends its turn, until every later waiter sleeps again. A wake-up of all of them
// at each turn's end would have the k-th sleep k - 1 more times before its turn; woken only for its
// turn, it sleeps no more.
TEST(ThreadPool, ATurnsEndWakesOnlyTheNextTurnsWaiter) {
  constexpr int kWaiters = 8;
  g_maxThreadPoolBatchSize = 1;
  static auto* const pool = new Pool(false);  // Its workers never end.
  ASSERT_EQ(pool->init(kWaiters + 1, 0), 0);
  // Static: a handle may outlive a failed run of the test.
  static std::array<std::atomic<pid_t>, kWaiters + 1> tids;
  static std::array<std::atomic<long>, kWaiters + 1> sleptBefore, sleptAfter;
  static std::atomic<int> ended;
  static const auto laterOnesSleep = [](int after) {
    return Eventually([after] {
      for (int later = after + 1; later <= kWaiters; ++later) {
        if (tids[later] == 0 || !SleepsOf(tids[later]).now) return false;
      }
      return true;
    });
  };
  class InTurn final : public ClientAsyncHandle {
   public:
    explicit InTurn(int which) : which_(which) {}
    bool takesTurns() const override { return true; }
    void doWork() override {
      tids[which_] = gettid();
      if (which_ == 0) {
        EXPECT_TRUE(laterOnesSleep(0));
        for (int later = 1; later <= kWaiters; ++later) {
          sleptBefore[later] = SleepsOf(tids[later]).count;
        }
      }
      Pool::TakeTurn();
      sleptAfter[which_] = SwitchesOfThisThread().slept;
      EXPECT_TRUE(laterOnesSleep(which_));
      ++ended;
      delete this;
    }

   private:
    const int which_;
  };
  for (int i = 0; i <= kWaiters; ++i) ASSERT_TRUE(pool->enqueueHandle(new InTurn(i), false));
  ASSERT_TRUE(Eventually([] { return ended == kWaiters + 1; }));
  long total = 0;
  for (int i = 1; i <= kWaiters; ++i) {
    SCOPED_TRACE(i);
    const long more = sleptAfter[i] - sleptBefore[i];
    // None, or one for a lock that another thread held as it woke.
    EXPECT_LE(more, 1);
    total += more;
  }
  EXPECT_LE(total, kWaiters / 2);
}

// Completions queued while a thread holds them reach the pool only as the outermost holder ends,
// or as the holder fills; an inner holder gives nothing up.
TEST(ThreadPool, HeldCompletionsStartOnlyWhenTheirHolderEndsOrFills) {
  ASSERT_EQ(Pool::Init(), 0);
  static std::atomic<int> done;
  done = 0;
  const auto count = [] { ++done; };
  const auto settled = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done.load();
  };
  {
    const Pool::HeldHighPriHandles outer;
    {
      const Pool::HeldHighPriHandles inner;
      for (int i = 0; i < 10; ++i) Pool::EnqueueHighPriHandle(new Work(count));
    }
    EXPECT_EQ(settled(), 0);
    // The 65th finds the holder full, which lets the 64 before it go.
    for (int i = 0; i < 55; ++i) Pool::EnqueueHighPriHandle(new Work(count));
    EXPECT_TRUE(Eventually([] { return done == 64; }));
    EXPECT_EQ(settled(), 64);
  }
  EXPECT_TRUE(Eventually([] { return done == 65; }));
  // Without a holder each goes at once.
  Pool::EnqueueHighPriHandle(new Work(count));
  EXPECT_TRUE(Eventually([] { return done == 66; }));
}

// Completions held in order, more than a worker takes from the queue at once, wait for their
// holder to end and then run one after another, in their order, on one worker.
TEST(ThreadPool, CompletionsHeldInOrderRunInTheirOrderOnOneWorker) {
  ASSERT_EQ(Pool::Init(), 0);
  constexpr int kCount = 300;
  static std::mutex mtx;
  static std::vector<std::pair<int, std::thread::id>> ran;
  const auto count = [] {
    const std::lock_guard lock(mtx);
    return ran.size();
  };
  {
    const Pool::HeldHighPriHandles held(Pool::HeldHighPriHandles::Kind::kInOrder);
    for (int i = 0; i < kCount; ++i) {
      Pool::EnqueueHighPriHandle(new Work([i] {
        const std::lock_guard lock(mtx);
        ran.emplace_back(i, std::this_thread::get_id());
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 0u);
  }
  ASSERT_TRUE(Eventually([&] { return count() == kCount; }));
  const std::lock_guard lock(mtx);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, ran.front().second) << i;
  }
}

// What a handle leaves to run after it: once, on its worker, after its whole doWork (a run of
// held completions counts as one) and before the worker's next handle; refused off the pools.
TEST(ThreadPool, WorkLeftForAfterAHandleRunsOnceWhenItsDoWorkReturns) {
  ASSERT_EQ(Pool::Init(), 0);
  static std::mutex mtx;
  static std::vector<std::string> steps;
  static std::thread::id worker;
  const auto note = [](std::string step) {
    const std::lock_guard lock(mtx);
    steps.push_back(std::move(step));
  };
  static constexpr void (*kAfter)() = [] {
    const std::lock_guard lock(mtx);
    steps.push_back(std::this_thread::get_id() == worker ? "after" : "after elsewhere");
  };
  static constexpr void (*kOther)() = [] {
    const std::lock_guard lock(mtx);
    steps.push_back("other");
  };
  EXPECT_FALSE(Pool::AfterThisHandle(kAfter));
  {
    const Pool::HeldHighPriHandles held(Pool::HeldHighPriHandles::Kind::kInOrder);
    for (int i = 0; i < 3; ++i) {
      Pool::EnqueueHighPriHandle(new Work([i, note] {
        worker = std::this_thread::get_id();
        note("row " + std::to_string(i));
        EXPECT_TRUE(Pool::AfterThisHandle(kAfter));
      }));
    }
  }
  const auto done = [](size_t n) {
    return Eventually([n] {
      const std::lock_guard lock(mtx);
      return steps.size() == n;
    });
  };
  ASSERT_TRUE(done(4));
  // Another function asked for meanwhile runs the first at once.
  Pool::EnqueueHighPriHandle(new Work([note] {
    worker = std::this_thread::get_id();
    EXPECT_TRUE(Pool::AfterThisHandle(kAfter));
    note("switch");
    EXPECT_TRUE(Pool::AfterThisHandle(kOther));
    note("end");
  }));
  ASSERT_TRUE(done(8));
  const std::lock_guard lock(mtx);
  EXPECT_THAT(steps,
              ElementsAre("row 0", "row 1", "row 2", "after", "switch", "after", "end", "other"));
}

TEST(ThreadPool, WorkGoesToTheWorkerThatWentIdleLast) {
  g_maxThreadPoolBatchSize = 1;
  static auto* const pool = new Pool(false);  // Its workers never end.
  ASSERT_EQ(pool->init(3, 0), 0);
  struct Held {
    std::latch gate{1};
    std::atomic<pid_t> tid = 0;
  } held[3];
  for (Held& h : held) {
    ASSERT_TRUE(pool->enqueueHandle(new Work([&h] {
                                      h.tid = gettid();
                                      h.gate.wait();
                                    }),
                                    false));
  }
  // Each worker holds one; they go idle in turn, each found asleep after its release.
  ASSERT_TRUE(Eventually([&] { return held[0].tid && held[1].tid && held[2].tid; }));
  for (Held& h : held) {
    ASSERT_TRUE(Eventually([&] { return SleepsOf(h.tid).now; }));
    const long before = SleepsOf(h.tid).count;
    h.gate.count_down();
    ASSERT_TRUE(Eventually([&] {
      const Sleeps now = SleepsOf(h.tid);
      return now.now && now.count > before;
    }));
  }
  std::latch ran(1);
  std::atomic<pid_t> runner = 0;
  ASSERT_TRUE(pool->enqueueHandle(new Work([&] {
                                    runner = gettid();
                                    ran.count_down();
                                  }),
                                  false));
  ran.wait();
  EXPECT_EQ(runner, held[2].tid);
}

TEST(ThreadPool, WorkThatComesWhileTheWorkerSpinsRunsOnceAndFindsItAwake) {
  g_maxThreadPoolBatchSize = 1;
  static auto* const pool = new Pool(false);
  ASSERT_EQ(pool->init(1, 0), 0);
  constexpr int kHandles = 2000;
  std::atomic<pid_t> worker = 0;
  // One round of handles, each sent a little after the last one ended, while the worker watches
  // for work. Counts the gaps between two handles in which neither thread was preempted, and the
  // worker's sleeps in those: a spin can only see work that a running producer sends.
  struct Gaps {
    int clean = 0;
    int slept = 0;
  };
  const auto round = [&] {
    std::atomic<int> ran = 0;
    std::vector<std::atomic<int>> runs(kHandles);
    std::vector<Switches> atWorker(kHandles), atProducer(kHandles);
    for (int i = 0; i < kHandles; ++i) {
      EXPECT_TRUE(pool->enqueueHandle(new Work([&, i] {
                                        worker = gettid();
                                        atWorker[i] = SwitchesOfThisThread();
                                        ++runs[i];
                                        ++ran;
                                      }),
                                      false));
      atProducer[i] = SwitchesOfThisThread();
      while (ran.load() != i + 1) continue;
      const auto later = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < later) continue;
    }
    for (int i = 0; i < kHandles; ++i) EXPECT_EQ(runs[i], 1) << i;
    Gaps gaps;
    for (int i = 1; i < kHandles; ++i) {
      if (atWorker[i].preempted != atWorker[i - 1].preempted) continue;
      if (atProducer[i].preempted != atProducer[i - 1].preempted) continue;
      ++gaps.clean;
      gaps.slept += atWorker[i].slept != atWorker[i - 1].slept;
    }
    return gaps;
  };
  round();
  if (!IdleWorkers::SpinningPays()) return;
  // Each on a processor of its own, so that neither runs only once the other is switched out. A
  // machine busy with other work still preempts them now and then, and a virtual one may stall a
  // processor unseen; a worker that never spins sleeps in every gap of every round.
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) cpus.push_back(cpu);
  }
  ASSERT_EQ(cpus.size(), 2u);
  ASSERT_EQ(PinTo(worker, cpus[0]), 0);
  const PinnedHere producer(cpus[1]);
  constexpr int kEnough = kHandles / 4;
  Gaps gaps = round();
  for (int tries = 1; tries < 3 && (gaps.clean < kEnough || gaps.slept >= gaps.clean / 2);
       ++tries) {
    gaps = round();
  }
  if (gaps.clean < kEnough) GTEST_SKIP() << "the two threads were preempted in most gaps";
  EXPECT_LT(gaps.slept, gaps.clean / 2) << "in " << gaps.clean << " gaps with neither preempted";
}

TEST(ThreadPool, AnIdlePoolStopsSpinning) {
  g_maxThreadPoolBatchSize = 1;
  static auto* const pool = new Pool(false);
  ASSERT_EQ(pool->init(4, 0), 0);
  std::latch gate(1);
  std::atomic<pid_t> tids[4] = {};
  std::atomic<int> started = 0;
  for (auto& tid : tids) {
    ASSERT_TRUE(pool->enqueueHandle(new Work([&] {
                                      tid = gettid();
                                      ++started;
                                      gate.wait();
                                    }),
                                    false));
  }
  ASSERT_TRUE(Eventually([&] { return started == 4; }));
  // All four go idle together; then every one of them must be asleep, and stay so.
  gate.count_down();
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(std::begin(tids), std::end(tids),
                       [](const std::atomic<pid_t>& tid) { return SleepsOf(tid).now; });
  }));
  const auto cpuTime = [&] {
    std::chrono::nanoseconds sum{};
    for (const auto& tid : tids) sum += CpuTimeOf(tid);
    return sum;
  };
  const std::chrono::nanoseconds before = cpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(cpuTime() - before, std::chrono::microseconds(500));
}

TEST(ThreadPool, TableFirstNamesTheWorkersAndCapsThem) {
  g_numDBAsyncWorkThreads = 20;
  ASSERT_EQ(Pool::Init(), 0);
  ASSERT_EQ(Pool::InitForClient(), 0);
  ASSERT_EQ(Pool::Init(), 0);
  ExpectQueuesServed(16);
  EXPECT_THAT(ThreadNames("FsrvWorker"), testing::IsEmpty());
  EXPECT_THAT(ThreadNames("DBClntPool"), ElementsAre("DBClntPool0", "DBClntPool0"));
}

TEST(ThreadPool, ClientFirstNamesTheWorkersAndStartsAtLeastOne) {
  g_numDBAsyncWorkThreads = 0;
  ASSERT_EQ(Pool::InitForClient(), 0);
  EXPECT_EQ(Pool::GetInstance(), nullptr);
  ASSERT_EQ(Pool::Init(), 0);
  ExpectQueuesServed(1);
  EXPECT_THAT(ThreadNames("FsrvWorker"), ElementsAre("FsrvWorker0"));
}

TEST(ThreadPool, RacingStartsAllReturnAfterTheOneStart) {
  // A thread that ends while another lists /proc/self/task can hide a third from that listing.
  std::latch listed(8);
  std::jthread starters[8];
  for (int i = 0; i < 8; ++i) {
    starters[i] = std::jthread([i, &listed] {
      EXPECT_EQ(i % 2 == 0 ? Pool::Init() : Pool::InitForClient(), 0);
      ExpectQueuesServed(6);
      listed.arrive_and_wait();
    });
  }
}

TEST(ThreadPool, AFailedNormalPoolIsStartedAgain) {
  EXPECT_NE((test::FailThreadStarts(), Pool::Init()), 0);
  ASSERT_EQ(Pool::Init(), 0);
  static std::latch ran(1);
  ASSERT_TRUE(Pool::EnqueueHandle(new Work([] { ran.count_down(); }), true));
  ran.wait();
  ExpectQueuesServed(6);
}

// Every caller is told of a queue left without its thread, until a later call can start it.
TEST(ThreadPool, AMissingDispatchWorkerIsReportedToEveryCallerUntilItIsStarted) {
  {
    const test::FailThreadStarts noThreads;
    const int err = Pool::InitForClient();
    EXPECT_NE(err, 0);
    EXPECT_EQ(Pool::InitForClient(), err);
    EXPECT_EQ(Pool::Init(), err);
  }
  EXPECT_EQ(Pool::InitForClient(), 0);
  ExpectQueuesServed(6);
}

}  // namespace
}  // namespace vekt::fs

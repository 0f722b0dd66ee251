#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_wrapper.h"
#include "bench/support/compare.h"
#include "dispatch/brief_watch.h"
#include "dispatch/dispatch.h"
#include "dispatch/pool_settings.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "dispatch/work_list.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// The textbook queue, with a thread of its own.
class FunctionQueue {
 public:
  ~FunctionQueue() { Post(nullptr); }

  void Post(std::function<void()> function) {
    {
      std::lock_guard lock(mutex_);
      functions_.push_back(std::move(function));
    }
    cond_.notify_one();
  }

 private:
  void Serve() {
    while (true) {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [this] { return !functions_.empty(); });
      const std::function<void()> function = std::move(functions_.front());
      functions_.pop_front();
      lock.unlock();
      if (!function) return;
      function();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> functions_;
  std::jthread thread_{[this] { Serve(); }};
};

void Nothing(void*, int) {}

// Hands over bursts of state.range(0) callbacks and waits for the last of each.
template <typename Post>
void HandOff(benchmark::State& state, Post post) {
  const int burst = static_cast<int>(state.range(0));
  SyncWrapper sync;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      CallbackFunc* const signal = SyncWrapper::Signal;
      post(i, i + 1 < burst ? Nothing : signal, &sync);
    }
    benchmark::DoNotOptimize(sync.Wait());
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void BM_ExecuteAt(benchmark::State& state) {
  static const int err = StartQueueThread("bench", 0, CpuQ_FS);
  if (err != 0) return state.SkipWithError("no queue thread");
  std::vector<GlobalDispatchWA> items(state.range(0));
  HandOff(state, [&](int i, CallbackFunc* func, void* arg) {
    GlobalDispatch::ExecuteAt(CpuQ_FS, func, arg, 0, 0, &items[i]);
  });
}
BENCHMARK(BM_ExecuteAt)->Arg(1)->Arg(256)->UseRealTime();

void BM_FunctionQueue(benchmark::State& state) {
  FunctionQueue queue;
  HandOff(state, [&](int, CallbackFunc* func, void* arg) { queue.Post([=] { func(arg, 0); }); });
}
BENCHMARK(BM_FunctionQueue)->Arg(1)->Arg(256)->UseRealTime();

// The same bursts, queued by the serving thread for itself, as a step that continues later does.
void BM_ExecuteOwn(benchmark::State& state) {
  static const int err = StartQueueThread("benchOwn", 0, CpuQ_IOMgr);
  if (err != 0) return state.SkipWithError("no queue thread");
  struct Burst {
    std::vector<GlobalDispatchWA> items;
    GlobalDispatchWA start;
    SyncWrapper done;
  } burst{std::vector<GlobalDispatchWA>(state.range(0))};
  const auto queueAll = [](void* arg, int) {
    auto& b = *static_cast<Burst*>(arg);
    const size_t count = b.items.size();
    for (size_t i = 0; i < count; ++i) {
      CallbackFunc* const signal = SyncWrapper::Signal;
      GlobalDispatch::Execute(i + 1 < count ? Nothing : signal, &b.done, 0, 0, &b.items[i]);
    }
  };
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    GlobalDispatch::ExecuteAt(CpuQ_IOMgr, queueAll, &burst, 0, 0, &burst.start);
    benchmark::DoNotOptimize(burst.done.Wait());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecuteOwn)->Arg(256)->UseRealTime();

void BM_FunctionQueueOwn(benchmark::State& state) {
  FunctionQueue queue;
  const int count = static_cast<int>(state.range(0));
  SyncWrapper done;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    queue.Post([&] {
      for (int i = 0; i < count; ++i) {
        queue.Post([&, i] {
          if (i + 1 == count) done.Signal(0);
        });
      }
    });
    benchmark::DoNotOptimize(done.Wait());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FunctionQueueOwn)->Arg(256)->UseRealTime();

// The serving thread's processor time so far, from its schedstat, in nanoseconds.
uint64_t ThreadNanos(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t nanos = 0;
  stat >> nanos;
  return nanos;
}

// Four threads hand callbacks to one queue, each with up to 64 of its own in flight, as the
// callers of an RPC thread do; each item lies in memory of its own. `consumer_ns` is the serving
// thread's processor time a callback: what taking, turning over and running the items costs it.
void BM_ExecuteAtFromFour(benchmark::State& state) {
  static std::atomic<pid_t> consumer = 0;
  static const int err = StartQueueThread("benchFour", 0, CpuQ_DBMain);
  if (err != 0) return state.SkipWithError("no queue thread");
  constexpr int kInFlight = 64;
  struct Slot {
    alignas(64) GlobalDispatchWA item;
    std::atomic<uint64_t>* done;
  };
  alignas(64) std::atomic<uint64_t> done = 0;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < kInFlight; ++i) slots.push_back(std::make_unique<Slot>(Slot{{}, &done}));
  const auto ran = [](void* arg, int) {
    if (consumer.load(std::memory_order_relaxed) == 0) consumer = gettid();
    static_cast<Slot*>(arg)->done->fetch_add(1, std::memory_order_release);
  };
  // A first callback names the serving thread.
  GlobalDispatch::ExecuteAt(CpuQ_DBMain, ran, slots[0].get(), 0, 0, &slots[0]->item);
  while (done.load() == 0) std::this_thread::yield();
  done = 0;

  const uint64_t before = ThreadNanos(consumer);
  uint64_t posted = 0;
  for (auto _ : state) {
    while (posted - done.load(std::memory_order_acquire) >= kInFlight) CpuRelaxOnce();
    Slot& slot = *slots[posted++ % kInFlight];
    GlobalDispatch::ExecuteAt(CpuQ_DBMain, ran, &slot, 0, 0, &slot.item);
  }
  while (done.load(std::memory_order_acquire) != posted) CpuRelaxOnce();
  // Each thread's share of the serving thread's time, with all four running meanwhile.
  state.counters["consumer_ns"] =
      benchmark::Counter(static_cast<double>(ThreadNanos(consumer) - before) /
                             static_cast<double>(state.iterations() * state.threads()),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteAtFromFour)->Threads(4)->UseRealTime();

const Comparison kFour("four producers' callbacks vs one's",
                       "BM_ExecuteAtFromFour/real_time/threads:4", "BM_ExecuteAt/256/real_time", 0);

const Comparison kRoundTrip("dispatch round trip vs function queue", "BM_ExecuteAt/1/real_time",
                            "BM_FunctionQueue/1/real_time", 1.0);
const Comparison kBurst("dispatch burst vs function queue", "BM_ExecuteAt/256/real_time",
                        "BM_FunctionQueue/256/real_time", 1.0);
const Comparison kOwn("dispatch to the own queue vs function queue", "BM_ExecuteOwn/256/real_time",
                      "BM_FunctionQueueOwn/256/real_time", 1.0);

// A queue's timers in steady state: one is added and the first taken per step, with 10,000
// pending. Argument 0 gives every timer the same delay, so each goes to the tail; 1 gives random
// delays, for which the list walks.
constexpr int kPendingTimers = 10'000;

uint64_t DelayOf(bool random, std::minstd_rand& generator) {
  return random ? generator() % (2 * kPendingTimers) : kPendingTimers;
}

void BM_TimedList(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  std::minstd_rand generator(1);
  std::vector<GlobalDispatchWA> items(kPendingTimers + 1);
  TimedList timers;
  uint64_t now = 0;
  for (int i = 0; i < kPendingTimers; ++i) {
    items[i].dispatchAfter = DelayOf(random, generator);
    timers.Insert(&items[i], ++now);
  }
  GlobalDispatchWA* spare = &items.back();
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    spare->dispatchAfter = DelayOf(random, generator);
    timers.Insert(spare, ++now);
    // Takes the first timer with any that are due at the same time, which go back in.
    WorkList due = timers.TakeDue(timers.firstDue() + 1);
    spare = due.PopFront();
    while (!due.empty()) timers.Insert(due.PopFront(), now);
  }
}
BENCHMARK(BM_TimedList)->Arg(0)->Arg(1);

void BM_MultimapTimers(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  std::minstd_rand generator(1);
  std::vector<GlobalDispatchWA> items(kPendingTimers + 1);
  std::multimap<uint64_t, GlobalDispatchWA*> timers;
  uint64_t now = 0;
  for (int i = 0; i < kPendingTimers; ++i) {
    timers.emplace(++now + DelayOf(random, generator), &items[i]);
  }
  GlobalDispatchWA* spare = &items.back();
  for (auto _ : state) {
    timers.emplace(++now + DelayOf(random, generator), spare);
    spare = timers.begin()->second;
    timers.erase(timers.begin());
  }
}
BENCHMARK(BM_MultimapTimers)->Arg(0)->Arg(1);

const Comparison kTimers("timers with equal delays vs multimap", "BM_TimedList/0",
                         "BM_MultimapTimers/0", 1.0);
const Comparison kRandomTimers("timers with random delays vs multimap", "BM_TimedList/1",
                               "BM_MultimapTimers/1", 0);

// A handle that counts itself done; the last of a round wakes the producer.
class CountedHandle final : public ClientAsyncHandle {
 public:
  void doWork() override {
    if (left_->fetch_sub(1, std::memory_order_acq_rel) == 1) done_->Signal(0);
  }

  std::atomic<int>* left_ = nullptr;
  SyncWrapper* done_ = nullptr;
};

// Rounds of 4096 handles through a pool of four workers that take state.range(0) at a time.
void BM_PoolBatch(benchmark::State& state) {
  constexpr int kHandles = 4096;
  // Pools never end, and the benchmark runs this function more than once: one pool per size.
  static std::map<int64_t, VektThreadPool*> pools;
  VektThreadPool*& pool = pools[state.range(0)];
  if (pool == nullptr) {
    g_maxThreadPoolBatchSize = static_cast<uint32_t>(state.range(0));
    auto* fresh = new VektThreadPool(false);
    if (fresh->init(4, 0) != 0) return state.SkipWithError("no pool");
    pool = fresh;
  }
  std::vector<CountedHandle> handles(kHandles);
  std::atomic<int> left;
  SyncWrapper done;
  for (CountedHandle& handle : handles) {
    handle.left_ = &left;
    handle.done_ = &done;
  }
  for (auto _ : state) {
    left = kHandles;
    for (CountedHandle& handle : handles)
      benchmark::DoNotOptimize(pool->enqueueHandle(&handle, false));
    benchmark::DoNotOptimize(done.Wait());
  }
  state.SetItemsProcessed(state.iterations() * kHandles);
}
BENCHMARK(BM_PoolBatch)->Arg(1)->Arg(128)->UseRealTime();

const Comparison kBatch("pool at batch 128 vs batch 1", "BM_PoolBatch/128/real_time",
                        "BM_PoolBatch/1/real_time", 0);

void BM_SubmitAndWait(benchmark::State& state) {
  if (AsyncTaskExecutor::Init(AsyncTaskExecutor::DefaultPoolSize()) != 0) {
    return state.SkipWithError("no executor");
  }
  SyncWrapper done;
  AsyncTask task;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    task.Init(SyncWrapper::Signal, &done);
    AsyncTaskExecutor::SubmitTask(&task, 0);
    benchmark::DoNotOptimize(done.Wait());
  }
}
BENCHMARK(BM_SubmitAndWait)->UseRealTime();

// One worker thread, a slot for the request and one for the answer, each under a condition.
void BM_ConditionHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable asked, answered;
  bool request = false, answer = false, stop = false;
  std::jthread worker([&] {
    std::unique_lock lock(mutex);
    while (true) {
      asked.wait(lock, [&] { return request || stop; });
      if (stop) return;
      request = false;
      answer = true;
      answered.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    request = true;
    asked.notify_one();
    answered.wait(lock, [&] { return answer; });
    answer = false;
  }
  std::lock_guard lock(mutex);
  stop = true;
  asked.notify_one();
}
BENCHMARK(BM_ConditionHandOff)->UseRealTime();

const Comparison kSubmit("executor submit and wait vs condition hand-off",
                         "BM_SubmitAndWait/real_time", "BM_ConditionHandOff/real_time", 0);

// As large as a read's, with members that need constructing.
struct LargeWA : PooledWA<LargeWA, WAPool::kReadPages> {
  std::string members[256];
};

void BM_PooledWorkArea(benchmark::State& state) {
  g_asyncWASlabs.Init(AsyncWASlabs::Client::NFS_V4);
  g_asyncWASlabs.SetMaxBufsForRWSlabs(1024);
  for (auto _ : state) LargeWA::Free(LargeWA::Allocate());
}
BENCHMARK(BM_PooledWorkArea)->Threads(1)->Threads(8)->UseRealTime();

void BM_HeapWorkArea(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::unique_ptr<LargeWA>(new LargeWA).get());
}
BENCHMARK(BM_HeapWorkArea)->Threads(1)->Threads(8)->UseRealTime();

const Comparison kWorkArea("pooled work area vs new and delete",
                           "BM_PooledWorkArea/real_time/threads:1",
                           "BM_HeapWorkArea/real_time/threads:1", 0);
const Comparison kWorkArea8("pooled work area vs new and delete, 8 threads",
                            "BM_PooledWorkArea/real_time/threads:8",
                            "BM_HeapWorkArea/real_time/threads:8", 0);

}  // namespace
}  // namespace vekt::fs

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync_wrapper.h"
#include "bench/support/compare.h"
#include "dispatch/dispatch.h"
#include "dispatch/work_area/async_wa_slabs.h"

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

const Comparison kRoundTrip("dispatch round trip vs function queue", "BM_ExecuteAt/1/real_time",
                            "BM_FunctionQueue/1/real_time", 1.0);
const Comparison kBurst("dispatch burst vs function queue", "BM_ExecuteAt/256/real_time",
                        "BM_FunctionQueue/256/real_time", 1.0);

// As large as a read's, with members that need constructing.
struct LargeWA : PooledWA<LargeWA, WAPool::kReadPages> {
  std::string members[256];
};

void BM_PooledWorkArea(benchmark::State& state) {
  g_asyncWASlabs.Init(AsyncWASlabs::Client::NFS_V4);
  g_asyncWASlabs.SetMaxBufsForRWSlabs(1024);
  for (auto _ : state) LargeWA::Free(LargeWA::Allocate());
}
BENCHMARK(BM_PooledWorkArea);

void BM_HeapWorkArea(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::unique_ptr<LargeWA>(new LargeWA).get());
}
BENCHMARK(BM_HeapWorkArea);

const Comparison kWorkArea("pooled work area vs new and delete", "BM_PooledWorkArea",
                           "BM_HeapWorkArea", 0);

}  // namespace
}  // namespace vekt::fs

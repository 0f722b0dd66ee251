// Getattrs that always reach a server: one thread with many in flight, against one thread that
// waits for each.
#include <atomic>
#include <thread>
#include <vector>

#include "bench/support/compare.h"
#include "cluster/call/frame_pool.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

constexpr int kFiles = 64;

struct Target {
  Target() {
    for (int i = 0; i < kFiles; ++i) files.push_back(cluster.Put("/f" + std::to_string(i), ""));
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  TestClient client{cluster};
  std::vector<Fid> files;
};

Target& TheTarget() {
  static Target target;
  return target;
}

void Blocking(benchmark::State& state) {
  Target& target = TheTarget();
  VekClntFileAttr attrs;
  int i = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (target.client->DoGetAttr(target.files[i++ % kFiles], &attrs) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps `state.range(0)` getattrs in flight; a completion starts the next.
struct Window {
  static void Done(void* arg, int err) {
    auto* slot = static_cast<Slot*>(arg);
    if (err != 0) abort();
    slot->busy.store(false, std::memory_order_release);
    slot->window->ended.fetch_add(1, std::memory_order_release);
  }

  struct Slot {
    Window* window = nullptr;
    VekClntFileAttr attrs;
    std::atomic<bool> busy = false;
  };

  std::atomic<int64_t> ended = 0;
};

void InFlight(benchmark::State& state) {
  Target& target = TheTarget();
  const int64_t depth = state.range(0);
  Window window;
  std::vector<Window::Slot> slots(depth);
  for (Window::Slot& slot : slots) slot.window = &window;
  int64_t started = 0;
  const auto start = [&] {
    Window::Slot& slot = slots[started % depth];
    while (slot.busy.load(std::memory_order_acquire)) std::this_thread::yield();
    slot.busy.store(true, std::memory_order_relaxed);
    target.client->DoGetAttrAsync(target.files[started % kFiles], &slot.attrs)
        .Start(Window::Done, &slot);
    ++started;
  };
  // The first round fills the pools.
  for (int64_t i = 0; i < depth; ++i) start();
  while (window.ended.load(std::memory_order_acquire) < depth) std::this_thread::yield();
  window.ended = 0;
  started = 0;
  bench::CountAllocations allocations(state);
  const uint64_t framesBefore = FramesFromHeap();
  for (auto _ : state) start();  // Waits for its slot to be free.
  while (window.ended.load(std::memory_order_acquire) < started) std::this_thread::yield();
  // Operation frames and work areas that the pools could not serve: none in a steady state.
  state.counters["heap_frames"] = static_cast<double>(FramesFromHeap() - framesBefore);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Blocking)->UseRealTime();
BENCHMARK(InFlight)->Arg(1)->Arg(64)->UseRealTime();

const bench::Comparison kDeep("64 asynchronous getattrs in flight vs blocking ones",
                              "InFlight/64/real_time", "Blocking/real_time", 4.0);
const bench::Comparison kOne("one asynchronous getattr at a time vs blocking ones",
                             "InFlight/1/real_time", "Blocking/real_time", 0);

}  // namespace
}  // namespace vekt::fs

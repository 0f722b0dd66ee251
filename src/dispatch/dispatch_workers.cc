#include "dispatch/dispatch_workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "dispatch/dispatch.h"
#include "dispatch/pool_settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

static_assert(kFirstZivuWorkQueue + g_numZIVUAsyncWorkThreads <= kFirstAsyncWorkQueue);

// Which queues have their thread. A start that failed part of the way keeps the threads it made,
// and a later call starts only the rest: a refusal that passes (a limit on threads, memory) leaves
// no queue without its thread for good.
class Workers {
 public:
  int Start(WorkerRole role) {
    if (complete_.load(std::memory_order_acquire)) return 0;
    const std::lock_guard lock(mutex_);
    if (complete_.load(std::memory_order_relaxed)) return 0;
    if (!counted_) Count(role);
    const uint32_t count = g_numDBAsyncWorkThreads;
    if (const int err = StartEach(kFirstAsyncWorkQueue, count, prefix_)) return err;
    if (const int err = StartEach(kFirstZivuWorkQueue, g_numZIVUAsyncWorkThreads, "ZIVUWorker")) {
      return err;
    }
    complete_.store(true, std::memory_order_release);
    return 0;
  }

 private:
  // The first caller settles the count and the names.
  void Count(WorkerRole role) {
    const bool forTables = role == WorkerRole::kTable;
    const uint32_t wanted = g_numDBAsyncWorkThreads;
    const uint32_t count = std::clamp(wanted, 1u, kMaxAsyncWorkThreads);
    g_numDBAsyncWorkThreads = count;
    if (forTables) {
      if (wanted > count) VEKT_TRACE(Client, Err, "Capping the Db Async Work Threads to %d", count);
      VEKT_TRACE(Client, Info, "Setting count of DBAsyncWorkThreads as %d", count);
    } else if (wanted > count) {
      VEKT_TRACE(Client, Err, "Capping the Client Fsrv Work Threads to %d", count);
    }
    prefix_ = forTables ? "DBAsyncWork" : "FsrvWorker";
    counted_ = true;
  }

  int StartEach(uint32_t firstQueue, uint32_t count, const char* prefix) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t queue = firstQueue + i;
      if (served_[queue]) continue;
      const std::string name = prefix + std::to_string(i);
      if (const int err = StartQueueThread(name.c_str(), 0, queue)) return err;
      served_[queue] = true;
    }
    return 0;
  }

  std::atomic<bool> complete_ = false;  // Every queue has its thread; set under the mutex.
  std::mutex mutex_;                    // Guards the rest.
  bool counted_ = false;
  const char* prefix_ = nullptr;
  std::array<bool, kFirstAsyncWorkQueue + kMaxAsyncWorkThreads> served_ = {};
};

}  // namespace

int StartDispatchWorkers(WorkerRole role) {
  static auto* const workers = new Workers;
  return workers->Start(role);
}

}  // namespace vekt::fs

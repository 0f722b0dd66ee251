#include "api/table/runtime/handle.h"

#include <algorithm>
#include <atomic>

#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "trace/gtrace.h"

namespace vekt::db {
namespace {

constinit std::atomic<uint64_t> g_sequenceNumber = 0;
constinit std::atomic<uint64_t> g_mutSequenceNumber = 0;

}  // namespace

uint64_t getNextSequenceNumber() { return g_sequenceNumber.fetch_add(1) + 1; }

uint64_t getNextMutSequenceNumber() { return g_mutSequenceNumber.fetch_add(1) + 1; }

void FlushThreadTrace() {
  if (fs::GTraceSingleThread* trace = fs::GT().GetMyGT()) trace->FlushOutput();
}

int GetDBAsyncWorkQid() {
  // The dispatch workers start with the count brought into range; read it the same way.
  const uint64_t queues = std::clamp(fs::g_numDBAsyncWorkThreads.load(std::memory_order_relaxed),
                                     1u, fs::kMaxAsyncWorkThreads);
  return static_cast<int>(fs::kFirstAsyncWorkQueue + getNextSequenceNumber() % queues);
}

}  // namespace vekt::db

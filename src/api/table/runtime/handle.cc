#include "api/table/runtime/handle.h"

#include <algorithm>
#include <atomic>

#include "base/handle_table.h"
#include "base/no_destructor.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "trace/gtrace.h"

namespace vekt::db {
namespace {

constinit std::atomic<uint64_t> g_sequenceNumber = 0;
constinit std::atomic<uint64_t> g_mutSequenceNumber = 0;

constexpr uint32_t kKinds = static_cast<uint32_t>(CKind::kReplDesc);

// One table for each kind, its tag the kind, so that a handle of one kind is refused as another.
// Never destroyed: C callers may use a handle on any thread until exit.
fs::HandleTable& TableOf(CKind kind) {
  static fs::NoDestructor<fs::HandleTable> tables[kKinds] = {
      fs::NoDestructor<fs::HandleTable>(1u, true), fs::NoDestructor<fs::HandleTable>(2u, true),
      fs::NoDestructor<fs::HandleTable>(3u, true), fs::NoDestructor<fs::HandleTable>(4u, true),
      fs::NoDestructor<fs::HandleTable>(5u, true), fs::NoDestructor<fs::HandleTable>(6u, true),
      fs::NoDestructor<fs::HandleTable>(7u, true), fs::NoDestructor<fs::HandleTable>(8u, true),
      fs::NoDestructor<fs::HandleTable>(9u, true), fs::NoDestructor<fs::HandleTable>(10u, true)};
  static_assert(kKinds == 10 && kKinds < fs::HandleTable::kMostTags);
  return *tables[static_cast<uint32_t>(kind) - 1];
}

}  // namespace

bool VektDBHandle::Publish(CKind kind) {
  cKind_ = kind;
  cHandle_ = TableOf(kind).Add(this, static_cast<uint32_t>(kind));
  return cHandle_ != 0;
}

void VektDBHandle::PrefetchCHandle() const {
  if (cHandle_ != 0) TableOf(cKind_).PrefetchForEnd(cHandle_);
}

void VektDBHandle::EndCHandle() {
  (void)TableOf(cKind_).TakeUnpinned(cHandle_, static_cast<uint32_t>(cKind_));
}

VektDBHandle* FindLive(const void* handle, CKind kind) {
  uint32_t found = 0;
  void* const object = TableOf(kind).Find(reinterpret_cast<uintptr_t>(handle), &found);
  return found == static_cast<uint32_t>(kind) ? static_cast<VektDBHandle*>(object) : nullptr;
}

VektDBHandle* TakeLive(const void* handle, CKind kind) {
  auto* const object = static_cast<VektDBHandle*>(
      TableOf(kind).TakeUnpinned(reinterpret_cast<uintptr_t>(handle), static_cast<uint32_t>(kind)));
  // Its end need not look again.
  if (object != nullptr) object->cHandleTaken_ = true;
  return object;
}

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

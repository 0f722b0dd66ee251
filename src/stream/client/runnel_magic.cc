#include "stream/client/runnel_magic.h"

#include "base/handle_table.h"
#include "base/no_destructor.h"

namespace vekt::fs {
namespace {

// Process-wide: C callers may use a handle on any thread until exit.
HandleTable& LiveHandles() {
  static NoDestructor<HandleTable> table;
  return *table;
}

}  // namespace

void* RunnelMagic::Handle() {
  uintptr_t handle = handle_.load(std::memory_order_acquire);
  if (handle == 0 && magic_ != kAdmin) {
    const uintptr_t made = LiveHandles().Add(this, static_cast<uint32_t>(magic_));
    // Of two threads handing the object out at once, one handle is kept.
    if (made != 0 && !handle_.compare_exchange_strong(handle, made, std::memory_order_acq_rel)) {
      LiveHandles().Remove(made);
    } else {
      handle = made;
    }
  }
  return handle == kReleased ? nullptr : reinterpret_cast<void*>(handle);
}

RunnelMagic* RunnelMagic::Behind(const void* handle, int32_t* magic) {
  uint32_t kind = 0;
  auto* object =
      static_cast<RunnelMagic*>(LiveHandles().Find(reinterpret_cast<uintptr_t>(handle), &kind));
  *magic = object == nullptr ? kAdmin : static_cast<int32_t>(kind);
  return object;
}

void RunnelMagic::ReleaseHandle() {
  const uintptr_t handle = handle_.exchange(kReleased, std::memory_order_acq_rel);
  if (handle != 0 && handle != kReleased) LiveHandles().Remove(handle);
}

}  // namespace vekt::fs

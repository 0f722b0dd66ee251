#pragma once

#include <cstdint>

#include "base/callback.h"
#include "base/wa_debug_info.h"

namespace vekt::fs {

// Carries one callback through a dispatch queue, so that queuing allocates nothing. The caller
// owns it, as a rule inside its work area, and leaves it alone from the moment it is queued until
// its callback has started; the callback may queue it again or free it.
struct GlobalDispatchWA {
  void Init(int instance, uint32_t queue) {
    iid = static_cast<uint16_t>(instance);
    qid = static_cast<uint16_t>(queue);
  }

  WADebugInfo dbgInfo;  // Where it was last queued.
  WADebugInfo childDbgInfo;
  GlobalDispatchWA* next = nullptr;
  CallbackFunc* cb = nullptr;
  void* arg = nullptr;
  int32_t err = 0;
  uint16_t iid = 0;  // The instance it runs in.
  uint16_t qid = 0;  // The queue of the thread that queued it.
  uint64_t dispatchId = 0;
  uint64_t dispatchTime = 0;   // When a timed item is due, in CoarseMonotonicMillis.
  uint64_t dispatchAfter = 0;  // The delay it was given.
};

}  // namespace vekt::fs

#pragma once

#include <cstddef>

namespace vekt::fs {

// Asks for the line at `at` to be fetched for writing: for a line that this thread writes before
// it reads, and that another thread most likely wrote last. Fetched for reading, such a line comes
// shared with the other thread's cache, and the first store here still waits for that copy to go.
// The compiler issues a write prefetch only where the whole build targets processors that have
// one, so it is written out; processors without the instruction run it as a no-op.
inline void PrefetchForWrite(const void* at) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1);
#endif
}

// The lines of `bytes` from `at`, likewise.
inline void PrefetchForWrite(const void* at, size_t bytes) {
  const auto* const start = static_cast<const char*>(at);
  for (size_t offset = 0; offset < bytes; offset += 64) PrefetchForWrite(start + offset);
}

}  // namespace vekt::fs

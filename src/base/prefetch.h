#pragma once

#include <cstddef>
#include <cstdint>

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

// The lines that hold the `bytes` from `at`, likewise, the last one too when `at` is not at a
// line's start.
inline void PrefetchForWrite(const void* at, std::size_t bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
  const auto end = reinterpret_cast<std::uintptr_t>(at) + bytes;
  for (std::uintptr_t line = first; line < end; line += 64) {
    PrefetchForWrite(reinterpret_cast<const void*>(line));
  }
}

}  // namespace vekt::fs

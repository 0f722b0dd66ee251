// Raw blocks of memory for objects that one thread makes and another frees, as a request made on
// a caller's thread and ended on a completion worker. A block freed on another thread goes back to
// the thread that took it, on a list of its own that the freeing side pushes onto without a lock
// and the taking side empties in one exchange when its own list runs dry; so in steady state
// neither side calls the allocator, and the frees wake none of its locks.
//
// Blocks come in size classes up to kLargestBlock bytes; a larger request is passed to the heap.
// A thread keeps at most kKeptBytes of each class that it freed itself (what it frees beyond that
// goes to the heap), besides those that others gave back, which are no more than it once had in
// use.
// The lists of a thread that ends are handed on to the next thread that needs some, so a block
// freed after its taker ended is never lost. Any thread may take and free.
#pragma once

#include <cstddef>
#include <mutex>

#include "base/fork_safe_mutex.h"

namespace vekt::fs {

class RecycledBlocks {
 public:
  static constexpr size_t kLargestBlock = 4096;
  static constexpr size_t kKeptBytes = size_t{32} << 20;

  // `bytes` aligned for any object. Never null: the heap's failure throws std::bad_alloc.
  static void* Take(size_t bytes);
  // A block from Take, on any thread; null does nothing.
  static void Give(void* block) noexcept;
  // The bytes that Take(bytes) gives room for, so a caller may use the whole block.
  static size_t Fit(size_t bytes);

  // The lock of the lists that ended threads left, which a thread's first take and its end take.
  static std::unique_lock<ForkSafeMutex> LockIdleForTest();
};

}  // namespace vekt::fs

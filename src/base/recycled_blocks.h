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
//
// A thread that frees many blocks of a few other threads in a row (a pool worker completing a
// request's rows) may hold them meanwhile (HeldReturns) and give each taker its share as one
// chain, one exchange on the taker's list a chain instead of one a block.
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

  // While one lives on a thread (the outermost one, when they nest), the blocks that the thread
  // gives back to other takers are held, a chain for each taker and size class, and go to their
  // takers when it ends, or before: a chain once it holds kMostInChain blocks, the oldest chain
  // when a block of a new taker finds kChains held. So a held block stays out of its taker's reach
  // for at most the scope's life, and at most kChains * kMostInChain blocks are held at a time.
  // Blocks of the thread's own, and the heap's, are freed at once as ever.
  class HeldReturns {
   public:
    static constexpr size_t kChains = 8;
    static constexpr uint32_t kMostInChain = 64;

    HeldReturns() noexcept;
    HeldReturns(const HeldReturns&) = delete;
    HeldReturns& operator=(const HeldReturns&) = delete;
    ~HeldReturns();

   private:
    friend class RecycledBlocks;
    struct Chain {
      void* owner;  // The taker's lists.
      void* first;
      void* last;
      uint32_t cls;
      uint32_t count;
    };

    inline void Hold(void* owner, uint32_t cls, void* block) noexcept;
    void HandOver(size_t index) noexcept;

    const bool outermost_;
    size_t chains_ = 0;
    Chain held_[kChains];
  };

  // The lock of the lists that ended threads left, which a thread's first take and its end take.
  static std::unique_lock<ForkSafeMutex> LockIdleForTest();
};

// For containers whose room is made on one thread and freed on another.
template <typename T>
struct RecycledAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "Take aligns for any plain object only");
  using value_type = T;
  RecycledAllocator() = default;
  template <typename U>
  RecycledAllocator(const RecycledAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(RecycledBlocks::Take(n * sizeof(T))); }
  void deallocate(T* block, size_t) noexcept { RecycledBlocks::Give(block); }
  template <typename U>
  bool operator==(const RecycledAllocator<U>&) const {
    return true;
  }
};

}  // namespace vekt::fs

#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/arena_dbg.h"
#include "vekt/export.h"

namespace vekt::fs {

// A bump allocator for the many small objects of one request, row or document, which all go at
// once. It runs no destructors. One thread at a time.
class VEKT_EXPORT Arena {
 public:
  static constexpr size_t kDefaultBlockSz = 4096;
  static constexpr size_t kAlignment = 8;

  // Where the blocks come from. Recycled blocks suit an arena that one thread fills and another
  // frees, as a reply's, read on the RPC thread and freed with the caller's results: they go back
  // to the thread that took them, past the allocator and its locks (RecycledBlocks).
  enum class Blocks : unsigned char { kHeap, kRecycled };

  explicit Arena(ArenaDbg::Id tag = ArenaDbg::TagMisc, Blocks blocks = Blocks::kHeap);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // An arena made on one thread is often freed on another: its memory goes back to the making
  // thread, past the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* arena) noexcept;

  // Valid until FreeMem. Null for 0 bytes and never otherwise.
  char* Allocate(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes > allocBytesLeft_) return AllocateFallback(bytes);
    allocBytesLeft_ -= bytes;
    return std::exchange(allocPtr_, allocPtr_ + bytes);
  }

  char* AllocateAligned(size_t bytes) {
    if (bytes == 0) return nullptr;
    // Blocks end on a boundary, so the slop always fits.
    const size_t slop = allocBytesLeft_ % kAlignment;
    if (bytes > allocBytesLeft_ - slop) return AllocateFallback(bytes);
    return Allocate(slop + bytes) + slop;
  }

  // Takes a shared block now, on this thread, unless there is room left: the allocations that
  // then fit it take none, on whichever thread fills the arena. Costs a block that nothing may use.
  void Reserve();

  // Frees everything; the arena can be used again.
  void FreeMem();

  // The bytes of all blocks, used or not.
  size_t MemoryUsage() const { return blocksMemSz_; }

  // A link for an owner that holds several arenas; the arena itself never follows it.
  void setNext(Arena* next) { next_ = next; }
  Arena* getNext() const { return next_; }

 private:
  // Stands directly before the block's bytes, in the same heap allocation.
  struct alignas(kAlignment) Block {
    Block* prev;
  };

  char* AllocateFallback(size_t bytes);
  char* AllocateNewBlock(size_t bytes);

  char* allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
  Block* blocks_ = nullptr;  // Newest first.
  size_t blocksMemSz_ = 0;
  Arena* next_ = nullptr;
  const ArenaDbg::Id tag_;
  const Blocks from_;
  // Of a shared block: recycled ones are a block with their link in one recycled class.
  const size_t blockSz_;
};

}  // namespace vekt::fs

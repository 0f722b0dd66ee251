/*
 * Hands out memory from a chain of blocks, newest first, and returns the whole chain at once. The
 * inline allocators in the header bump a pointer through the shared block and come here only when
 * it is too small. Each block is counted under the arena's tag when it is made and when it is
 * freed, if statistics are on.
 */
#include "base/arena.h"

#include <algorithm>
#include <bit>
#include <new>

#include "base/recycled_blocks.h"

namespace vekt::fs {
namespace {

// Null while statistics are off.
ArenaDbg::MemoryUse* Counters(ArenaDbg::Id tag) {
  return ArenaDbg::MemDebugEnabled.load(std::memory_order_relaxed) ? &ArenaDbg::AllocCnt[tag]
                                                                   : nullptr;
}

}  // namespace

// Constant initialization lets arenas built by other static constructors count here already.
constinit ArenaDbg::MemoryUse ArenaDbg::AllocCnt[TagMax];

Arena::Arena(ArenaDbg::Id tag, Blocks blocks)
    : tag_(tag),
      from_(blocks),
      blockSz_(blocks == Blocks::kRecycled ? RecycledBlocks::kLargestBlock - sizeof(Block)
                                           : kDefaultBlockSz) {
  if (auto* use = Counters(tag_)) {
    ++use->outstandingArenas;
    ++use->totalArenas;
  }
}

Arena::~Arena() {
  FreeMem();
  if (auto* use = Counters(tag_)) --use->outstandingArenas;
}

void* Arena::operator new(size_t size) { return RecycledBlocks::Take(size); }

void Arena::operator delete(void* arena) noexcept { RecycledBlocks::Give(arena); }

void Arena::FreeMem() {
  int64_t freedBlocks = 0;
  for (; blocks_ != nullptr; ++freedBlocks) {
    // The link lies inside the block, so it is read before the block is given back.
    Block* const block = std::exchange(blocks_, blocks_->prev);
    if (from_ == Blocks::kRecycled) {
      RecycledBlocks::Give(block);
    } else {
      ::operator delete(block);
    }
  }
  if (auto* use = Counters(tag_)) {
    use->outstandingBytes -= static_cast<int64_t>(blocksMemSz_);
    use->outstandingBlocks -= freedBlocks;
  }
  // With no bytes left, the next allocation goes to the fallback and starts a new chain.
  allocPtr_ = nullptr;
  allocBytesLeft_ = 0;
  blocksMemSz_ = 0;
}

void Arena::Reserve() {
  if (allocBytesLeft_ != 0) return;
  // The size is set only after the block exists, so a throw leaves the arena without room it does
  // not have.
  allocPtr_ = AllocateNewBlock(blockSz_);
  allocBytesLeft_ = blockSz_;
}

char* Arena::AllocateFallback(size_t bytes) {
  // A large request gets a block of its own rather than waste what is left of the shared one.
  if (bytes > blockSz_ / 4) return AllocateNewBlock(bytes);
  char* block = AllocateNewBlock(blockSz_);
  allocPtr_ = block + bytes;
  allocBytesLeft_ = blockSz_ - bytes;
  return block;
}

char* Arena::AllocateNewBlock(size_t bytes) {
  // Keeps the sum with the link from wrapping round to a small size.
  if (bytes > PTRDIFF_MAX - sizeof(Block)) throw std::bad_alloc();
  void* const memory = from_ == Blocks::kRecycled ? RecycledBlocks::Take(sizeof(Block) + bytes)
                                                  : ::operator new(sizeof(Block) + bytes);
  blocks_ = new (memory) Block{blocks_};
  blocksMemSz_ += bytes;
  if (auto* use = Counters(tag_)) {
    use->outstandingBytes += static_cast<int64_t>(bytes);
    use->totalBytes += static_cast<int64_t>(bytes);
    ++use->outstandingBlocks;
    ++use->totalBlocks;
    // 4096 has a bit width of 13 and is counted at index 12; the last index, 30, also takes
    // everything larger.
    ++use->sizes[std::min<size_t>(std::bit_width(bytes), std::size(use->sizes)) - 1];
  }
  return reinterpret_cast<char*>(blocks_ + 1);
}

}  // namespace vekt::fs

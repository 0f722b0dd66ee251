#include "format/spill/key_index/chunk_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/no_destructor.h"

namespace vekt::fs::chunk_pool {
namespace {

// A chunk that the pool keeps or has given back is out of bounds to the address sanitizer until
// it is handed out again, as the heap's freed memory is: a buffer that writes into a chunk after
// giving it back is caught.
void Hide(char* chunk) { ASAN_POISON_MEMORY_REGION(chunk, kChunkSize); }
char* Show(char* chunk) {
  ASAN_UNPOISON_MEMORY_REGION(chunk, kChunkSize);
  return chunk;
}

uintptr_t BlockOf(const char* chunk) {
  return reinterpret_cast<uintptr_t>(chunk) & ~(kBlockSize - 1);
}

struct Block {
  uint32_t out = 0;   // Chunks carved and not back in the pool, or being given back.
  uint32_t kept = 0;  // Of its chunks, those in the pool's kept list.
};

struct Pool {
  std::mutex mutex;
  std::vector<char*> chunks;  // Kept, their memory in place.
  // Chunks of blocks in use whose memory was given back lazily (see GivenBack).
  std::vector<char*> released;
  std::unordered_map<uintptr_t, Block> blocks;
  // Wholly free blocks given back lazily and still mapped, for the next to carve; no more than
  // the largest sum of reservations that lived at once (peakReserved).
  std::vector<char*> spare;
  size_t spareComing = 0;  // Of the spares, those that a GivenBack is still giving back.
  size_t peakReserved = 0;
  // The rest of the block being carved.
  char* carveNext = nullptr;
  char* carveEnd = nullptr;
  size_t limit = kDefaultLimit;
  size_t reserved = 0;  // Added to the limit by the living reservations.

  size_t Kept() const { return chunks.size() * kChunkSize; }
  size_t Bound() const { return limit + reserved; }
  Block* BlockHolding(const char* chunk) {
    const auto it = blocks.find(BlockOf(chunk));
    return it != blocks.end() ? &it->second : nullptr;
  }
  char* NewBlock() {
    if (!spare.empty()) {
      char* const block = spare.back();
      spare.pop_back();
      return Carve(block);
    }
    // Twice the size, to cut a block on its boundary out of it.
    void* const mapped =
        mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(mapped);
    char* const block = reinterpret_cast<char*>(BlockOf(start + kBlockSize - 1));
    if (block != start) munmap(start, static_cast<size_t>(block - start));
    munmap(block + kBlockSize, static_cast<size_t>(start + kBlockSize - block));
    // Advice only: without huge pages the block faults a page at a time, as the heap's memory does.
    (void)madvise(block, kBlockSize, MADV_HUGEPAGE);
    return Carve(block);
  }
  char* Carve(char* block) {
    blocks.emplace(reinterpret_cast<uintptr_t>(block), Block{});
    carveNext = block;
    carveEnd = block + kBlockSize;
    return block;
  }
};

// What the pool gives up, done once its lock is released. A block's memory is given back lazily
// (MADV_FREE): the kernel takes its pages when it needs memory, without writing them anywhere, and
// until then the pool's next use of the same addresses writes into them without a fault or the
// kernel's zeroing of a fresh page, which cost a load's first spills about as much as their rows.
struct GivenBack {
  // A kernel without lazy freeing takes the pages at once.
  static void GiveBackLazily(char* at, size_t bytes) {
    if (madvise(at, bytes, MADV_FREE) != 0) (void)madvise(at, bytes, MADV_DONTNEED);
  }

  std::vector<char*> chunks;   // Of the heap.
  std::vector<char*> blocks;   // Wholly free, no longer the pool's.
  std::vector<char*> spare;    // Wholly free, to be kept as spares; in no list until Finish.
  std::vector<char*> toClear;  // Of blocks in use; counted out until Finish.

  // Gives the memory back outside the lock, then lists what stays mapped for the next use.
  void Finish(Pool& pool) {
    for (char* chunk : chunks) delete[] Show(chunk);
    for (char* block : blocks) {
      // The next mapping of these addresses must not find them hidden.
      ASAN_UNPOISON_MEMORY_REGION(block, kBlockSize);
      munmap(block, kBlockSize);
    }
    if (toClear.empty() && spare.empty()) return;
    for (char* chunk : toClear) GiveBackLazily(chunk, kChunkSize);
    for (char* block : spare) GiveBackLazily(block, kBlockSize);
    const std::scoped_lock lock(pool.mutex);
    for (char* chunk : toClear) {
      --pool.BlockHolding(chunk)->out;
      pool.released.push_back(chunk);
    }
    pool.spare.insert(pool.spare.end(), spare.begin(), spare.end());
    pool.spareComing -= spare.size();
  }
};

// Takes out what is kept beyond the bound, for the caller to give back outside the lock: whole
// blocks first, as long as the kept bytes stay at or above the bound, and any block that keeps
// nothing; then single chunks, a block's chunk cleared of its memory rather than unmapped. A block
// taken out stays a spare while the spares fit the reservations' peak, and is unmapped beyond.
GivenBack TakeExcess(Pool& pool) {
  GivenBack back;
  size_t kept = pool.Kept();
  for (auto it = pool.blocks.begin(); it != pool.blocks.end();) {
    const Block& block = it->second;
    const size_t blockKept = size_t{block.kept} * kChunkSize;
    if (block.out == 0 && (block.kept == 0 || kept >= pool.Bound() + blockKept)) {
      kept -= blockKept;
      back.blocks.push_back(reinterpret_cast<char*>(it->first));
      it = pool.blocks.erase(it);
    } else {
      ++it;
    }
  }
  if (!back.blocks.empty()) {
    std::sort(back.blocks.begin(), back.blocks.end());
    const auto gone = [&back](const char* chunk) {
      return std::binary_search(back.blocks.begin(), back.blocks.end(),
                                reinterpret_cast<char*>(BlockOf(chunk)));
    };
    std::erase_if(pool.chunks, gone);
    std::erase_if(pool.released, gone);
    if (pool.carveNext != nullptr && gone(pool.carveNext)) pool.carveNext = pool.carveEnd = nullptr;
    while (!back.blocks.empty() &&
           (pool.spare.size() + pool.spareComing + 1) * kBlockSize <= pool.peakReserved) {
      back.spare.push_back(back.blocks.back());
      back.blocks.pop_back();
      ++pool.spareComing;
    }
  }
  while (pool.Kept() > pool.Bound()) {
    char* const chunk = pool.chunks.back();
    pool.chunks.pop_back();
    if (Block* block = pool.BlockHolding(chunk)) {
      --block->kept;
      ++block->out;
      back.toClear.push_back(chunk);
    } else {
      back.chunks.push_back(chunk);
    }
  }
  if (pool.chunks.empty()) pool.chunks.shrink_to_fit();
  if (pool.released.empty()) pool.released.shrink_to_fit();
  return back;
}

Pool& ThePool() {
  static NoDestructor<Pool> pool;
  return *pool;
}

}  // namespace

char* AllocateChunk() {
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    char* chunk = nullptr;
    if (!pool.chunks.empty()) {
      chunk = pool.chunks.back();
      pool.chunks.pop_back();
      if (Block* block = pool.BlockHolding(chunk)) {
        --block->kept;
        ++block->out;
      }
      return Show(chunk);
    }
    // The block being carved, then chunks given back from blocks in use, then a new block.
    if (pool.carveNext == pool.carveEnd && pool.released.empty() && pool.reserved > 0) {
      (void)pool.NewBlock();
    }
    if (pool.carveNext != pool.carveEnd) {
      chunk = pool.carveNext;
      pool.carveNext += kChunkSize;
    } else if (!pool.released.empty()) {
      chunk = pool.released.back();
      pool.released.pop_back();
    }
    if (chunk != nullptr) {
      ++pool.BlockHolding(chunk)->out;
      return Show(chunk);  // A spare block's chunks are still hidden from its last use.
    }
  }
  return new char[kChunkSize];
}

void FreeChunk(char* chunk) {
  if (chunk == nullptr) return;
  Pool& pool = ThePool();
  GivenBack back;
  {
    const std::scoped_lock lock(pool.mutex);
    Block* const block = pool.BlockHolding(chunk);
    if (block != nullptr) Hide(chunk);
    if (pool.Kept() + kChunkSize <= pool.Bound()) {
      if (block == nullptr) Hide(chunk);
      pool.chunks.push_back(chunk);
      if (block != nullptr) {
        --block->out;
        ++block->kept;
      }
      return;
    }
    if (block == nullptr) {
      back.chunks.push_back(chunk);
    } else if (block->out == 1 && block->kept == 0) {
      // The block's last chunk in use, and nothing of it kept: the block goes whole.
      --block->out;
      back = TakeExcess(pool);
    } else {
      back.toClear.push_back(chunk);  // Still counted out, until it is cleared.
    }
  }
  back.Finish(pool);
}

void SetLimit(size_t bytes) {
  Pool& pool = ThePool();
  GivenBack back;
  {
    const std::scoped_lock lock(pool.mutex);
    pool.limit = bytes;
    back = TakeExcess(pool);
  }
  back.Finish(pool);
}

size_t Limit() {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  return pool.Bound();
}

size_t KeptBytes() {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  return pool.Kept();
}

size_t BlockBytes() {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  return (pool.blocks.size() + pool.spare.size()) * kBlockSize;
}

Reservation::Reservation(size_t bytes) : bytes_(bytes) {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  pool.reserved += bytes_;
  pool.peakReserved = std::max(pool.peakReserved, pool.reserved);
}

Reservation::~Reservation() {
  Pool& pool = ThePool();
  GivenBack back;
  {
    const std::scoped_lock lock(pool.mutex);
    pool.reserved -= bytes_;
    back = TakeExcess(pool);
  }
  back.Finish(pool);
}

}  // namespace vekt::fs::chunk_pool

namespace vekt::fs {

ChunkArena::~ChunkArena() {
  for (char* chunk : chunks_) chunk_pool::FreeChunk(chunk);
}

char* ChunkArena::AllocateFallback(size_t bytes) {
  if (bytes > chunk_pool::kChunkSize / 4) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    return large_.back().get();
  }
  // Room first, so that a chunk is never taken and then lost to a failed push.
  if (chunks_.size() == chunks_.capacity())
    chunks_.reserve(std::max<size_t>(64, 2 * chunks_.size()));
  char* const chunk = chunk_pool::AllocateChunk();
  chunks_.push_back(chunk);
  next_ = chunk + bytes;
  left_ = chunk_pool::kChunkSize - bytes;
  return chunk;
}

}  // namespace vekt::fs

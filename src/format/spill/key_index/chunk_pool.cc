#include "format/spill/key_index/chunk_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"

namespace vekt::fs::chunk_pool {
namespace {

struct Pool {
  std::mutex mutex;
  std::vector<char*> chunks;
  size_t limit = kDefaultLimit;
  size_t reserved = 0;  // Added to the limit by the living reservations.

  size_t Kept() const { return chunks.size() * kChunkSize; }
  size_t Bound() const { return limit + reserved; }
  // Takes what is kept beyond the bound out, for the caller to free outside the lock.
  std::vector<char*> TakeExcess() {
    std::vector<char*> excess;
    while (Kept() > Bound()) {
      excess.push_back(chunks.back());
      chunks.pop_back();
    }
    if (chunks.empty()) chunks.shrink_to_fit();
    return excess;
  }
};

Pool& ThePool() {
  static NoDestructor<Pool> pool;
  return *pool;
}

}  // namespace

char* AllocateChunk() {
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (!pool.chunks.empty()) {
      char* chunk = pool.chunks.back();
      pool.chunks.pop_back();
      return chunk;
    }
  }
  return new char[kChunkSize];
}

void FreeChunk(char* chunk) {
  if (chunk == nullptr) return;
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (pool.Kept() + kChunkSize <= pool.Bound()) {
      pool.chunks.push_back(chunk);
      return;
    }
  }
  delete[] chunk;
}

void SetLimit(size_t bytes) {
  Pool& pool = ThePool();
  std::vector<char*> freed;
  {
    const std::scoped_lock lock(pool.mutex);
    pool.limit = bytes;
    freed = pool.TakeExcess();
  }
  for (char* chunk : freed) delete[] chunk;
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

Reservation::Reservation(size_t bytes) : bytes_(bytes) {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  pool.reserved += bytes_;
}

Reservation::~Reservation() {
  Pool& pool = ThePool();
  std::vector<char*> freed;
  {
    const std::scoped_lock lock(pool.mutex);
    pool.reserved -= bytes_;
    freed = pool.TakeExcess();
  }
  for (char* chunk : freed) delete[] chunk;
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

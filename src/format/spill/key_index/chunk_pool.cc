#include "format/spill/key_index/chunk_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/no_destructor.h"

namespace vekt::fs::chunk_pool {
namespace {

struct Pool {
  std::mutex mutex;
  std::vector<char*> chunks;
  std::vector<char*> extents;
  size_t kept = 0;
  size_t limit = kDefaultLimit;
};

Pool& ThePool() {
  static NoDestructor<Pool> pool;
  return *pool;
}

void UnmapExtent(char* extent) { VEKT_CHECK(munmap(extent, kExtentSize) == 0); }

// Frees what the pool holds beyond its limit, extents first. Under the mutex.
void Trim(Pool& pool) {
  while (pool.kept > pool.limit && !pool.extents.empty()) {
    UnmapExtent(pool.extents.back());
    pool.extents.pop_back();
    pool.kept -= kExtentSize;
  }
  while (pool.kept > pool.limit && !pool.chunks.empty()) {
    delete[] pool.chunks.back();
    pool.chunks.pop_back();
    pool.kept -= kPooledChunkSize;
  }
}

}  // namespace

char* AllocateChunk() {
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (!pool.chunks.empty()) {
      char* chunk = pool.chunks.back();
      pool.chunks.pop_back();
      pool.kept -= kPooledChunkSize;
      return chunk;
    }
  }
  return new char[kPooledChunkSize];
}

void FreeChunk(char* chunk) {
  if (chunk == nullptr) return;
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (pool.kept + kPooledChunkSize <= pool.limit) {
      pool.chunks.push_back(chunk);
      pool.kept += kPooledChunkSize;
      return;
    }
  }
  delete[] chunk;
}

char* AllocateExtent() {
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (!pool.extents.empty()) {
      char* extent = pool.extents.back();
      pool.extents.pop_back();
      pool.kept -= kExtentSize;
      return extent;
    }
  }
  // Twice the size, so that an aligned extent lies inside; the ends are given back.
  void* mapped =
      mmap(nullptr, 2 * kExtentSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  VEKT_CHECK(mapped != MAP_FAILED);
  auto* base = static_cast<char*>(mapped);
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  const size_t head = (kExtentSize - at % kExtentSize) % kExtentSize;
  char* extent = base + head;
  if (head != 0) VEKT_CHECK(munmap(base, head) == 0);
  VEKT_CHECK(munmap(extent + kExtentSize, kExtentSize - head) == 0);
  // Only advice: without huge pages the extent is mapped page by page.
  static_cast<void>(madvise(extent, kExtentSize, MADV_HUGEPAGE));
  return extent;
}

void FreeExtent(char* extent) {
  if (extent == nullptr) return;
  Pool& pool = ThePool();
  {
    const std::scoped_lock lock(pool.mutex);
    if (pool.kept + kExtentSize <= pool.limit) {
      pool.extents.push_back(extent);
      pool.kept += kExtentSize;
      return;
    }
  }
  UnmapExtent(extent);
}

void SetLimit(size_t bytes) {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  pool.limit = bytes;
  Trim(pool);
}

size_t Limit() {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  return pool.limit;
}

size_t KeptBytes() {
  Pool& pool = ThePool();
  const std::scoped_lock lock(pool.mutex);
  return pool.kept;
}

}  // namespace vekt::fs::chunk_pool

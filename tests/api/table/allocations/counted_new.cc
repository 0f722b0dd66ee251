/*
 * Replaces the global operator new and delete for the whole program, so that allocations and frees
 * of every thread add to two running atomic totals. The throwing forms go through two counting
 * helpers, the nothrow forms count in place, and the deletes share one helper. Nothing resets the
 * totals, so a caller subtracts two readings.
 */
#include "tests/api/table/allocations/counted_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Every thread's, the library's included: it calls this program's operator new.
std::atomic<long> g_allocations{0};
// And the frees, through operator delete, of what it gave.
std::atomic<long> g_frees{0};

void Free(void* memory) noexcept {
  // Deleting null is legal and frees nothing, so counting it would make frees outrun allocations.
  if (memory == nullptr) return;
  g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);
}

void* Counted(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for exhaustion and throw.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* CountedAligned(size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t a = static_cast<size_t>(align);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  if (void* memory = std::aligned_alloc(a, (size + a - 1) / a * a)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Counted(size); }
void* operator new[](size_t size) { return Counted(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Failure comes back as null, since a throw from a noexcept function would terminate.
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t align) { return CountedAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return CountedAligned(size, align); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, size_t) noexcept { Free(memory); }
void operator delete[](void* memory, size_t) noexcept { Free(memory); }
// The alignment can be ignored, as std::free takes memory from aligned_alloc and malloc alike.
void operator delete(void* memory, std::align_val_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { Free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { Free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { Free(memory); }

namespace vekt::fs {

long CountedAllocations() { return g_allocations.load(); }
long CountedFrees() { return g_frees.load(); }

}  // namespace vekt::fs

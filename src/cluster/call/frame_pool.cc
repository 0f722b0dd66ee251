/*
 * Recycles memory blocks through free lists, one for each block size, and turns to the heap when a
 * list is empty or a block is too large to keep. Each list has its own lock, and a free block
 * stores the link to the next one in its own first bytes.
 */
#include "cluster/call/frame_pool.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace vekt::fs {
namespace {

constexpr size_t kGrain = 128;
// Only grain counts below this are kept, so the largest pooled block is 127 * 128 = 16256 bytes.
constexpr size_t kNumSizes = 128;
constexpr size_t kKeptBytesPerSize = 1 << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct alignas(64) FreeList {
  std::mutex mutex;  // Guards the rest.
  FreeBlock* head = nullptr;
  size_t bytes = 0;
};

constinit FreeList g_freeLists[kNumSizes];
constinit std::atomic<uint64_t> g_fromHeap = 0;
// Threads armed by FailFrameAllocationForTest: while none is, an allocation reads nothing else.
constinit std::atomic<uint32_t> g_armedThreads = 0;
constinit thread_local uint32_t t_framesToFailure = 0;

// Rounds up: 200 bytes make (200 + 127) / 128 = 2 grains, a block of 256 bytes.
size_t Grains(size_t size) { return (size + kGrain - 1) / kGrain; }

}  // namespace

void* AllocateFrame(size_t size) {
  if (g_armedThreads.load(std::memory_order_relaxed) != 0 && t_framesToFailure != 0 &&
      --t_framesToFailure == 0) [[unlikely]] {
    g_armedThreads.fetch_sub(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  const size_t grains = Grains(size);
  if (grains < kNumSizes) {
    FreeList& list = g_freeLists[grains];
    std::lock_guard lock(list.mutex);
    if (FreeBlock* block = list.head) {
      ASAN_UNPOISON_MEMORY_REGION(block, grains * kGrain);
      list.head = block->next;
      list.bytes -= grains * kGrain;
      return block;
    }
  }
  g_fromHeap.fetch_add(1, std::memory_order_relaxed);
  return ::operator new(grains* kGrain);
}

// `size` must be the one given to AllocateFrame, since it alone selects the list.
void FreeFrame(void* frame, size_t size) {
  const size_t grains = Grains(size);
  if (grains < kNumSizes) {
    FreeList& list = g_freeLists[grains];
    std::lock_guard lock(list.mutex);
    // Tested before adding, so a list may pass the bound by less than one block.
    if (list.bytes < kKeptBytesPerSize) {
      list.head = new (frame) FreeBlock{list.head};
      list.bytes += grains * kGrain;
      // The link at the front stays readable for the next AllocateFrame.
      ASAN_POISON_MEMORY_REGION(list.head + 1, grains * kGrain - sizeof(FreeBlock));
      return;
    }
  }
  ::operator delete(frame);
}

uint64_t FramesFromHeap() { return g_fromHeap.load(std::memory_order_relaxed); }

uint32_t FailFrameAllocationForTest(uint32_t nth) {
  const uint32_t left = std::exchange(t_framesToFailure, nth);
  // The count changes only when this thread goes between disarmed and armed, not when it is armed
  // again.
  if (left == 0 && nth != 0) g_armedThreads.fetch_add(1, std::memory_order_relaxed);
  if (left != 0 && nth == 0) g_armedThreads.fetch_sub(1, std::memory_order_relaxed);
  return left;
}

}  // namespace vekt::fs

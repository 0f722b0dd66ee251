/*
 * Hands each thread a reusable working block, and carves zlib's allocations out of the arena
 * inside such a block.
 */
#include "compress/scratch.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>

#include "base/check.h"

namespace vekt::fs {
namespace {

// A key rather than a thread_local: files flushed from exit handlers still compress, and by then
// the main thread's thread_local objects are gone.
struct ScratchKey {
  ScratchKey() : err(pthread_key_create(&key, FreeScratch)) {}
  // Runs at thread exit, on the block that the thread stored under the key.
  static void FreeScratch(void* block) { delete static_cast<CompressorScratchMem*>(block); }

  pthread_key_t key;
  int err;
};

}  // namespace

void MemInfo::Init(void* arena, size_t size) {
  scratch_ = curr_ = static_cast<char*>(arena);
  left_ = size;
  numAllocs_ = numFrees_ = 0;
}

void* MemInfo::DumbAlloc(size_t size) {
  // Rounds up to pointer alignment, so that the next block starts aligned too: with 8-byte
  // pointers, 13 becomes 16.
  size = (size + alignof(void*) - 1) & ~(alignof(void*) - 1);
  if (size > left_) return nullptr;
  void* block = curr_;
  curr_ += size;
  left_ -= size;
  ++numAllocs_;
  return block;
}

// Only counts. The space stays used, so blocks may come back in any order.
void MemInfo::DumbFree(void* block) {
  VEKT_CHECK(block >= scratch_ && block < curr_);
  VEKT_CHECK(numFrees_ < numAllocs_);
  ++numFrees_;
}

void MemInfo::DeInit() const { VEKT_CHECK(numAllocs_ == numFrees_); }

CompressorScratchMem* CreateCompressScratchMem() {
  static const ScratchKey scratchKey;
  int err = scratchKey.err;
  if (err == 0) {
    if (void* block = pthread_getspecific(scratchKey.key)) {
      return static_cast<CompressorScratchMem*>(block);
    }
  }
  // Without a usable key nothing remembers the block, so each call creates another.
  auto* block = new CompressorScratchMem;
  if (err == 0) err = pthread_setspecific(scratchKey.key, block);
  if (err != 0) printf("pthread_setspecific failed %d, errno %d. Leaking memory", err, errno);
  return block;
}

}  // namespace vekt::fs

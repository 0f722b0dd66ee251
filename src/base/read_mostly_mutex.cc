#include "base/read_mostly_mutex.h"

#include <thread>

namespace vekt {

ReadMostlyMutex::Shard& ReadMostlyMutex::MyShard() {
  static std::atomic<uint32_t> nextShard = 0;
  thread_local const uint32_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[shard];
}

// A reader announces itself on its counter and then looks for a writer; a writer announces itself
// and then looks at the counters. Both orders are sequentially consistent, so at least one of the
// two sees the other: the reader backs off, or the writer waits for it.
void ReadMostlyMutex::lock_shared() {
  Shard& shard = MyShard();
  for (;;) {
    shard.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return;
    shard.readers.fetch_sub(1, std::memory_order_release);
    // Waits for the writer's unlock.
    std::lock_guard wait(writers_);
  }
}

bool ReadMostlyMutex::try_lock_shared() {
  Shard& shard = MyShard();
  shard.readers.fetch_add(1, std::memory_order_seq_cst);
  if (!writing_.load(std::memory_order_seq_cst)) return true;
  shard.readers.fetch_sub(1, std::memory_order_release);
  return false;
}

void ReadMostlyMutex::unlock_shared() { MyShard().readers.fetch_sub(1, std::memory_order_release); }

void ReadMostlyMutex::WaitForReaders() {
  for (Shard& shard : shards_) {
    // Readers hold the lock only briefly; one that backed off is about to wait on writers_.
    for (int spins = 0; shard.readers.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  WaitForReaders();
}

bool ReadMostlyMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writing_.store(true, std::memory_order_seq_cst);
  for (Shard& shard : shards_) {
    if (shard.readers.load(std::memory_order_acquire) != 0) {
      writing_.store(false, std::memory_order_release);
      writers_.unlock();
      return false;
    }
  }
  return true;
}

void ReadMostlyMutex::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace vekt

// A reader-writer lock for data that many threads read at once and few change. A shared lock of
// std::shared_mutex writes one word that every reader shares, so readers on different processors
// pass that cache line between them on every lock and unlock; this lock gives each reader one of
// kShards counters of its own, and a writer waits for all of them to drain. Readers are cheap and
// never contend with each other; a writer costs a pass over the counters and lets no new reader in
// once it has asked, so a stream of readers cannot starve it.
//
// Meets the standard's SharedMutex requirements (std::shared_lock, std::unique_lock and
// std::condition_variable_any work with it). Not recursive in either mode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vekt {

class ReadMostlyMutex {
 public:
  static constexpr size_t kShards = 64;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  struct alignas(64) Shard {
    std::atomic<uint32_t> readers = 0;
  };

  // The calling thread's counter; threads take them in turn as they first lock.
  Shard& MyShard();
  void WaitForReaders();

  std::array<Shard, kShards> shards_;
  // Set while a writer holds the lock or waits for readers to leave.
  alignas(64) std::atomic<bool> writing_ = false;
  // Held by the writer; a reader that meets one waits here rather than spinning.
  std::mutex writers_;
};

}  // namespace vekt

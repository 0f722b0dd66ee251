// The backend containers that a file's tiered reads found offline lately: reads and advice skip
// them, without asking their servers, for a while.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vekt::fs {

// At most `capacity` containers, the oldest leaving for a new one, all forgotten together 300
// seconds after the first was marked. Thread-safe.
class OfflineCidCache {
 public:
  static constexpr uint64_t kLifeSecs = 300;

  explicit OfflineCidCache(uint32_t capacity = 8) : capacity_(capacity) {}

  bool IsContainerOffline(uint32_t cid);
  void MarkContainerOffline(uint32_t cid);

 private:
  // Drops the set when its life is over. mutex_ held.
  bool IsContainerOfflineLocked(uint32_t cid, uint64_t now);

  const uint32_t capacity_;
  std::atomic<bool> any_ = false;  // Lets a check of an empty set take no lock.
  std::mutex mutex_;               // Guards the two below.
  std::vector<uint32_t> cids_;     // Oldest first.
  uint64_t startedAt_ = 0;         // CoarseMonotonicSeconds; 0 while empty.
};

}  // namespace vekt::fs

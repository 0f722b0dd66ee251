// The tiering facts of recently used volumes, for the tiered reads of every offloaded chunk.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/read_mostly_mutex.h"
#include "tier/volumes/direct_read_pair.h"

namespace vekt::fs {

class RpcBinding;

// What ZIVU and the direct-read set-up told of one volume.
struct VolumeFacts {
  RpcBinding* ferryGateway = nullptr;  // The RPC layer's; null when no gateway serves the volume.
  bool isECTier = false;
  bool isTierDirectReadEligible = false;
  uint64_t ecStripeletSize = 0;  // Bytes; only for an erasure-coded tier.
  // Set exactly when the volume may be read directly.
  std::shared_ptr<DirectReadPair> pair;
};

// At most 1023 volumes, the least recently used making room for a new one (see useClock_ for how
// exact that order is). Thread-safe. Hits share one lock, whose shared side writes nothing that
// other processors read. A miss fills the volume's entry with the lock released, so that other
// volumes answer meanwhile; concurrent misses on one volume share that fill and its outcome. A
// fill that answers EAGAIN is tried again ten seconds later: on a soft mount four times in all,
// on a hard mount for as long as the mount stays hard.
class VolumeTable {
 public:
  static constexpr uint16_t kNumEntries = 1024;  // Index 0 stands for none.
  static constexpr int kAttempts = 4;
  static constexpr std::chrono::seconds kEagainPause{10};

  // Learns a volume's facts; runs on the thread of a miss, without the table's lock, and blocks.
  using Fill = std::function<int(uint64_t volId, VolumeFacts* facts)>;
  // Sleeps between attempts; false when the client is closing.
  using Pause = std::function<bool(std::chrono::seconds)>;
  // Whether the client is hard-mounted now.
  using HardMount = std::function<bool()>;

  VolumeTable(Fill fill, Pause pause, HardMount hardMount);
  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  // Runs `use` on the volume's facts, under the table's lock, filling the entry first on a miss.
  // `what` names the mapping in the traces of a failure. Returns 0 or the fill's error.
  template <typename Use>
  int WithEntry(uint64_t volId, const char* what, Use&& use) {
    if (UseCached(volId, use)) return 0;
    return Retrying(volId, what, [&] { return FillAndUse(volId, std::ref(use)); });
  }

  // One attempt of WithEntry: EAGAIN is the caller's.
  template <typename Use>
  int Once(uint64_t volId, Use&& use) {
    if (UseCached(volId, use)) return 0;
    return FillAndUse(volId, std::ref(use));
  }

  // The same without a fill: false when the volume is not cached.
  template <typename Use>
  bool UseCached(uint64_t volId, Use&& use) {
    std::shared_lock lock(lock_);
    const uint16_t idx = LookupIdx(volId);
    if (idx == 0) return false;
    TouchIdx(idx);
    use(static_cast<const VolumeFacts&>(entries_[idx].facts));
    return true;
  }

  // Changes a cached volume's facts in place; false when it is not cached. Leaves its place in the
  // order of use.
  bool Update(uint64_t volId, const std::function<void(VolumeFacts&)>& change);

  // Runs `attempt` until it succeeds, fails otherwise than with EAGAIN, or has failed four times
  // on a soft mount.
  // `what` names the mapping in the trace of a failure; null for the refresh of a gateway binding.
  int Retrying(uint64_t volId, const char* what, const std::function<int()>& attempt);

  // How many volumes are cached.
  size_t size() const;

 private:
  struct Entry {
    uint64_t volId = 0;
    VolumeFacts facts;
    uint16_t hNext = 0;  // Also links the free entries.
    uint16_t hPrev = 0;
  };

  // When an entry was last used, by useClock_: hits write it under the shared lock. A line of its
  // own, so that a hit on one volume does not take the line that lookups of its neighbours read.
  struct alignas(64) LastUse {
    std::atomic<uint64_t> stamp = 0;
  };

  // One fill under way, which misses on the same volume wait for.
  struct Pending {
    bool done = false;
    int err = 0;
  };

  static uint16_t Hash(uint64_t volId) { return static_cast<uint16_t>(volId % 1023 + 1); }

  // These need lock_ held, in any mode for the first two.
  uint16_t LookupIdx(uint64_t volId) const;
  void TouchIdx(uint16_t idx);
  void InsertIdx(uint16_t idx);
  void RemoveFromHash(uint16_t idx);
  // An entry to fill: a free one, or the least recently used one emptied; its pair is handed out
  // to be dropped once the lock is released. A search of all entries, but only on a miss that
  // found the cache full, which has asked ZIVU just before.
  uint16_t FreeIdx(std::shared_ptr<DirectReadPair>* evicted);

  int FillAndUse(uint64_t volId, const std::function<void(const VolumeFacts&)>& use);

  const Fill fill_;
  const Pause pause_;
  const HardMount hardMount_;

  mutable ReadMostlyMutex lock_;  // Guards everything below but the uses, which are atomic.
  std::condition_variable_any fillEnded_;
  std::array<uint16_t, kNumEntries> table_{};
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<LastUse[]> lastUse_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  uint16_t numFree_ = kNumEntries - 1;
  uint16_t curFree_ = 1;
  // The use stamps: each thread counts its own uses, and none lags far behind this clock, which a
  // thread moves on once it is kClockSlack ahead. So one thread's uses are ordered exactly, those
  // of threads that take turns on one entry in their turns, and those of others to within a few
  // hundred uses; a hit writes no line that every hit writes.
  static constexpr uint64_t kClockSlack = 256;
  alignas(64) std::atomic<uint64_t> useClock_ = 0;
};

}  // namespace vekt::fs

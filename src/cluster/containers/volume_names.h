#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vekt::fs {

// The root container of each volume, by name. Thread-safe. Concurrent misses on one volume share a
// single lookup; its failure wakes all of them.
class VolumeNames {
 public:
  struct Key {
    std::string_view name;
    std::optional<std::string_view> mirrorOf;  // For a mirror: its source cluster, maybe empty.
  };

  // The cached root, or 0: the caller must then look it up and call Finish. A root is current while
  // the link's modification time is unchanged; without one (0), until it expires.
  uint32_t FindOrClaim(const Key& key, uint64_t linkTimeMillis);

  // Ends a claim. A `cid` of 0 caches nothing.
  void Finish(const Key& key, uint32_t cid, uint64_t linkTimeMillis);

  void AddVolumeEntry(std::string_view volname, uint32_t cid);
  void RemoveVolume(std::string_view volname);
  void RemoveVolumeEntryForCid(uint32_t cid);

  // Has the next use ask ZIVU again, unless another thread has learnt a different root meanwhile.
  void MarkVolumeStale(std::string_view volname, uint32_t cid);

 private:
  struct Entry {
    std::optional<std::string> srcClusterName;
    uint32_t cid = 0;             // 0 while it is claimed.
    uint64_t linkTimeMSecs = 0;   // The link's modification time, if it had one.
    uint64_t addedTimeMSecs = 0;  // CoarseMonotonicMillis when it was learnt.
    bool stale = false;

    // `nowMillis` matters only when `linkTimeMillis` is 0.
    bool IsCurrent(uint64_t linkTimeMillis, uint64_t nowMillis) const;
  };
  // Of the whole name. Not noexcept, so that the table keeps each name's hash and compares names
  // only when those agree.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  using Table = std::unordered_multimap<std::string, Entry, Hash, std::equal_to<>>;

  Table::iterator Find(const Key& key);

  std::mutex volnameMtx_;
  std::condition_variable claimEnded_;
  Table volnameTab_;  // Guarded by volnameMtx_.
};

}  // namespace vekt::fs

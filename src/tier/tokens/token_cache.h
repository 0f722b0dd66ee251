// A file's stripelet tokens: for each 64-cluster group of a chunk and each user, the access
// information that one scan of the file server and one request to the gateway gave, from which
// the token of each of those clusters is built.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cluster/fid.h"
#include "tier/tokens/offline_cids.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

struct StripeletTokenEntry;

// One per inode. Thread-safe. Concurrent misses on one group and user share one fill; the
// mutex is never held across it.
class StripeletTokenCache {
 public:
  // Fills the access information of `count` clusters of the file from `clusterIdx` on. Blocks.
  using Fill = std::function<int(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                                 ferrygateway::ClusterAccessInfo* info)>;
  // The same without blocking: `finished(err)` follows once, from any thread but under no lock of
  // the cache's.
  using AsyncFill =
      std::function<void(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                         ferrygateway::ClusterAccessInfo* info, std::function<void(int)> finished)>;

  static constexpr uint32_t kBuckets = 521;
  // A fill that answers ESTALE is tried again: three times in all by a blocking lookup, four by
  // one that waits without a thread, whichever kind of lookup waits for it: a thread-less reader
  // rides out three stale answers, a blocking one two.
  static constexpr int kFillAttempts = 3;
  static constexpr int kAsyncFillAttempts = 4;

  StripeletTokenCache();
  ~StripeletTokenCache();
  StripeletTokenCache(const StripeletTokenCache&) = delete;
  StripeletTokenCache& operator=(const StripeletTokenCache&) = delete;

  // The token of cluster `clusterIdx` of chunk `chunkIdx` (fid `fid`) for `uid`, filling its
  // group's entry with `fill` on a miss. An entry of another fid of the chunk is a miss. A fill
  // made here is for `knownEnd`, the bytes of the chunk that the file holds as the caller knows
  // it, which the token carries as its describedEnd. 0 or an errno.
  [[nodiscard]] int GetStripeletToken(const FidMsg& fid, uint32_t chunkIdx, uint32_t clusterIdx,
                                      StripeletTokenParam* token, uint32_t uid, const Fill& fill,
                                      uint64_t knownEnd = kWholeChunk);
  // The same for a caller that holds no thread while it waits: `done(err)` runs once, with
  // `*token` filled on success, at once on a hit and otherwise where the entry's fill ends,
  // whichever lookup, blocking or not, began it. Never under the cache's lock.
  void GetStripeletTokenAsync(const FidMsg& fid, uint32_t chunkIdx, uint32_t clusterIdx,
                              StripeletTokenParam* token, uint32_t uid, const AsyncFill& fill,
                              std::function<void(int)> done, uint64_t knownEnd = kWholeChunk);
  // Drops the entries that cover the cluster for `uid`, of any fid, but one being filled.
  void InvalidateStripeletToken(uint32_t chunkIdx, uint32_t clusterIdx, uint32_t uid);

  OfflineCidCache& offlineCids() { return offline_; }

  // What the last fill of the group that holds cluster `clusterIdx` of chunk `chunkIdx`, for any
  // user, found of its clusters, within the life of an entry. A group with nothing purged has an
  // entry that serves one lookup only, so fetching its tokens ahead of a reader gains the reader
  // nothing: read-ahead passes it by.
  enum class Residence { kUnknown, kNothingPurged, kSomePurged };
  Residence GroupResidence(uint32_t chunkIdx, uint32_t clusterIdx);

  static constexpr size_t kGroupMarks = 32;  // Remembered per file; the oldest goes first.

  static uint32_t Bucket(uint32_t chunkIdx, uint32_t baseClusterIdx, uint32_t uid) {
    return (chunkIdx + baseClusterIdx + uid) % kBuckets;
  }

 private:
  // A usable or filling entry of the key (of any fid when `fid` is null), or null. Reclaims the
  // unusable entries that nobody waits on along the chain. mutex_ held.
  StripeletTokenEntry* Lookup(uint32_t chunkIdx, uint32_t baseClusterIdx, uint32_t uid,
                              const Fid* fid);
  StripeletTokenEntry* NewEntry();
  // A new entry of the key, being filled for `knownEnd`, in its bucket. mutex_ held.
  StripeletTokenEntry* BeginFill(uint32_t chunkIdx, uint32_t base, uint32_t uid, const Fid& fid,
                                 uint64_t knownEnd);
  // Builds the token of cluster `clusterIdx` from the filled `entry`. mutex_ held.
  static int Build(const StripeletTokenEntry& entry, uint32_t clusterIdx,
                   StripeletTokenParam* token);
  // Ends a fill, whatever its outcome: wakes every blocked lookup and builds the tokens of those
  // that wait without a thread, whose callbacks it hands back to be run once mutex_ is released.
  // The one completion of both kinds. mutex_ held.
  using Completions = std::vector<std::pair<std::function<void(int)>, int>>;
  [[nodiscard]] Completions EndFill(StripeletTokenEntry* entry, int err);
  static void Run(Completions completions);
  // What a successful fill of `entry` tells of its group's purged clusters. mutex_ held.
  void NoteResidence(const StripeletTokenEntry& entry);
  // Fills `entry`, attempt `attempt` of kAsyncFillAttempts, and ends the fill when it is done.
  void FillAsync(StripeletTokenEntry* entry, const FidMsg& fid, const AsyncFill& fill, int attempt);

  std::mutex mutex_;  // Guards all below and every entry.
  std::condition_variable filled_;
  std::array<StripeletTokenEntry*, kBuckets> table_;
  StripeletTokenEntry* freePool_ = nullptr;
  std::vector<std::unique_ptr<StripeletTokenEntry>> entries_;  // Owns every entry.
  struct GroupMark {
    uint32_t chunkIdx = ~0u;
    uint32_t baseClusterIdx = ~0u;
    uint64_t since = 0;  // CoarseMonotonicSeconds of the fill that found it; 0 for a free slot.
    bool purged = false;
  };
  std::array<GroupMark, kGroupMarks> marks_{};
  size_t nextMark_ = 0;
  OfflineCidCache offline_;
};

}  // namespace vekt::fs

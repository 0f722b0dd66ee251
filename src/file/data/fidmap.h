// The cache of chunk fids. It sends nothing: a lookup that misses is told to fetch what is missing,
// in whichever way its driver does that, and to bring the answer back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "base/callback.h"
#include "base/intrusive_list.h"
#include "cluster/fid.h"
#include "file/data/file_layout.h"
#include "vekt/export.h"

namespace vekt::fs {

// A caller's memo of the last chunk that it looked up, which spares it the map's lock. It never
// holds a hole. One thread at a time.
struct SecondaryFid {
  static constexpr uint64_t kEmpty = UINT64_MAX;

  uint64_t chunkIdx = kEmpty;
  Fid fid = {};
};

// One question to the map, and its answer.
struct FidLookup {
  FileLayout layout;
  const Inode* inode = nullptr;  // The map uses it only for traces.
  uint64_t offset = 0;
  bool isUpdate = false;  // A chunk that has no fid is given one.
  SecondaryFid* sfid = nullptr;

  Fid fid = {};      // Container 0: a hole.
  bool eof = false;  // The offset lies beyond the last chunk.

  uint64_t chunkIndex() const { return layout.ChunkIndex(offset); }
};

// Thread-safe, and never blocks. Concurrent misses on one entry share a single fill.
class VEKT_EXPORT Fidmap {
 public:
  static constexpr size_t kChunksPerEntry = 64;
  static constexpr size_t kMaxEntries = 16385;
  static constexpr uint64_t kUsableSeconds = 59;

  // A lookup that waits for another's fill. `cb` runs once, on the filler's thread, and must not
  // block.
  struct Waiter {
    CallbackFunc* cb = nullptr;
    void* cbarg = nullptr;
    Waiter* next = nullptr;
  };

  enum class Step : uint8_t {
    kDone,  // The lookup holds its answer.
    kWait,  // Look up again when the waiter has been called.
    kFill,  // Allocate the chunk (an update) or fetch the entry (a read), then call EndFill.
  };

  Step Lookup(FidLookup& lookup, Waiter* waiter);

  // `fids` is the one allocated, or those fetched from FidEntryAlign on. Answers the lookup unless
  // `err` is set, and wakes the waiters either way.
  void EndFill(FidLookup& lookup, int err, std::span<const Fid> fids);

  static uint64_t FidEntryAlign(uint64_t chunkIndex) {
    return chunkIndex - FidIndexInFE(chunkIndex);
  }

  // Neither reaches the answer to a fetch that is on its way; a server's ESTALE cures that.
  void ClearEntryForOffset(const FidLookup& lookup);  // Also from its memo.
  void ClearAllEntriesForFid(Fid primaryFid);

 private:
  using Key = std::pair<Fid, uint64_t>;  // A primary fid and an entry id.

  struct FidEntry {
    Key key;
    uint64_t entryCTime = 0;  // Of the last fill, in monotonic seconds.
    uint64_t valid = 0;       // A bit for each of `fids`.
    bool filling = false;     // Then it is off the LRU list, and may have waiters.
    Waiter* waiters = nullptr;
    ListLink<FidEntry> lruLink;
    std::array<Fid, kChunksPerEntry> fids;
  };

  static size_t FidIndexInFE(uint64_t chunkIndex) { return chunkIndex % kChunksPerEntry; }
  static Key KeyOf(const FileLayout& layout, uint64_t offset) {
    return {layout.primaryFid, layout.ChunkIndex(offset) / kChunksPerEntry};
  }
  static bool AnswerWithoutMap(FidLookup& lookup);
  static void Answer(FidLookup& lookup, const FidEntry& entry);
  FidEntry& NewEntry(const Key& key);

  std::mutex mtx_;  // Guards all below, and the entries.
  std::map<Key, FidEntry> map_;
  IntrusiveList<FidEntry, &FidEntry::lruLink> lru_;  // The least recently used first.
};

}  // namespace vekt::fs

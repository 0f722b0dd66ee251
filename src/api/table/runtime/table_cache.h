// A connection's cache of open tables: one entry per table path, holding the table's inode and
// counting the operations and handles that use it.
//
// It has no lock of its own. The map, the lists, the entries' states and every change of a count
// to or from zero run under the connection's lock; so does every open, close and eviction decision.
// Without the lock, a hit on an entry that two or more already hold raises its count, and a
// release that leaves another holder lowers it (TryHoldHit, TryRelease, incRef): a count of zero or
// one is never changed there, so under the lock whether an entry is held cannot change, and a count
// below two can be set without an atomic read-modify-write. Entries are never freed while the cache
// lives: one let go is kept and reused for a later path, so that a lookup without the lock may
// touch an entry that has just been let go. It takes its hold first and checks the entry after, and
// a hold can be taken only on an entry that others hold. The open itself, and every close, run
// outside the lock (VektDBConnectionHandle).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file/inode/inode_ref.h"

namespace vekt::fs {
class VekClient;
}

namespace vekt::db {

// A table the cache has let go, for closing through the client it was opened through.
struct ClosingTable {
  fs::VekClient* client = nullptr;
  fs::InodeRef inode;
};

// One cached table.
struct InodeList;

class VektDBTableInode {
 public:
  enum State : uint32_t {
    STATE_INIT = 0,     // A placeholder that nobody opens yet.
    STATE_OPENING = 1,  // One thread opens the table; others wait on openCond.
    STATE_VALID = 2,    // Open: the inode is set.
    STATE_ERROR = 3,    // The last open failed and waiters remain; the next becomes the opener.
    STATE_EXPIRED = 4,  // Out of the path map, kept until its last holder is gone.
  };

  VektDBTableInode(std::string_view path, uint64_t expireTime)
      : name_(path), pathHash_(HashOf(path)), expireTime_(expireTime) {}
  VektDBTableInode(const VektDBTableInode&) = delete;
  VektDBTableInode& operator=(const VektDBTableInode&) = delete;

  // The table's inode and path, for as long as the caller holds the entry, also once it has
  // expired.
  fs::Inode* getInode() const { return inode_.get(); }
  const std::string& getName() const { return name_; }
  // The file client of the table's cluster, through which its inode was opened and is read,
  // written and closed; and the path there, which is the name less any "/vekt/CLUSTER". Set with
  // the inode.
  fs::VekClient* client() const { return client_; }
  std::string_view pathInCluster() const { return std::string_view(name_).substr(inClusterAt_); }
  // Its path's hash, as a mutation records it (queuedPath): never 0, which names no path.
  uint64_t pathHash() const { return pathHash_; }
  static uint64_t HashOf(std::string_view path) { return std::hash<std::string_view>{}(path) | 1; }
  int64_t getRef() const { return refCount_.load(std::memory_order_relaxed); }
  State getState() const { return state_.load(std::memory_order_acquire); }
  uint64_t getExpireTime() const { return expireTime_.load(std::memory_order_relaxed); }

 private:
  friend class VektDBTableCache;
  friend struct InodeList;
  friend class VektDBConnectionHandle;

  // Makes a kept entry a new placeholder for `path`. Nobody holds it.
  void Reset(std::string_view path, uint64_t expireTime);
  // Adds `change` holds under the connection's lock and returns the new count: a plain store while
  // the count is below two, which nothing without the lock touches.
  int64_t AddHoldLocked(int64_t change);

  // Set before the state becomes valid; the one hold that the open returned.
  fs::InodeRef inode_;
  fs::VekClient* client_ = nullptr;
  size_t inClusterAt_ = 0;            // Where the path within the cluster begins in name_.
  VektDBTableInode* next_ = nullptr;  // Also links the kept entries.
  VektDBTableInode* prev_ = nullptr;
  // The key of the path map points into it. Changed only while nobody holds the entry.
  std::string name_;
  uint64_t pathHash_;  // Of name_.
  // CoarseMonotonicMillis; past it, a lookup or release expires the entry.
  std::atomic<uint64_t> expireTime_;
  std::atomic<State> state_{STATE_INIT};
  uint32_t hotSlot_ = 0;  // Of its path, in the cache's table of recent entries.
  // A line of its own: every completion writes it, while a sender that holds the entry already
  // reads only the fields above to know it is still the path's live table.
  alignas(64) std::atomic<int64_t> refCount_{0};
  alignas(64) std::condition_variable openCond_;  // Waited on with the connection's lock.
};

// A list through the entries' links; entries are added at the head.
struct InodeList {
  void addInode(VektDBTableInode* entry);
  void removeInode(VektDBTableInode* entry);

  VektDBTableInode* head = nullptr;
  VektDBTableInode* tail = nullptr;
  // Read without the lock by the flush trigger of a lookup.
  std::atomic<uint64_t> totalInodes = 0;
};

class VektDBTableCache {
 public:
  VektDBTableCache() = default;
  VektDBTableCache(const VektDBTableCache&) = delete;
  VektDBTableCache& operator=(const VektDBTableCache&) = delete;
  // Frees every entry: those let go by shutdown, eviction and failed opens are kept till here.
  ~VektDBTableCache();

  // Without the lock. The path's valid entry with one more hold, when two or more hold it already
  // and it has not expired; else null, and the caller looks it up under the lock. A hold it took on
  // what turned out to be another entry, and could not give back without the lock, is handed out
  // in `misheld` for dropMisheld.
  VektDBTableInode* TryHoldHit(std::string_view path, uint64_t now, VektDBTableInode** misheld) {
    VektDBTableInode* const entry = hot_[SlotOf(path)].load(std::memory_order_acquire);
    // Unheld, it is the lock's (HoldHit takes no hold below two); let go, perhaps reused, it is
    // checked once held.
    if (entry == nullptr) return nullptr;
    return HoldHit(entry, path, now, misheld);
  }
  // Without the lock. Drops `holds` holds of a held entry when another remains and the entry has
  // not expired; false when the caller must release them under the lock.
  static bool TryRelease(VektDBTableInode* entry, uint64_t now, int64_t holds = 1);
  // Gives back a hold that TryHoldHit took on an entry of any state.
  void dropMisheld(VektDBTableInode* entry, uint64_t now);

  // The entry for `path`: a held valid one (its count raised), one in another state (its count
  // left for the caller's resolution), or a new placeholder. A valid entry past its expiry is
  // expired and replaced. `now` is CoarseMonotonicMillis, read before the lock was taken.
  VektDBTableInode* getVektTableInode(std::string_view path, uint64_t now);
  // Completes a successful open through `client`, of the path that begins at `inClusterAt` in the
  // entry's name: every waiter already counts in the entry.
  void populateVektTableInode(VektDBTableInode* entry, fs::VekClient* client, fs::InodeRef inode,
                              size_t inClusterAt);
  // Drops `holds` holders; null does nothing.
  void releaseVektTableInode(VektDBTableInode* entry, uint64_t now, int64_t holds = 1);
  // Takes a valid entry out of the map onto the expired list; others are left alone.
  void expireInode(VektDBTableInode* entry);
  void expireTable(std::string_view path);
  // Takes out and frees a placeholder that nobody waits for.
  void removePlaceholder(VektDBTableInode* entry);

  // Frees the unheld entries beyond the limit, least recently released first, then the unheld
  // expired ones; returns their tables for closing outside the lock.
  std::vector<ClosingTable> getOverflowInodes();
  // Takes out every listed entry for closing; placeholders stay.
  std::vector<ClosingTable> shutdown();

  // Whether getOverflowInodes has something to do, or expired entries wait. Also read without the
  // lock, as a hint that a lookup should take it.
  bool shouldCleanupExcessInodes() const;
  VektDBTableInode* getRefedList() const { return refList_.head; }
  // Expired entries, held or not; linked through the same `next` as the others.
  VektDBTableInode* getExpiredList() const { return expiredList_.head; }
  uint64_t numRefed() const { return refList_.totalInodes; }

  void addInodeToRefList(VektDBTableInode* entry) { refList_.addInode(entry); }
  // The path's entry in the map, or null.
  const VektDBTableInode* Find(std::string_view path) const {
    const auto found = lookupMap_.find(path);
    return found != lookupMap_.end() ? found->second : nullptr;
  }

  // Whether the map and the lists agree with the entries' states and counts; if not, why.
  bool CheckForTest(std::string* why) const;

  // Now plus the table open threshold, in milliseconds.
  static uint64_t ExpiryFromNow();

 private:
  static constexpr size_t kHotSlots = 16;

  bool shouldCleanupUnrefedInodes() const;
  // A new placeholder for `path`, made or kept.
  VektDBTableInode* Make(std::string_view path);
  // Keeps an entry that is in no list and not in the map, for a later path.
  void Free(VektDBTableInode* entry);
  // A path's slot: a hash of its length and last bytes, cheap beside the lookup it saves; paths
  // that share a slot take turns in it.
  static uint32_t SlotOf(std::string_view path) {
    uint64_t mixed = path.size();
    const size_t from = path.size() > 8 ? path.size() - 8 : 0;
    for (size_t i = from; i < path.size(); ++i)
      mixed = (mixed << 8) ^ static_cast<uint8_t>(path[i]);
    static_assert(kHotSlots == 16);
    return static_cast<uint32_t>((mixed * 0x9E3779B97F4A7C15u) >> 60);
  }
  VektDBTableInode* HoldHit(VektDBTableInode* entry, std::string_view path, uint64_t now,
                            VektDBTableInode** misheld);
  // Makes a valid entry the one its path's slot offers to lookups without the lock.
  void Publish(VektDBTableInode* entry);
  void Unpublish(VektDBTableInode* entry);

  // Valid entries found lately, by a hash of their path; written under the lock. A slot may name
  // an entry that has since expired or been let go: a reader checks what it holds.
  alignas(64) std::array<std::atomic<VektDBTableInode*>, kHotSlots> hot_{};
  // Ordered as the bytes compare, unsigned; a prefix orders first.
  alignas(64) std::map<std::string_view, VektDBTableInode*> lookupMap_;
  InodeList refList_;                 // Valid and held.
  InodeList unrefList_;               // Valid, unheld; the tail was released longest ago.
  InodeList expiredList_;             // Expired, held or not.
  VektDBTableInode* kept_ = nullptr;  // Let go, for reuse; linked through `next`.
};

}  // namespace vekt::db

// A connection's cache of open tables: one entry per table path, holding the table's inode and
// counting the operations and handles that use it.
//
// It has no lock of its own: every operation but the constructor and destructor runs under the
// connection's lock, which also guards the entries' counts and states. The open itself, and every
// close, run outside that lock (VektDBConnectionHandle).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file/inode/inode_ref.h"

namespace vekt::db {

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
      : name_(path), expireTime_(expireTime) {}
  VektDBTableInode(const VektDBTableInode&) = delete;
  VektDBTableInode& operator=(const VektDBTableInode&) = delete;

  // The table's inode, for as long as the caller holds the entry, also once it has expired.
  fs::Inode* getInode() const { return inode_.get(); }
  const std::string& getName() const { return name_; }
  int64_t getRef() const { return refCount_; }
  State getState() const { return state_; }
  uint64_t getExpireTime() const { return expireTime_; }

 private:
  friend class VektDBTableCache;
  friend struct InodeList;
  friend class VektDBConnectionHandle;

  fs::InodeRef inode_;  // The one hold that the open returned; empty until it succeeds.
  VektDBTableInode* next_ = nullptr;
  VektDBTableInode* prev_ = nullptr;
  const std::string name_;  // The key of the path map points into it.
  int64_t refCount_ = 0;
  uint64_t expireTime_;  // Milliseconds since the epoch; past it, a lookup or release expires it.
  State state_ = STATE_INIT;
  std::condition_variable openCond_;  // Waited on with the connection's lock.
};

// A list through the entries' links; entries are added at the head.
struct InodeList {
  void addInode(VektDBTableInode* entry);
  void removeInode(VektDBTableInode* entry);

  VektDBTableInode* head = nullptr;
  VektDBTableInode* tail = nullptr;
  uint64_t totalInodes = 0;
};

class VektDBTableCache {
 public:
  VektDBTableCache() = default;
  VektDBTableCache(const VektDBTableCache&) = delete;
  VektDBTableCache& operator=(const VektDBTableCache&) = delete;
  // Frees what is left: entries are otherwise freed only by shutdown, eviction and failed opens.
  ~VektDBTableCache();

  // The entry for `path`: a held valid one (its count raised), one in another state (its count
  // left for the caller's resolution), or a new placeholder. A valid entry past its expiry is
  // expired and replaced. `now` is in milliseconds since the epoch, read before the lock was taken.
  VektDBTableInode* getVektTableInode(std::string_view path, uint64_t now);
  // Completes a successful open: every waiter already counts in the entry.
  void populateVektTableInode(VektDBTableInode* entry, fs::InodeRef inode);
  // Drops one holder; null does nothing.
  void releaseVektTableInode(VektDBTableInode* entry, uint64_t now);
  // Takes a valid entry out of the map onto the expired list; others are left alone.
  void expireInode(VektDBTableInode* entry);
  void expireTable(std::string_view path);
  // Takes out and frees a placeholder that nobody waits for.
  void removePlaceholder(VektDBTableInode* entry);

  // Frees the unheld entries beyond the limit, least recently released first, then the unheld
  // expired ones; returns their inodes for closing outside the lock.
  std::vector<fs::InodeRef> getOverflowInodes();
  // Takes out every listed entry for closing; placeholders stay.
  std::vector<fs::InodeRef> shutdown();

  // Whether getOverflowInodes has something to do, or expired entries wait.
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
  bool shouldCleanupUnrefedInodes() const;
  void Free(VektDBTableInode* entry);

  // Ordered as the bytes compare, unsigned; a prefix orders first.
  std::map<std::string_view, VektDBTableInode*> lookupMap_;
  InodeList refList_;      // Valid and held.
  InodeList unrefList_;    // Valid, unheld; the tail was released longest ago.
  InodeList expiredList_;  // Expired, held or not.
};

}  // namespace vekt::db

#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/intrusive_list.h"
#include "cluster/containers/container_entry.h"
#include "cluster/containers/server_table.h"
#include "trace/trace.h"

namespace vekt::fs {

// The records of recently used containers and the servers that they name, under one lock. The
// records are a fixed pool; the least recently used one makes room for a new one. Thread-safe
// through Locked.
class ContainerTable {
 public:
  static constexpr size_t NumCacheEntries = 4096;

  ContainerTable();

  // Holds the table's lock. A record may be used while it is held; one that is not yet `valid`
  // belongs to the thread that created it until that thread publishes or drops it.
  class Locked {
   public:
    explicit Locked(ContainerTable& table) : table_(table), lock_(table.cidMtx_) {}

    ServerTable& servers() const { return table_.servers_; }

    // The record in whatever state, or null. Lookup drops an expired one instead.
    CidCacheEntry* Peek(uint32_t cid) const {
      CidCacheEntry* entry = table_.buckets_[cid % kBuckets];
      while (entry != nullptr && entry->cid != cid) entry = entry->hashNext;
      return entry;
    }
    CidCacheEntry* Lookup(uint32_t cid);

    // A valid record that has servers, marked as used, or null. Never waits. `now` is
    // CoarseMonotonicSeconds(), which a caller may read before it takes the lock.
    CidCacheEntry* Use(uint32_t cid, uint64_t now) {
      CidCacheEntry* entry = Peek(cid);
      if (entry == nullptr || !entry->valid || entry->numServers == 0 || entry->Expired(now)) {
        return nullptr;
      }
      VEKT_TRACE(Cidcache, Debug, "Found valid entry for cid %llu, numSer %lld", cid,
                 entry->numServers);
      if (!entry->recentlyUsed) entry->recentlyUsed = true;
      return entry;
    }
    CidCacheEntry* Use(uint32_t cid);

    // The same, or else a new record for the caller to fill. Waits while another thread fills this
    // one, so concurrent misses share one lookup, and while all records are being filled.
    CidCacheEntry* AllocateEntry(uint32_t cid);

    // Both end a fill and wake its waiters. Drop also takes a valid record.
    void Publish(CidCacheEntry* entry);
    void Drop(CidCacheEntry* entry);

    void Unlock() { lock_.unlock(); }
    void Relock() { lock_.lock(); }

   private:
    // A free record, off the list, or null when every record is being filled.
    CidCacheEntry* TakeFree();
    void Unhash(CidCacheEntry* entry);

    ContainerTable& table_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  // A prime above the number of records keeps the chains of sequential ids one long.
  static constexpr uint32_t kBuckets = 8191;

  std::mutex cidMtx_;  // Guards everything.
  std::condition_variable fillEnded_;
  const std::unique_ptr<CidCacheEntry[]> pool_;
  // The chains of the records that have a container: valid ones and those being filled.
  const std::unique_ptr<CidCacheEntry*[]> buckets_;
  // The free records, then the valid ones, the least recently used first but for those marked
  // `recentlyUsed`, which go to the back once before their turn comes. A hit thus writes nothing in
  // the steady state, and threads that share the table do not fight over the list's links. Records
  // being filled are on no list.
  IntrusiveList<CidCacheEntry, &CidCacheEntry::lruLink> lru_;
  ServerTable servers_;
};

}  // namespace vekt::fs

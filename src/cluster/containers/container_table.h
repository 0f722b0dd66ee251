#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/intrusive_list.h"
#include "cluster/containers/container_entry.h"
#include "cluster/containers/server_table.h"

namespace vekt::fs {

// The records of recently used containers and the servers that they name, under one lock. The least
// recently used record makes room for a new one. Thread-safe through Locked.
class ContainerTable {
 public:
  static constexpr size_t NumCacheEntries = 4096;

  // Holds the table's lock. A record may be used while it is held; one that is not yet `valid`
  // belongs to the thread that created it until that thread publishes or drops it.
  class Locked {
   public:
    explicit Locked(ContainerTable& table) : table_(table), lock_(table.cidMtx_) {}

    ServerTable& servers() const { return table_.servers_; }

    // The record in whatever state, or null. Lookup drops an expired one instead.
    CidCacheEntry* Peek(uint32_t cid) const {
      const auto found = table_.entries_.find(cid);
      return found != table_.entries_.end() ? &found->second : nullptr;
    }
    CidCacheEntry* Lookup(uint32_t cid);

    // A valid record that has servers, now the most recently used, or null. Never waits.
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
    bool MakeRoom();

    ContainerTable& table_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  std::mutex cidMtx_;  // Guards everything.
  std::condition_variable fillEnded_;
  std::unordered_map<uint32_t, CidCacheEntry> entries_;
  IntrusiveList<CidCacheEntry, &CidCacheEntry::lruLink> lru_;  // The valid records, oldest first.
  ServerTable servers_;
};

}  // namespace vekt::fs

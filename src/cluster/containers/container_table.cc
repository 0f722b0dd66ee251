#include "cluster/containers/container_table.h"

#include "trace/trace.h"

namespace vekt::fs {

CidCacheEntry* ContainerTable::Locked::Lookup(uint32_t cid) {
  CidCacheEntry* entry = Peek(cid);
  if (entry == nullptr || !entry->Expired()) return entry;
  VEKT_TRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, discarding", cid);
  Drop(entry);
  return nullptr;
}

CidCacheEntry* ContainerTable::Locked::Use(uint32_t cid) {
  CidCacheEntry* entry = Peek(cid);
  if (entry == nullptr || !entry->valid || entry->numServers == 0 || entry->Expired()) {
    return nullptr;
  }
  VEKT_TRACE(Cidcache, Debug, "Found valid entry for cid %llu, numSer %lld", cid,
             entry->numServers);
  if (table_.lru_.back() != entry) table_.lru_.MoveToBack(entry);
  return entry;
}

CidCacheEntry* ContainerTable::Locked::AllocateEntry(uint32_t cid) {
  while (true) {
    if (CidCacheEntry* usable = Use(cid)) return usable;
    CidCacheEntry* entry = Peek(cid);
    if (entry != nullptr && entry->valid) {
      if (entry->Expired()) {
        VEKT_TRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, refreshing", cid);
      }
      Drop(entry);
    } else if (entry == nullptr && MakeRoom()) {
      VEKT_TRACE(Cidcache, Debug, "Created new entry for cid %llu", cid);
      entry = &table_.entries_[cid];
      entry->cid = cid;
      return entry;
    } else {
      table_.fillEnded_.wait(lock_);
    }
  }
}

bool ContainerTable::Locked::MakeRoom() {
  if (table_.entries_.size() < NumCacheEntries) return true;
  const CidCacheEntry* oldest = table_.lru_.PopFront();
  if (oldest != nullptr) table_.entries_.erase(uint32_t{oldest->cid});
  return oldest != nullptr;
}

void ContainerTable::Locked::Publish(CidCacheEntry* entry) {
  entry->valid = true;
  table_.lru_.MoveToBack(entry);
  table_.fillEnded_.notify_all();
}

void ContainerTable::Locked::Drop(CidCacheEntry* entry) {
  const uint32_t cid = entry->cid;
  VEKT_TRACE(Cidcache, Debug, "RemoveAndDeleteUnlocked: CID %u", cid);
  table_.lru_.Remove(entry);
  table_.entries_.erase(cid);
  table_.fillEnded_.notify_all();
}

}  // namespace vekt::fs

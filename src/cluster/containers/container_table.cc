#include "cluster/containers/container_table.h"

#include <utility>

#include "base/clock.h"
#include "base/coarse_clock.h"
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
  return Use(cid, CoarseMonotonicSeconds());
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
    } else if (entry == nullptr && (entry = TakeFree()) != nullptr) {
      VEKT_TRACE(Cidcache, Debug, "Created new entry for cid %llu", cid);
      entry->cid = cid;
      CidCacheEntry*& head = table_.buckets_[cid % kBuckets];
      entry->hashNext = std::exchange(head, entry);
      return entry;
    } else {
      table_.fillEnded_.wait(lock_);
    }
  }
}

CidCacheEntry* ContainerTable::Locked::TakeFree() {
  auto& lru = table_.lru_;
  // Ends within one pass: a record that goes to the back has lost its mark.
  CidCacheEntry* oldest = lru.PopFront();
  while (oldest != nullptr && oldest->recentlyUsed) {
    oldest->recentlyUsed = false;
    lru.PushBack(oldest);
    oldest = lru.PopFront();
  }
  if (oldest != nullptr && oldest->valid) {
    Unhash(oldest);
    oldest->Reset();
  }
  return oldest;
}

void ContainerTable::Locked::Unhash(CidCacheEntry* entry) {
  CidCacheEntry** link = &table_.buckets_[entry->cid % kBuckets];
  while (*link != entry) link = &(*link)->hashNext;
  *link = entry->hashNext;
  entry->hashNext = nullptr;
}

void ContainerTable::Locked::Publish(CidCacheEntry* entry) {
  entry->valid = true;
  entry->recentlyUsed = false;
  table_.lru_.MoveToBack(entry);
  table_.fillEnded_.notify_all();
}

void ContainerTable::Locked::Drop(CidCacheEntry* entry) {
  VEKT_TRACE(Cidcache, Debug, "RemoveAndDeleteUnlocked: CID %u", entry->cid);
  Unhash(entry);
  entry->Reset();
  // An emptied record is the first to be used again.
  table_.lru_.MoveToFront(entry);
  table_.fillEnded_.notify_all();
}

ContainerTable::ContainerTable()
    : pool_(std::make_unique<CidCacheEntry[]>(NumCacheEntries)),
      buckets_(std::make_unique<CidCacheEntry*[]>(kBuckets)) {
  for (size_t i = 0; i < NumCacheEntries; ++i) lru_.PushBack(&pool_[i]);
}

}  // namespace vekt::fs

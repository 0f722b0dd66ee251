/*
 * Answers which fid holds a chunk, from the primary fid, the caller's memo or a shared map of
 * 64-chunk entries. On a miss, Lookup marks the entry as filling and sends the first caller off to
 * fetch, while later ones queue as waiters; EndFill stores the result and wakes them to look up
 * again. One mutex guards the map, and is not held during a fetch or a callback.
 */
#include "file/data/fidmap.h"

#include <algorithm>

#include "base/clock.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

uint64_t NowSeconds() { return MonotonicMillis() / 1000; }

uint64_t Bit(size_t slot) { return uint64_t{1} << slot; }

}  // namespace

bool Fidmap::AnswerWithoutMap(FidLookup& lookup) {
  if (lookup.layout.InPrimaryFid(lookup.offset)) {
    lookup.fid = lookup.layout.primaryFid;
    VEKT_TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Copying from primaryFid for offset ",
               NameOf(lookup.inode));
    return true;
  }
  if (lookup.sfid != nullptr && lookup.sfid->chunkIdx == lookup.chunkIndex()) {
    lookup.fid = lookup.sfid->fid;
    VEKT_TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Copying from sfid for offset ",
               NameOf(lookup.inode));
    return true;
  }
  return false;
}

void Fidmap::Answer(FidLookup& lookup, const FidEntry& entry) {
  const uint64_t chunkIndex = lookup.chunkIndex();
  const size_t slot = FidIndexInFE(chunkIndex);
  // A filled slot without its bit lies past the last chunk; a set bit with container 0 is a hole,
  // which the memo must not keep, as a later write may fill it.
  lookup.eof = (entry.valid & Bit(slot)) == 0;
  lookup.fid = lookup.eof ? Fid() : entry.fids[slot];
  if (lookup.sfid != nullptr && lookup.fid.cid != 0) *lookup.sfid = {chunkIndex, lookup.fid};
}

// Entries being filled are off the LRU list, so they are never evicted and EndFill can count on
// finding them; when all are, the map grows past its limit instead.
Fidmap::FidEntry& Fidmap::NewEntry(const Key& key) {
  while (map_.size() >= kMaxEntries && !lru_.empty()) map_.erase(Key(lru_.PopFront()->key));
  FidEntry& entry = map_[key];
  entry.key = key;
  return entry;
}

Fidmap::Step Fidmap::Lookup(FidLookup& lookup, Waiter* waiter) {
  VEKT_TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Looking for fid at offset %lu",
             NameOf(lookup.inode), lookup.offset);
  lookup.eof = false;
  if (AnswerWithoutMap(lookup)) return Step::kDone;

  const Key key = KeyOf(lookup.layout, lookup.offset);
  const size_t slot = FidIndexInFE(lookup.chunkIndex());
  const uint64_t now = NowSeconds();
  const std::lock_guard lock(mtx_);
  const auto found = map_.find(key);
  if (found == map_.end()) {
    VEKT_TRACE(Fidmap, Debug,
               "GetFidForOffset: File %s, reusing an LRU FidEntry in cache for off %llu",
               NameOf(lookup.inode), lookup.offset);
  }
  FidEntry& entry = found != map_.end() ? found->second : NewEntry(key);
  if (entry.filling) {
    waiter->next = std::exchange(entry.waiters, waiter);
    return Step::kWait;
  }

  // An entry filled at second 100 serves through 159; from 160 on it is fetched anew.
  const bool known = (entry.valid & Bit(slot)) != 0 && now <= entry.entryCTime + kUsableSeconds;
  // A known hole satisfies a read, but an update has to allocate.
  if (known && (!lookup.isUpdate || entry.fids[slot].cid != 0)) {
    lru_.MoveToBack(&entry);
    Answer(lookup, entry);
    VEKT_TRACE(Fidmap, Debug,
               "GetFidForOffset: File %s, Found valid fid in cache for off %llu, idx %lld",
               NameOf(lookup.inode), lookup.offset, slot);
    return Step::kDone;
  }

  lru_.Remove(&entry);
  entry.filling = true;
  if (lookup.isUpdate) {
    VEKT_TRACE(Fidmap, Debug,
               "GetFidForOffset: File %s, AllocateFid for %llu.%llu.%llu, off %llu, idx %lld",
               NameOf(lookup.inode), VEKT_FID(key.first), lookup.offset, slot);
  } else {
    VEKT_TRACE(Fidmap, Debug, "GetFidForOffset: File %s, FetchFids for off %llu, idx %lld",
               NameOf(lookup.inode), lookup.offset, slot);
  }
  return Step::kFill;
}

void Fidmap::EndFill(FidLookup& lookup, int err, std::span<const Fid> fids) {
  const uint64_t now = NowSeconds();
  std::unique_lock lock(mtx_);
  const auto found = map_.find(KeyOf(lookup.layout, lookup.offset));
  FidEntry& entry = found->second;
  // Taken before the erase below destroys the entry that heads the list.
  Waiter* waiter = std::exchange(entry.waiters, nullptr);
  if (err != 0) {
    map_.erase(found);
  } else {
    // An update brings one fid for its own slot, chunk 130 going to slot 2 of entry 2; a fetch
    // replaces the whole entry from chunk 128 on, so if it brings 10 fids, chunk 138 is past the
    // end.
    const size_t first = lookup.isUpdate ? FidIndexInFE(lookup.chunkIndex()) : 0;
    if (!lookup.isUpdate) entry.valid = 0;
    for (size_t i = 0; i < std::min(fids.size(), kChunksPerEntry - first); ++i) {
      entry.fids[first + i] = fids[i];
      entry.valid |= Bit(first + i);
    }
    entry.filling = false;
    entry.entryCTime = now;
    lru_.PushBack(&entry);
    Answer(lookup, entry);
  }
  // Unlocked first, because a waiter may look up again from its callback. After a failure the
  // entry is gone, so the first to do so becomes the next filler and meets any error itself.
  lock.unlock();

  while (waiter != nullptr) {
    const Waiter woken = *waiter;  // It may be gone once it has been called.
    woken.cb(woken.cbarg, 0);
    waiter = woken.next;
  }
}

void Fidmap::ClearEntryForOffset(const FidLookup& lookup) {
  if (lookup.layout.InPrimaryFid(lookup.offset)) return;
  if (lookup.sfid != nullptr) *lookup.sfid = {};
  const std::lock_guard lock(mtx_);
  const auto found = map_.find(KeyOf(lookup.layout, lookup.offset));
  if (found == map_.end()) return;
  found->second.valid &= ~Bit(FidIndexInFE(lookup.chunkIndex()));
  VEKT_TRACE(Fidmap, Debug, "ClearEntryForOffset: File %s, invalidating fid for offset %llu",
             NameOf(lookup.inode), lookup.offset);
}

void Fidmap::ClearAllEntriesForFid(Fid primaryFid) {
  const std::lock_guard lock(mtx_);
  // Bits are cleared and entries kept, since one being filled must still be there for EndFill.
  // Callers' memos are not touched.
  for (auto it = map_.lower_bound({primaryFid, 0});
       it != map_.end() && it->first.first == primaryFid; ++it) {
    it->second.valid = 0;
  }
}

}  // namespace vekt::fs

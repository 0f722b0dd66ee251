/*
 * Remembers what each name in a directory led to, so that a path can be followed without asking a
 * server. Changes take rwlock_ exclusively, while LookupPath shares it and leaves the removal of a
 * bad entry to RemoveIfUnusable, which locks anew. Removals by name also raise forgets_, and the
 * Insert that is given a count compares it under the same lock, so that an answer asked for before
 * a removal is not stored after it. Old entries go when a lookup meets them, in the partial scans,
 * or in the full sweep that an insert makes once the table has grown enough.
 */
#include "file/path/lookup_cache.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kExpectedEntries = 4096;
constexpr size_t kScansPerSweep = 17;
constexpr uint64_t kLifetimeMillis = 5000;
constexpr int kMaxVolLinks = 32;

// An entry inserted at 1000 is good at 5999 and stale at 6000. The subtraction is unsigned, so a
// `now` older than insertTime would wrap and look stale; the callers read the clock with the lock
// held.
bool IsStale(uint64_t insertTime, uint64_t now) { return now - insertTime >= kLifetimeMillis; }

}  // namespace

LookupCache::LookupCache(bool enabled) : cacheEnabled_(enabled), sweepAtSize_(kExpectedEntries) {
  if (!enabled) return;
  entries_.reserve(kExpectedEntries);
  VEKT_TRACE(FCDirentCache, Debug, "dirent cache is initialized with %lld max entries",
             kExpectedEntries);
}

void LookupCache::Disable() {
  // Set before the lock is taken: an insert already past its own check either finishes before the
  // clear, or sees the flag in InsertLocked.
  cacheEnabled_ = false;
  const std::lock_guard lock(rwlock_);
  entries_.clear();
  forgets_.fetch_add(1, std::memory_order_release);
}

void LookupCache::Insert(const Fid& pfid, std::string_view cname, const DirEnt& entry) {
  if (!cacheEnabled_) return;
  const std::lock_guard lock(rwlock_);
  InsertLocked(pfid, cname, entry);
}

void LookupCache::Insert(const Fid& pfid, std::string_view cname, const DirEnt& entry,
                         Forgets asked) {
  if (!cacheEnabled_) return;
  const std::lock_guard lock(rwlock_);
  // The lock keeps the count still, so a relaxed load is enough. With `asked` at 7 and the count
  // at 8 the answer is dropped, even if the forget was of another name.
  if (forgets_.load(std::memory_order_relaxed) != static_cast<uint64_t>(asked)) {
    VEKT_TRACE(FCDirentCache, Debug,
               "dirent cache: not storing pfid %llu.%llu.%llu cname %s, looked up before a forget",
               VEKT_FID(pfid), cname);
    return;
  }
  InsertLocked(pfid, cname, entry);
}

void LookupCache::InsertLocked(const Fid& pfid, std::string_view cname, const DirEnt& entry) {
  if (!cacheEnabled_) return;  // Disabled while this waited for the lock.
  const Stored stored{entry, CoarseMonotonicMillis()};
  // The key holds no user, so the last one to look a name up takes the entry over from the one
  // before, and its lifetime starts again.
  if (const auto it = entries_.find(KeyView{pfid, cname}); it != entries_.end()) {
    it->second = stored;
    return;
  }
  // The periodic scan alone would let a busy client pile up minutes of dead entries.
  if (entries_.size() >= sweepAtSize_) {
    // One full turn through the buckets, from wherever the last scan stopped.
    ScanStaleEntriesLocked(entries_.bucket_count());
    // Waiting for the survivors to double keeps full sweeps rare: 3000 left puts the next at 6000,
    // 1000 left at 4096.
    sweepAtSize_ = std::max(kExpectedEntries, 2 * entries_.size());
  }
  entries_.emplace(Key{pfid, std::string(cname)}, stored);
}

void LookupCache::Remove(const Fid& pfid, std::string_view cname) {
  Forgets unused{};
  Remove(pfid, cname, &unused);
}

void LookupCache::Remove(const Fid& pfid, std::string_view cname, Forgets* asked) {
  if (!cacheEnabled_) return;
  VEKT_TRACE(FCDirentCache, Debug, "RemoveDirentCache: fid %llu.%llu.%llu cname %s", VEKT_FID(pfid),
             cname);
  const std::lock_guard lock(rwlock_);
  const uint64_t before = forgets_.fetch_add(1, std::memory_order_release);
  // With both at 7, `*asked` becomes 8 and the caller's later inserts pass. With the count already
  // at 8 it stays 7, and they are refused.
  if (before == static_cast<uint64_t>(*asked)) *asked = Forgets{before + 1};
  if (const auto it = entries_.find(KeyView{pfid, cname}); it != entries_.end()) entries_.erase(it);
}

void LookupCache::RemovePath(const Fid& pfid, std::string_view path) {
  const std::lock_guard lock(rwlock_);
  // Also when nothing is cached: a lookup under way may be about to store the path.
  forgets_.fetch_add(1, std::memory_order_release);
  for (Fid parent = pfid; !path.empty();) {
    const auto it = entries_.find(KeyView{parent, TakeComponent(&path)});
    // Without this entry the child's fid is unknown, so deeper entries stay. An entry's age and
    // user do not matter here.
    if (it == entries_.end()) return;
    parent = it->second.cfid;
    entries_.erase(it);
  }
}

LookupCache::Prefix LookupCache::LookupPath(const Fid& pfid, std::string_view path, uint32_t uid,
                                            bool stopAtBucket) {
  const Prefix nothing{.fid = pfid, .leftover = SkipSlashes(path)};
  if (!cacheEnabled_) return nothing;
  Prefix prefix = nothing;
  std::shared_lock lock(rwlock_);
  const uint64_t now = CoarseMonotonicMillis();
  while (!prefix.leftover.empty()) {
    std::string_view rest = prefix.leftover;
    const KeyView key{prefix.fid, TakeComponent(&rest)};
    const auto it = entries_.find(key);
    if (it == entries_.end()) break;
    const Stored& entry = it->second;
    if (entry.uid != uid || IsStale(entry.insertTime, now)) {
      // A shared lock cannot be turned into an exclusive one. Once it is released, `it` and
      // `entry` may dangle, so only `key`, which views the caller's path, is used.
      lock.unlock();
      RemoveIfUnusable(key, uid);
      break;
    }
    // The prefix stays at the parent, with the link's name still to walk: for "a/l/b" with l a
    // symbolic link, it is the fid of a and "l/b".
    if (entry.link == SYM_LNK || (entry.link == S3BUCKET && stopAtBucket)) break;
    if (entry.link == VOL_LNK) {
      // The entry's cfid is still the link itself, under which the following names cannot be
      // looked up.
      if (!entry.linkResolved) break;
      if (++prefix.vollinks > kMaxVolLinks) return nothing;
    }
    prefix.fid = entry.cfid;
    prefix.leftover = rest;
    prefix.found = true;
  }
  return prefix;
}

// Tests the entry again, since another thread may have replaced it with a good one between the two
// locks.
void LookupCache::RemoveIfUnusable(const KeyView& key, uint32_t uid) {
  const std::lock_guard lock(rwlock_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.uid != uid || IsStale(it->second.insertTime, CoarseMonotonicMillis())) {
    entries_.erase(it);
  }
}

void LookupCache::ScanStaleEntries() {
  if (!cacheEnabled_) return;
  const std::lock_guard lock(rwlock_);
  // The one added makes up for the rounding, so that seventeen calls cover the table: 5000 buckets
  // give 295 a call, 5015 in all.
  ScanStaleEntriesLocked(entries_.bucket_count() / kScansPerSweep + 1);
}

void LookupCache::ScanStaleEntriesLocked(size_t buckets) {
  VEKT_TRACE(FCDirentCache, Debug, "%s lastScanBucket_ %d", "ScanStaleEntriesLocked",
             lastScanBucket_);
  const uint64_t now = CoarseMonotonicMillis();
  for (; buckets != 0; --buckets) {
    // The modulo keeps the position in range whatever the table's size has become. Erasing does
    // not rehash, so the bucket count holds for the whole loop.
    const size_t bucket = lastScanBucket_ = (lastScanBucket_ + 1) % entries_.bucket_count();
    for (auto it = entries_.begin(bucket); it != entries_.end(bucket);) {
      // Steps on before the erase, which invalidates only iterators to the erased element.
      const auto& [key, entry] = *it++;
      if (!IsStale(entry.insertTime, now)) continue;
      VEKT_TRACE(FCDirentCache, Debug,
                 "RemoveStaleEnt: pfid %llu.%llu.%llu cfid %llu.%llu.%llu name %s",
                 VEKT_FID(key.pfid), VEKT_FID(entry.cfid), key.cname);
      // A bucket's local iterator cannot be passed to erase, hence the search by key.
      entries_.erase(entries_.find(key));
    }
  }
}

size_t LookupCache::size() {
  const std::shared_lock lock(rwlock_);
  return entries_.size();
}

}  // namespace vekt::fs

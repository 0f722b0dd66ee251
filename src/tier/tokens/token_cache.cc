/*
 * Caches access records by chunk, group of 64 clusters and user, so that one fetch serves many
 * reads. A miss puts an entry in the filling state into its hash chain under the mutex, then
 * fetches with the mutex released; requests for the same key find that entry and wait for it,
 * blocked or as queued callbacks. EndFill publishes the result or the failure, builds the queued
 * tokens and hands back the callbacks, which are run after the mutex is released. Entries are
 * recycled through a free list, and a reference count keeps one from being reused while a waiter
 * still points at it.
 */
#include "tier/tokens/token_cache.h"

#include <cerrno>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "tier/tokens/token_entry.h"
#include "trace/trace.h"

namespace vekt::fs {

StripeletTokenCache::StripeletTokenCache() { table_.fill(nullptr); }

StripeletTokenCache::~StripeletTokenCache() = default;

// The mutex must be held. The entry returned may still be filling, so callers test its state. The
// walk also reclaims unusable entries that it passes, and holding the address of the link makes
// removal the same at the head and in the middle of a chain.
StripeletTokenEntry* StripeletTokenCache::Lookup(uint32_t chunkIdx, uint32_t baseClusterIdx,
                                                 uint32_t uid, const Fid* fid) {
  const uint64_t nowSecs = CoarseMonotonicSeconds();
  const uint64_t wallMillis = CurrentTimeMillis();
  StripeletTokenEntry** link = &table_[Bucket(chunkIdx, baseClusterIdx, uid)];
  while (StripeletTokenEntry* entry = *link) {
    if (entry->Usable(nowSecs, wallMillis)) {
      if (entry->Equals(chunkIdx, baseClusterIdx, uid, fid)) return entry;
      link = &entry->next;
    } else if (entry->refCount == 0) {
      *link = entry->next;
      // The entry is already unlinked here, because its next pointer is about to serve the free
      // list.
      entry->Invalidate();
      entry->next = freePool_;
      freePool_ = entry;
    } else {
      link = &entry->next;  // Waiters still look at it.
    }
  }
  return nullptr;
}

StripeletTokenEntry* StripeletTokenCache::NewEntry() {
  if (StripeletTokenEntry* entry = freePool_) {
    freePool_ = entry->next;
    entry->Initialize();
    return entry;
  }
  // Each entry is allocated by itself, so growth of the vector does not move entries that waiters
  // and fills point at.
  entries_.push_back(std::make_unique<StripeletTokenEntry>());
  return entries_.back().get();
}

StripeletTokenEntry* StripeletTokenCache::BeginFill(uint32_t chunkIdx, uint32_t base, uint32_t uid,
                                                    const Fid& fid, uint64_t knownEnd) {
  StripeletTokenEntry* entry = NewEntry();
  entry->state = StripeletTokenEntry::State::kFilling;
  entry->chunkIdx = chunkIdx;
  entry->baseClusterIdx = base;
  entry->uid = uid;
  entry->fid = fid;
  entry->knownEnd = knownEnd;
  // Once the entry is in the chain, later lookups of the key wait for this fill and start none of
  // their own. The caller holds the mutex from its failed lookup up to here, so two fills cannot
  // both begin.
  StripeletTokenEntry*& head = table_[Bucket(chunkIdx, base, uid)];
  entry->next = head;
  head = entry;
  return entry;
}

int StripeletTokenCache::Build(const StripeletTokenEntry& entry, uint32_t clusterIdx,
                               StripeletTokenParam* token) {
  const int err = BuildStripeletToken(clusterIdx, entry.info, token);
  // These are stamped on a failed build too, and they let TokenVouches judge a hole by its fill.
  token->describedEnd = entry.knownEnd;
  token->describedAt = entry.lastModified;
  return err;
}

// The mutex must be held. Queued tokens are built here, while the record cannot change, but their
// callbacks are only collected, for Run to call later.
StripeletTokenCache::Completions StripeletTokenCache::EndFill(StripeletTokenEntry* entry, int err) {
  Completions completions;
  // The time must be set before the loop, since Build copies it into each token.
  if (err == 0) entry->lastModified = CoarseMonotonicSeconds();
  for (TokenWaiter& waiter : entry->asyncWaiters) {
    const int result = err != 0 ? err : Build(*entry, waiter.clusterIdx, waiter.token);
    completions.emplace_back(std::move(waiter.done), result);
    --entry->refCount;
  }
  entry->asyncWaiters.clear();
  if (err != 0) {
    // A failed entry stays in its chain, as blocked waiters may still refer to it; a later Lookup
    // can reclaim it when the count is zero.
    entry->Invalidate();
  } else {
    entry->state = StripeletTokenEntry::State::kReady;
    NoteResidence(*entry);
  }
  filled_.notify_all();
  return completions;
}

// Marks are shared by users, as neither the uid nor the fid is part of their key. A group that has
// a mark gets it overwritten; otherwise the slots are taken in turn, so a new group may push out
// another one's mark. A zero time means an unused slot.
void StripeletTokenCache::NoteResidence(const StripeletTokenEntry& entry) {
  bool purged = false;
  for (const auto& cluster : entry.info.clusters()) purged = purged || cluster.purged();
  GroupMark* slot = nullptr;
  for (GroupMark& mark : marks_) {
    if (mark.since != 0 && mark.chunkIdx == entry.chunkIdx &&
        mark.baseClusterIdx == entry.baseClusterIdx) {
      slot = &mark;
    }
  }
  if (slot == nullptr) {
    slot = &marks_[nextMark_];
    nextMark_ = (nextMark_ + 1) % kGroupMarks;
  }
  *slot = {.chunkIdx = entry.chunkIdx,
           .baseClusterIdx = entry.baseClusterIdx,
           .since = entry.lastModified,
           .purged = purged};
}

StripeletTokenCache::Residence StripeletTokenCache::GroupResidence(uint32_t chunkIdx,
                                                                   uint32_t clusterIdx) {
  // The mask rounds down to the start of the group, which works because 64 is a power of two:
  // cluster 130 gives 128.
  const uint32_t base = clusterIdx & ~(kClustersPerAccessGroup - 1);
  const uint64_t now = CoarseMonotonicSeconds();
  const std::lock_guard lock(mutex_);
  for (const GroupMark& mark : marks_) {
    if (mark.since != 0 && mark.chunkIdx == chunkIdx && mark.baseClusterIdx == base) {
      // A mark made at second 1000 is good up to and including 1600.
      if (mark.since + kTokenEntryLifeSecs < now) return Residence::kUnknown;
      return mark.purged ? Residence::kSomePurged : Residence::kNothingPurged;
    }
  }
  return Residence::kUnknown;
}

// The mutex must not be held, because a callback may ask this cache for another token and would
// then deadlock.
void StripeletTokenCache::Run(Completions completions) {
  for (auto& [done, err] : completions) done(err);
}

int StripeletTokenCache::GetStripeletToken(const FidMsg& fid, uint32_t chunkIdx,
                                           uint32_t clusterIdx, StripeletTokenParam* token,
                                           uint32_t uid, const Fill& fill, uint64_t knownEnd) {
  const uint32_t base = clusterIdx & ~(kClustersPerAccessGroup - 1);
  VEKT_TRACE(StripeletTokencache, Debug,
             ">GetStripeletToken: %u.%u.%u chunkIdx %u clusterIdx %u baseCIdx %u", fid.cid(),
             fid.cinum(), fid.uniq(), chunkIdx, clusterIdx, base);
  const Fid chunkFid(fid);
  std::unique_lock lock(mutex_);
  StripeletTokenEntry* entry = nullptr;
  while ((entry = Lookup(chunkIdx, base, uid, &chunkFid)) != nullptr &&
         entry->state == StripeletTokenEntry::State::kFilling) {
    VEKT_TRACE(StripeletTokencache, Debug,
               "<GetStripeletToken: WaitOnCache chunk %u cIdx %u baseCIdx %u", chunkIdx, clusterIdx,
               base);
    // Waiting releases the mutex, and the count keeps Lookup from recycling the entry meanwhile.
    // After waking, the loop searches by key again, so a failed fill makes one of the waiters the
    // next filler.
    ++entry->refCount;
    filled_.wait(lock, [entry] { return entry->state != StripeletTokenEntry::State::kFilling; });
    --entry->refCount;
    // Filled, or failed, or since reclaimed: look again.
  }
  if (entry != nullptr) {
    const bool usable = entry->Usable(CoarseMonotonicSeconds(), CurrentTimeMillis());
    const int err = Build(*entry, clusterIdx, token);
    lock.unlock();
    const FidMsg& frag = token->frags[0].fid;
    VEKT_TRACE(StripeletTokencache, Debug,
               "<GetStripeletToken: %u.%u.%u Found Entry chunk %u cIdx %u baseCIdx %u Usable %d "
               "frag %u.%u.%u",
               fid.cid(), fid.cinum(), fid.uniq(), chunkIdx, clusterIdx, base, usable, frag.cid(),
               frag.cinum(), frag.uniq());
    return err;
  }

  entry = BeginFill(chunkIdx, base, uid, chunkFid, knownEnd);
  VEKT_TRACE(StripeletTokencache, Debug, "Added chunkIdx %u baseClusterIdx %u uid %u to bucket %u",
             chunkIdx, base, uid, Bucket(chunkIdx, base, uid));
  // The fetch may block for long, so other keys must be able to use the cache meanwhile.
  lock.unlock();

  // The record is the filler's alone while the entry is filling.
  int err = 0;
  for (int attempt = 1; attempt <= kFillAttempts; ++attempt) {
    VEKT_TRACE(StripeletTokencache, Debug,
               "%s: chunkIdx %u clusterIdx %u baseClusterIdx %u  uid %d Usable %d state %d",
               "GetStripeletToken", chunkIdx, clusterIdx, base, uid, false,
               static_cast<int>(StripeletTokenEntry::State::kFilling));
    entry->info.Clear();
    err = fill(fid, base, kClustersPerAccessGroup, &entry->info);
    // Only ESTALE is tried again. If the last try also ends with it, ESTALE is the result.
    if (err != ESTALE) break;
  }

  lock.lock();
  Completions completions = EndFill(entry, err);
  // This shares the lock with EndFill, so the entry cannot be invalidated in between. On a failed
  // fill the token is not written, so the caller must look at the result first.
  const int result = err != 0 ? err : Build(*entry, clusterIdx, token);
  lock.unlock();
  Run(std::move(completions));
  const FidMsg& frag = token->frags[0].fid;
  VEKT_TRACE(StripeletTokencache, Debug,
             "<GetStripeletToken: %u.%u.%u Miss fetched chunk %u cIdx %u baseCIdx %u frag %u.%u.%u",
             fid.cid(), fid.cinum(), fid.uniq(), chunkIdx, clusterIdx, base, frag.cid(),
             frag.cinum(), frag.uniq());
  return result;
}

// The token must stay valid until done has run. On a hit done runs in the calling thread before
// this returns; otherwise it runs wherever the fill completes.
void StripeletTokenCache::GetStripeletTokenAsync(const FidMsg& fid, uint32_t chunkIdx,
                                                 uint32_t clusterIdx, StripeletTokenParam* token,
                                                 uint32_t uid, const AsyncFill& fill,
                                                 std::function<void(int)> done, uint64_t knownEnd) {
  const uint32_t base = clusterIdx & ~(kClustersPerAccessGroup - 1);
  const Fid chunkFid(fid);
  std::unique_lock lock(mutex_);
  StripeletTokenEntry* entry = Lookup(chunkIdx, base, uid, &chunkFid);
  if (entry != nullptr && entry->state == StripeletTokenEntry::State::kFilling) {
    ++entry->refCount;
    entry->asyncWaiters.push_back({clusterIdx, token, std::move(done)});
    return;
  }
  if (entry != nullptr) {
    const int err = Build(*entry, clusterIdx, token);
    lock.unlock();
    done(err);
    return;
  }
  entry = BeginFill(chunkIdx, base, uid, chunkFid, knownEnd);
  ++entry->refCount;
  // The caller that starts the fill queues itself like any other waiter, so EndFill serves them
  // alike.
  entry->asyncWaiters.push_back({clusterIdx, token, std::move(done)});
  // A fill may complete before it returns, and its completion takes the mutex, so the mutex has to
  // be free by now.
  lock.unlock();
  FillAsync(entry, fid, fill, 1);
}

void StripeletTokenCache::FillAsync(StripeletTokenEntry* entry, const FidMsg& fid,
                                    const AsyncFill& fill, int attempt) {
  // The record is the filler's alone while the entry is filling.
  entry->info.Clear();
  // The completion owns copies of the fid and the fill function, since the caller's may be gone by
  // then. It holds the cache and the entry by pointer, so the cache must outlive the fill.
  fill(fid, entry->baseClusterIdx, kClustersPerAccessGroup, &entry->info,
       [this, entry, fid, fill, attempt](int err) {
         // A retry keeps the entry filling, so waiters stay queued and see only the final result.
         if (err == ESTALE && attempt < kAsyncFillAttempts)
           return FillAsync(entry, fid, fill, attempt + 1);
         std::unique_lock lock(mutex_);
         Completions completions = EndFill(entry, err);
         lock.unlock();
         Run(std::move(completions));
       });
}

void StripeletTokenCache::InvalidateStripeletToken(uint32_t chunkIdx, uint32_t clusterIdx,
                                                   uint32_t uid) {
  const uint32_t base = clusterIdx & ~(kClustersPerAccessGroup - 1);
  VEKT_TRACE(StripeletTokencache, Debug, "%s: chunkIdx %u clusterIdx %u baseClusterIdx %u",
             "InvalidateStripeletToken", chunkIdx, clusterIdx, base);
  std::lock_guard lock(mutex_);
  (void)Lookup(chunkIdx, base, uid, nullptr);  // Reclaims what it can.
  // Lookup stops at its first match, so the whole chain is walked here. Entries still filling are
  // left to finish, and their waiters get that result. An invalidated entry stays linked until a
  // later Lookup reclaims it.
  for (StripeletTokenEntry* entry = table_[Bucket(chunkIdx, base, uid)]; entry != nullptr;
       entry = entry->next) {
    if (entry->state == StripeletTokenEntry::State::kReady &&
        entry->Equals(chunkIdx, base, uid, nullptr)) {
      entry->Invalidate();
    }
  }
}

}  // namespace vekt::fs

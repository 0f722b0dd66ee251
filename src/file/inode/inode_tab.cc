/*
 * Maps fids to reference-counted inodes and answers attribute queries from them. An access by fid
 * takes the table's mutex, walks a hash chain and works on the inode found, taking a hold if the
 * work must go on after the mutex is released. A held inode is on no LRU list. Its last release
 * puts it at the tail of lru_ if it stays cached, or strips it and puts it at the head, where
 * NewInode looks first. Unheld inodes with table information are also on a second list, from which
 * memory is reclaimed.
 */
#include "file/inode/inode_tab.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/coarse_clock.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kFreshSeconds = 2;

// An AttrSource with neither pointer set leaves the inode's attributes as they are.
void Store(Inode& inode, AttrSource attrs, const InodeUpdate& how) {
  if (attrs.message != nullptr) {
    inode.SetAttrsFromMsg(*attrs.message, how.touch, how.asked);
  } else if (attrs.record != nullptr) {
    inode.SetAttrs(*attrs.record, how.touch, how.asked);
  }
}

}  // namespace

InodeTab::~InodeTab() {
  // An inode can be on both lists, so this one lets go of it before the loop deletes it through
  // the other.
  tableInfoLru_.Clear();
  while (Inode* inode = lru_.PopFront()) delete inode;
}

Inode* InodeTab::lookup(const Fid& fid) {
  Inode* inode = Bucket(fid);
  while (inode != nullptr && inode->primaryFid_ != fid) inode = inode->hashNext_;
  return inode;
}

Inode* InodeTab::LookupHeld(const Fid& fid) {
  Inode* inode = lookup(fid);
  return inode != nullptr && inode->refCount() != 0 ? inode : nullptr;
}

// The walk has no check for the end of the chain. It relies on valid_ being true exactly while the
// inode is in the chain of its primaryFid_; a second call returns early.
void InodeTab::RemoveFromHash(Inode& inode) {
  if (!inode.valid_) return;
  Inode** link = &Bucket(inode.primaryFid_);
  while (*link != &inode) link = &(*link)->hashNext_;
  *link = inode.hashNext_;
  inode.valid_ = false;
}

void InodeTab::LruPushTail(Inode& inode) {
  lru_.PushBack(&inode);
  // Remembers what was added to the count, so that LruPop subtracts the same even if isTable() has
  // changed by then.
  inode.countedAsTable_ = inode.isTable();
  numTableInodesInLru_ += inode.countedAsTable_;
  if (!inode.hasTableInfoCached()) return;
  VEKT_TRACE(Inode, Debug, "itab:rel >%llu.%llu.%llu back to tableCacheInfo lru tail %p",
             VEKT_FID(inode.primaryFid_), &inode);
  tableInfoLru_.PushBack(&inode);
}

// Does nothing for an inode that is not on lru_, so callers need not know whether it was held.
void InodeTab::LruPop(Inode& inode) {
  if (!lru_.Remove(&inode)) return;
  numTableInodesInLru_ -= std::exchange(inode.countedAsTable_, false);
  tableInfoLru_.Remove(&inode);
}

// Strips an inode but keeps its memory for reuse. Invalid inodes enter lru_ only here, at the
// front, and valid ones only at the tail, so a valid front means that the list has no invalid
// inode.
void InodeTab::Discard(Inode& unheld) {
  RemoveFromHash(unheld);
  LruPop(unheld);
  unheld.ResetTable();
  unheld.tierState.Reset();
  lru_.PushFront(&unheld);
}

Inode& InodeTab::NewInode(const Fid& fid, bool isTable) {
  Inode* inode = lru_.front();
  // An invalid inode is reused however few there are, while a valid one is sacrificed only from
  // MaxInodeCount on. With every inode held the list is empty and the table grows past that
  // number.
  if (inode == nullptr || (inode->valid_ && numInodes_ < MaxInodeCount)) {
    inode = new Inode(*this, fid);
    ++numInodes_;
    numTableInodes_ += isTable;
    VEKT_TRACE(Inode, Debug, "itab:lrupophead > created new inode %p", inode);
  } else {
    if (inode->valid_) {
      VEKT_TRACE(Inode, Debug, "itab:lrupophead > recycling valid inode %p", inode);
      VEKT_TRACE(Inode, Debug, "itab::upd  %llu.%llu.%llu recycle %p, prev %llu.%llu.%llu",
                 VEKT_FID(fid), inode, VEKT_FID(inode->primaryFid_));
    } else {
      VEKT_TRACE(Inode, Debug, "itab:lrupophead > recycling invalid inode %p", inode);
    }
    // The lists and the hash chain point into the object, so it must leave them before it is
    // destroyed. The new inode takes over the same memory, hence numInodes_ stays as it is.
    LruPop(*inode);
    RemoveFromHash(*inode);
    std::destroy_at(inode);
    inode = std::construct_at(inode, *this, fid);
  }
  inode->hashNext_ = std::exchange(Bucket(fid), inode);
  VEKT_TRACE(Inode, Debug,
             "itab:lrupophead > num inodes - %lld, num table inodes - %lld, num inodes in lru - "
             "%lld, num table inodes in lru - %lld",
             numInodes_, numTableInodes_, lru_.size(), numTableInodesInLru_);
  return *inode;
}

// Takes the inode off the LRU lists before the mutex is released; left there, it could be recycled
// by NewInode while held. At the limit the inode stays where it was.
InodeRef InodeTab::Hold(Inode& inode) {
  if (inode.refCount() == Inode::MaxInodeRefCount) {
    VEKT_TRACE(Inode, Err,
               "itab::upd File already opened maximum number of times, failing CreateOrUpdate of "
               "fid %llu.%llu.%llu",
               VEKT_FID(inode.primaryFid_));
    return {};
  }
  LruPop(inode);
  return InodeRef::Share(inode);
}

InodeRef InodeTab::CreateOrUpdate(const Fid& fid, AttrSource attrs, const InodeUpdate& how) {
  VEKT_TRACE(Inode, Debug, "itab::upd >%llu.%llu.%llu getRef %lld", VEKT_FID(fid), true);
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  const bool created = inode == nullptr;
  if (created) {
    inode = &NewInode(fid, how.isTable);
  } else {
    VEKT_TRACE(Inode, Debug, "itab::upd %llu.%llu.%llu cache hit, %p", VEKT_FID(fid), inode);
  }
  // Runs before Hold, so the attributes are stored and inodeCreated is set even when the hold is
  // then refused and the result is empty.
  if (created || how.updateIfCreated) Store(*inode, attrs, how);
  if (how.inodeCreated != nullptr) *how.inodeCreated = created;
  return Hold(*inode);
}

InodeRef InodeTab::AllocateInode(const Fid& fid, const AttrMsg& attr, std::string_view name) {
  InodeRef inode = CreateOrUpdate(fid, attr, {.touch = true});
  if (!inode) return inode;
  inode->set_name(name);
  const std::lock_guard lock(itabMtx_);
  // Drop passes this name to the unlinker if the file is later marked deleted. The hold taken
  // above keeps the inode from being recycled between the two locked sections.
  inode->entryName_ = name;
  return inode;
}

InodeRef InodeTab::Find(const Fid& fid) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  return inode != nullptr ? Hold(*inode) : InodeRef();
}

// Relaxed order is enough because the caller's own hold already keeps the count above zero.
void InodeTab::IncrementRef(Inode& held) { held.ref_.fetch_add(1, std::memory_order_relaxed); }

// Never takes the count from 1 to 0, since that step belongs to Drop, under the mutex. A count of
// 3 becomes 2 and the result is true; a count of 1 stays and the result is false. When the
// exchange fails it reloads `count`, and the loop tests the new value.
bool InodeTab::ReleaseUnlessLast(Inode& held) {
  uint32_t count = held.ref_.load(std::memory_order_acquire);
  while (count > 1 && !held.ref_.compare_exchange_weak(count, count - 1)) {
  }
  VEKT_CHECK(count != 0);
  return count > 1;
}

void InodeTab::HoldForReadAhead(Inode& held) {
  const std::lock_guard lock(itabMtx_);
  IncrementRef(held);
  held.IncActiveRA();
}

// Returns false only if `mayBlock` is false and the hold was kept. A plain hold that is not the
// last goes without the mutex; a read-ahead's hold skips that path, because its two counts must
// change together under the mutex.
bool InodeTab::Drop(Inode& inode, bool mayBlock, bool readAhead) {
  if (!readAhead && ReleaseUnlessLast(inode)) return true;

  std::unique_lock lock(itabMtx_);
  // A read-ahead's count goes first, lest the last release wait for it; should the hold be kept,
  // the count comes back before the mutex is let go.
  if (readAhead) inode.DecActiveRA();
  const auto keep = [&] {
    if (readAhead) inode.IncActiveRA();
    return false;
  };
  // Tried again under the mutex, as another thread may have taken a hold since the first attempt.
  if (ReleaseUnlessLast(inode)) return true;
  // The count stays at 1 during the wait, so the inode cannot be recycled while the mutex is
  // released. Runners may have started meanwhile, hence the loop.
  while (inode.HasRARunners()) {
    if (!mayBlock) return keep();
    inode.exiting_ = true;
    lock.unlock();
    inode.WaitTillRARunnersDie();
    lock.lock();
    if (inode.refCount() > 1) inode.exiting_ = false;  // It was opened again meanwhile.
    if (ReleaseUnlessLast(inode)) return true;
  }
  // Decided before the count drops, while a caller that must not block can still keep its hold. An
  // inode that a forced Invalidate took out of the hash unlinks nothing.
  const bool unlink = inode.valid_ && inode.markDeleted_ && inode.primary;
  if (unlink && !mayBlock) return keep();
  // Share takes no mutex, so a hold may have been added since the check above. If the old count
  // was 2, one hold remains and its release finishes the work; if it was 1, this was the last.
  if (inode.ref_.fetch_sub(1) > 1) return true;
  inode.exiting_ = true;

  // Only tables and stripelets stay cached without a hold; any other inode is discarded at its
  // last release.
  if (inode.valid_ && !inode.markDeleted_ && (inode.isTable() || inode.hot_.isStripelet)) {
    VEKT_TRACE(Inode, Debug, "itab:rel >%llu.%llu.%llu back to lru tail %p",
               VEKT_FID(inode.primaryFid_), &inode);
    LruPushTail(inode);
    return true;
  }
  VEKT_TRACE(Inode, Debug, "itab:rel >%llu.%llu.%llu back to lru head %p",
             VEKT_FID(inode.primaryFid_), &inode);
  Discard(inode);
  if (unlink) {
    // Both are taken out before the mutex is released, because the inode is now at the head of
    // lru_ and another thread may reuse it at once. The unlink may block, so it runs without the
    // mutex.
    const Fid parent = inode.parentFid_;
    const std::string name = std::move(inode.entryName_);
    lock.unlock();
    UnlinkDeleted(parent, name);
  }
  return true;
}

// An empty name counts as ENOENT and never reaches the unlinker. Errors go to the trace alone,
// since the release that led here has no result for them.
void InodeTab::UnlinkDeleted(const Fid& parent, std::string_view name) {
  int err = ENOENT;
  if (!name.empty()) err = unlinker_ != nullptr ? unlinker_->UnlinkDeferred(parent, name) : ENOSYS;
  if (err != 0) VEKT_TRACE(Inode, Err, "Unlink failed on file %s with error %d ", name, err);
}

void InodeTab::CacheThisInode(const Fid& fid, AttrSource attrs, const InodeUpdate& how) {
  VEKT_TRACE(Inode, Debug, "itab::upd >%llu.%llu.%llu getRef %lld", VEKT_FID(fid), false);
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  // True here means that no inode was found; this method does not create one.
  if (how.inodeCreated != nullptr) *how.inodeCreated = inode == nullptr;
  if (inode == nullptr) return;
  VEKT_TRACE(Inode, Debug, "itab::upd %llu.%llu.%llu cache hit, %p", VEKT_FID(fid), inode);
  if (inode->refCount() == 0) {
    VEKT_TRACE(Inode, Debug, "itab::upd  %llu.%llu.%llu return %p to lru", VEKT_FID(fid), inode);
    Discard(*inode);
  } else if (how.updateIfCreated) {
    Store(*inode, attrs, how);
  }
}

bool InodeTab::CachedAttrsFresh(const Inode& inode) {
  // Freshness counts in whole seconds: a clock a few milliseconds stale, and nearly free, will do.
  // Attributes never confirmed, or dropped since (0), are stale however young that clock.
  const uint64_t touched = inode.lastTouched_;
  // With a limit of 2, attributes touched at second 10 are fresh while the clock reads up to 12
  // and stale from 13. Tables are fresh at any age.
  return inode.isTable() || (touched != 0 && touched + kFreshSeconds >= CoarseMonotonicSeconds());
}

// `read` runs under sizeLock_, so it must be short and must not take that lock itself. The result
// is true only if it ran.
template <typename Read>
bool InodeTab::ReadHeldAttrs(const Inode& inode, bool fresh, bool isFuse, const Read& read) {
  {
    const std::lock_guard attrsLock(inode.sizeLock_);
    // Stale attributes of a held inode still answer, while valid, all but a kernel's getattr.
    if (!fresh && (isFuse || !inode.fattr_.valid)) return false;
    read(inode.fattr_);
  }
  return true;
}

template <typename Read>
bool InodeTab::ReadCachedAttrs(const Fid& fid, bool isFuse, const Read& read) {
  VEKT_TRACE(Inode, Debug, "itab:fill >%llu.%llu.%llu", VEKT_FID(fid));
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  if (inode == nullptr) return false;
  const bool fresh = CachedAttrsFresh(*inode);
  // A stale inode without holders is dropped here, so the next CreateOrUpdate for the fid starts a
  // new one. A held one cannot be dropped and goes on to ReadHeldAttrs.
  if (!fresh && inode->refCount() == 0) {
    VEKT_TRACE(Inode, Debug, "itab:fill  %llu.%llu.%llu cache hit, but stale, recyc %p",
               VEKT_FID(fid), inode);
    Discard(*inode);
    return false;
  }
  if (!ReadHeldAttrs(*inode, fresh, isFuse, read)) return false;
  VEKT_TRACE(Inode, Debug, "itab:fill  %llu.%llu.%llu cache hit, copied fattrs from %p ",
             VEKT_FID(fid), inode);
  return true;
}

bool InodeTab::FillFattrFromInodeCache(const Fid& fid, VekClntFileAttr* fattr, bool isFuse) {
  return ReadCachedAttrs(fid, isFuse, [fattr](const VekClntFileAttr& cached) {
    if (fattr != nullptr) *fattr = cached;
  });
}

namespace {

// The four counts of a stat, read under the attributes' lock.
auto CopyStatCounts(InodeTab::StatCounts* counts) {
  return [counts](const VekClntFileAttr& cached) {
    *counts = {cached.lblocks, cached.nblocks, cached.mtime, cached.fileSize};
  };
}

}  // namespace

bool InodeTab::FillCountsFromInodeCache(const Fid& fid, StatCounts* counts, bool isFuse) {
  return ReadCachedAttrs(fid, isFuse, CopyStatCounts(counts));
}

bool InodeTab::FillCountsFromHeldInode(const Inode& inode, StatCounts* counts, bool isFuse) {
  // Out of the table, the fid may name another inode by now, or none: the table decides then.
  if (!inode.valid_) return false;
  return ReadHeldAttrs(inode, CachedAttrsFresh(inode), isFuse, CopyStatCounts(counts));
}

// The mutex keeps the inode from being recycled during the update, so no hold is needed. Unheld
// inodes are updated too.
void InodeTab::UpdateByFid(const Fid& fid, void (Inode::*update)(const AttrMsg&),
                           const AttrMsg& attr) {
  const std::lock_guard lock(itabMtx_);
  if (Inode* inode = lookup(fid)) (inode->*update)(attr);
}

void InodeTab::UpdateFattrMTime(const Fid& fid, const AttrMsg& attr) {
  UpdateByFid(fid, &Inode::UpdateFattrMTime, attr);
}

void InodeTab::UpdateFattrATime(const Fid& fid, const AttrMsg& attr) {
  UpdateByFid(fid, &Inode::UpdateFattrATime, attr);
}

void InodeTab::UpdateFattrATimeUpdateNeeded(const Fid& fid, const AttrMsg& attr) {
  UpdateByFid(fid, &Inode::UpdateFattrATimeUpdateNeeded, attr);
}

// On -1 `filesize` is left unwritten. An inode that is merely cached, with no holds, counts as not
// open.
int InodeTab::FileSizeFromCache(const Fid& fid, uint64_t* filesize) {
  const std::lock_guard lock(itabMtx_);
  const Inode* inode = LookupHeld(fid);
  if (inode == nullptr) return -1;
  *filesize = inode->fileSize();
  return 0;
}

uint32_t InodeTab::RefCount(const Fid& fid) {
  const std::lock_guard lock(itabMtx_);
  const Inode* inode = lookup(fid);
  return inode != nullptr ? inode->refCount() : 0;
}

// With 3 holds of which 1 is read-ahead the result is 2. With 1 hold and 2 active read-aheads it
// is 0, where a plain unsigned subtraction would wrap. exitMtx_ is taken inside itabMtx_.
uint32_t InodeTab::HoldsBesideReadAhead(const Fid& fid) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  if (inode == nullptr) return 0;
  const uint32_t holds = inode->refCount();
  const std::lock_guard countLock(inode->exitMtx_);
  // The last release may be waiting, the mutex let go, for read-ahead that holds nothing.
  return holds > inode->numActiveRA_ ? holds - inode->numActiveRA_ : 0;
}

void InodeTab::Invalidate(const Fid& fid, bool force) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = lookup(fid);
  if (inode == nullptr) return;
  if (inode->refCount() == 0) {
    VEKT_TRACE(Inode, Debug, "itab:inval >%llu.%llu.%llu back to lru %p", VEKT_FID(fid), inode);
    Discard(*inode);
  } else if (force) {
    // The holders keep using this inode, but the fid no longer finds it, and a later
    // CreateOrUpdate makes another. Its last release sees valid_ false and discards it.
    RemoveFromHash(*inode);
  }
}

// Drop unlinks by parentFid_ and entryName_, so a file renamed and then deleted while open is
// removed under its new name.
bool InodeTab::NoteRenamed(const Fid& fid, const Fid& parentFid, std::string_view name) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = LookupHeld(fid);
  if (inode == nullptr) return false;
  inode->parentFid_ = parentFid;
  inode->entryName_ = name;
  inode->set_name(name);
  inode->EditAttrs([&](VekClntFileAttr& fattr) { fattr.parentFid = parentFid; });
  return true;
}

InodeRef InodeTab::MarkDelete(const Fid& fid, const Fid& parentFid) {
  return MarkDelete(fid, parentFid, nullptr);
}

InodeRef InodeTab::MarkDelete(const Fid& fid, const Fid& parentFid, DeleteMark* before) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = LookupHeld(fid);
  if (inode == nullptr) return {};
  if (before != nullptr) *before = {.marked = inode->markDeleted_, .parentFid = inode->parentFid_};
  inode->markDeleted_ = true;
  inode->parentFid_ = parentFid;
  inode->EditAttrs([&](VekClntFileAttr& fattr) { fattr.parentFid = parentFid; });
  // Share cannot fail at the hold limit as Hold does; an empty result would tell the caller that
  // the file is not open.
  return InodeRef::Share(*inode);
}

// The caller's hold from MarkDelete must last until here. If that were the last hold and it went
// with the mark still set, the release would unlink a file that the server had kept.
void InodeTab::RestoreDeleteMark(Inode& held, const DeleteMark& before) {
  const std::lock_guard lock(itabMtx_);
  held.markDeleted_ = before.marked;
  held.parentFid_ = before.parentFid;
  held.EditAttrs([&](VekClntFileAttr& fattr) { fattr.parentFid = before.parentFid; });
}

void InodeTab::ForgetEntry(Inode& held) {
  const std::lock_guard lock(itabMtx_);
  held.entryName_.clear();
}

bool InodeTab::IsMarkedForDelete(const Fid& fid) {
  const std::lock_guard lock(itabMtx_);
  const Inode* inode = lookup(fid);
  return inode != nullptr && inode->markDeleted_;
}

bool InodeTab::HasPendingBuffers(const Fid& fid) {
  const std::lock_guard lock(itabMtx_);
  const Inode* inode = LookupHeld(fid);
  return inode != nullptr && inode->HasPendingBuffers();
}

// Find releases the mutex before the flush starts, and the hold keeps the inode alive meanwhile.
// Dropping it at the end may be the last release and so may block.
int InodeTab::FlushBuffers(const Fid& fid) {
  const InodeRef inode = Find(fid);
  return inode ? inode->FlushBuffers(0, /*wait=*/true) : 0;
}

int InodeTab::FlushBuffers(const Fid& fid, uint64_t filesize) {
  const InodeRef inode = Find(fid);
  if (!inode) return 0;
  const int err = inode->FlushBuffers(filesize, /*wait=*/true);
  // Done even if the flush failed. A `filesize` of 0 flushes everything and marks the data changed
  // from the start.
  inode->MarkChangedFrom(filesize);
  return err;
}

bool InodeTab::FlushBuffersOnTruncate(const Fid& fid, uint64_t filesize) {
  const InodeRef inode = Find(fid);
  if (!inode) return false;
  // A failure stays recorded with the file's writes, and its writer is told.
  static_cast<void>(inode->FlushBuffers(0, /*wait=*/true));
  // Set only after the flush, so that the buffered writes are sent before the cached size changes.
  inode->set_truncatedSize(filesize);
  return true;
}

// Consumes the caller's hold, which is dropped on return and may block if it is the last. A
// nonzero size needs a non-empty `inode`.
void InodeTab::SetTruncatedSize(InodeRef inode, uint64_t filesize) {
  if (filesize != 0) inode->set_truncatedSize(filesize);
}

// Here 0 is a real size and is stored, unlike in SetTruncatedSize.
void InodeTab::NoteTruncated(const Fid& fid, uint64_t filesize) {
  const std::lock_guard lock(itabMtx_);
  if (Inode* inode = lookup(fid)) inode->set_truncatedSize(filesize);
}

void InodeTab::IncrementVersion(const Fid& fid, uint64_t filesize) {
  const std::lock_guard lock(itabMtx_);
  if (Inode* inode = lookup(fid)) inode->MarkChangedFrom(std::min(inode->fileSize(), filesize));
}

void InodeTab::IncreaseTableCacheSize(uint32_t size) {
  const uint32_t total = tableCachedInfoSize_ += size;
  VEKT_TRACE(Inode, Debug, "Increased tableCachedInfoSize_ by %u bytes to %u bytes", size, total);
}

// `size` must not exceed what was added before, as the unsigned total would wrap.
void InodeTab::DecreaseTableCacheSize(uint32_t size) {
  const uint32_t total = tableCachedInfoSize_ -= size;
  VEKT_TRACE(Inode, Debug, "Decreased tableCachedInfoSize_ by %u bytes to %u bytes", size, total);
}

bool InodeTab::EvictTableInfo() {
  const std::lock_guard lock(itabMtx_);
  return EvictTableInfoLocked(/*trimming=*/false);
}

// Needs itabMtx_. The inode loses only its table information and stays valid on lru_. tableState
// is used unchecked because LruPushTail lists only inodes that report such information.
bool InodeTab::EvictTableInfoLocked(bool trimming) {
  Inode* inode = tableInfoLru_.PopFront();
  if (inode == nullptr) return false;
  const uint32_t before = tableCachedInfoSize_;
  inode->tableState.get()->ClearTableInfo();
  const uint32_t after = tableCachedInfoSize_;
  // Other threads may charge the total without the mutex, so it can even have grown meanwhile; the
  // traced figure is then 0.
  const uint32_t freed = before > after ? before - after : 0;
  if (trimming) {
    VEKT_TRACE(Inode, Debug, "Clearing table cache info for inode %p freeing memory %u", inode,
               freed);
  } else {
    VEKT_TRACE(Inode, Debug, "Clearing table cache info for inode %p freeing memory %u bytes",
               inode, freed);
  }
  return true;
}

bool InodeTab::TableCacheCheckMax(uint32_t max, const Fid& filler) {
  // Judged before the eviction: with `max` 100 and a total of 120, the result is true even if
  // clearing one table brings the total to 70.
  const bool over = tableCachedInfoSize_ > max;
  if (over) EvictTableInfo();
  VEKT_TRACE(Inode, Debug, "TableCacheCheckMax returning %d for %llu.%llu.%llu", over,
             VEKT_FID(filler));
  return over;
}

// The first test avoids the mutex when nothing needs clearing. With a target of 100, a total of
// 150 and tables that free 30 each, it goes to 120, then 90, and returns 2.
int InodeTab::CheckAndReleaseCacheMemory(uint32_t target) {
  const uint32_t before = tableCachedInfoSize_;
  int ejected = 0;
  if (before > target) {
    const std::lock_guard lock(itabMtx_);
    while (tableCachedInfoSize_ > target && EvictTableInfoLocked(/*trimming=*/true)) ++ejected;
  }
  const uint32_t after = tableCachedInfoSize_;
  VEKT_TRACE(Inode, Debug, "tableCachedInfoSize_ is %u bytes, inodes ejected %d, memFreed = %u",
             after, ejected, before > after ? before - after : 0);
  return ejected;
}

InodeTab::Counts InodeTab::counts() {
  const std::lock_guard lock(itabMtx_);
  // An inode off lru_ counts as held, including one whose last release is still waiting for
  // read-ahead. With 10 inodes, 4 of them on the list, 6 are held.
  return {.inodes = numInodes_, .held = numInodes_ - static_cast<int>(lru_.size())};
}

}  // namespace vekt::fs

/*
 * Keeps open tables by path, moving each entry between the path map, three lists and a chain of
 * spare entries. A lookup that finds no usable entry puts a placeholder in the map; once the
 * caller has opened the table, populating makes it valid and puts it on the held list. Releasing
 * the last hold moves it to the unheld list, and expiry moves it from either list to the expired
 * list and out of the map. Eviction and shutdown hand the inodes back for closing and chain the
 * emptied entries on `kept_`, where the next placeholder is taken from. Hits and releases that
 * leave another holder go through `hot_` and the atomic count alone.
 */
#include "api/table/runtime/table_cache.h"

#include <initializer_list>
#include <utility>

#include "base/coarse_clock.h"
#include "client/client_config.h"
#include "dispatch/pool_settings.h"
#include "file/inode/inode.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

using fs::CoarseMonotonicMillis;

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// An entry has no inode before its open completes, so the traces fall back on the path.
std::string NameOf(const VektDBTableInode& entry) {
  return entry.getInode() != nullptr ? entry.getInode()->name() : entry.getName();
}

}  // namespace

// The entry must be out of the map by now: the map's keys are views into `name_`, and assigning it
// would change a key in place.
void VektDBTableInode::Reset(std::string_view path, uint64_t expireTime) {
  name_.assign(path);
  pathHash_ = HashOf(path);
  next_ = prev_ = nullptr;
  expireTime_.store(expireTime, std::memory_order_relaxed);
  state_.store(STATE_INIT, std::memory_order_relaxed);
}

int64_t VektDBTableInode::AddHoldLocked(int64_t change) {
  // Acquires what the lockless releases before it did with the entry: a count taken to zero here
  // lets the entry be closed and reused.
  const int64_t count = refCount_.load(std::memory_order_acquire);
  // A count below two changes only under the lock; above, the lockless hits and releases may
  // change it meanwhile.
  if (count < 2) {
    refCount_.store(count + change, std::memory_order_release);
    return count + change;
  }
  // The result comes from the fetched value, not from `count`, which may be stale. If 2 was loaded
  // and a lockless release then made it 1, adding -1 returns 0, and the caller sees that it
  // dropped the last hold.
  return refCount_.fetch_add(change, std::memory_order_acq_rel) + change;
}

void InodeList::addInode(VektDBTableInode* entry) {
  entry->prev_ = nullptr;
  entry->next_ = head;
  if (head != nullptr) head->prev_ = entry;
  head = entry;
  if (tail == nullptr) tail = entry;
  // Writers are serialized by the connection's lock, so a separate load and store lose no update;
  // the atomic is for readers without the lock.
  totalInodes.store(totalInodes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The entry must be on this very list: a missing neighbour is taken to mean the list's own head or
// tail, which is then overwritten.
void InodeList::removeInode(VektDBTableInode* entry) {
  (entry->prev_ != nullptr ? entry->prev_->next_ : head) = entry->next_;
  (entry->next_ != nullptr ? entry->next_->prev_ : tail) = entry->prev_;
  entry->next_ = entry->prev_ = nullptr;
  totalInodes.store(totalInodes.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

uint64_t VektDBTableCache::ExpiryFromNow() {
  return CoarseMonotonicMillis() + static_cast<uint64_t>(fs::getTableOpenThresholdSec()) * 1000;
}

VektDBTableCache::~VektDBTableCache() {
  // Placeholders are in the map alone, every other entry on one list or kept.
  for (auto& [key, entry] : lookupMap_) {
    // Valid entries are also on a list, and the loop below deletes them; deleting them here too
    // would free them twice.
    if (entry->state_ != VektDBTableInode::STATE_VALID) delete entry;
  }
  // The keys of the placeholders just deleted now dangle, which clearing tolerates because it
  // compares no keys.
  lookupMap_.clear();
  for (InodeList* list : {&refList_, &unrefList_, &expiredList_}) {
    while (list->head != nullptr) {
      VektDBTableInode* entry = list->head;
      list->removeInode(entry);
      delete entry;
    }
  }
  while (kept_ != nullptr) delete std::exchange(kept_, kept_->next_);
}

void VektDBTableCache::Publish(VektDBTableInode* entry) {
  std::atomic<VektDBTableInode*>& slot = hot_[entry->hotSlot_];
  // The slot is written only when it changes, so repeated hits leave its cache line shared among
  // the lockless readers. The release store pairs with the acquire load in TryHoldHit.
  if (slot.load(std::memory_order_relaxed) != entry) slot.store(entry, std::memory_order_release);
}

void VektDBTableCache::Unpublish(VektDBTableInode* entry) {
  std::atomic<VektDBTableInode*>& slot = hot_[entry->hotSlot_];
  // Another path with the same slot may have replaced this entry, and its offer must stay. A
  // reader that already loaded the old pointer is handled by the checks in HoldHit.
  if (slot.load(std::memory_order_relaxed) == entry) slot.store(nullptr, std::memory_order_relaxed);
}

VektDBTableInode* VektDBTableCache::HoldHit(VektDBTableInode* entry, std::string_view path,
                                            uint64_t now, VektDBTableInode** misheld) {
  // The entry may have been let go, or reused for another path, since the slot named it; the
  // memory is still an entry's. A hold taken from a count of two or more keeps it from being
  // reused.
  //
  // The count's line was last written by the thread that released the previous hold, a completion
  // most likely. Read first, it would come shared and the exchange would wait for it again: the
  // first exchange goes from a guess instead, which fetches the line for writing whether it holds
  // or not, and any guess of two or more may be taken as the count.
  int64_t count = 2;
  // A failed exchange puts the real count into `count`. With 5 holders the guess of 2 fails,
  // `count` becomes 5, and the next try stores 6; with 1 holder the loop gives up.
  while (!entry->refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
    if (count < 2) return nullptr;
  }
  // These checks must follow the hold, since only a held entry keeps its name. An expiry equal to
  // `now` still counts as a hit.
  if (entry->state_.load(std::memory_order_acquire) == VektDBTableInode::STATE_VALID &&
      entry->expireTime_.load(std::memory_order_relaxed) >= now && entry->name_ == path) {
    return entry;
  }
  // The hold cannot be returned here if it has become the last one, if the entry is a placeholder,
  // or if it is valid but past its expiry.
  if (!TryRelease(entry, now)) *misheld = entry;
  return nullptr;
}

bool VektDBTableCache::TryRelease(VektDBTableInode* entry, uint64_t now, int64_t holds) {
  // From a guess, as a hold's, so that the count's line is fetched once, for writing: any guess
  // above `holds` may be taken as the count.
  int64_t count = holds + 1;
  for (;;) {
    // A placeholder's holds are the opener's and its waiters': given back under the lock.
    const VektDBTableInode::State state = entry->state_.load(std::memory_order_acquire);
    if (state == VektDBTableInode::STATE_VALID
            ? entry->expireTime_.load(std::memory_order_relaxed) < now
            : state != VektDBTableInode::STATE_EXPIRED) {
      return false;
    }
    if (entry->refCount_.compare_exchange_weak(count, count - holds, std::memory_order_release,
                                               std::memory_order_relaxed)) {
      return true;
    }
    // Taking the count to zero needs a list move, so it is left to the lock. With `holds` 2, a
    // count of 5 is retried and becomes 3, while a count of 2 returns false.
    if (count <= holds) return false;
  }
}

void VektDBTableCache::dropMisheld(VektDBTableInode* entry, uint64_t now) {
  switch (entry->state_.load(std::memory_order_relaxed)) {
    case VektDBTableInode::STATE_VALID:
    case VektDBTableInode::STATE_EXPIRED:
      releaseVektTableInode(entry, now);
      return;
    default:
      // The hold may have made a failing opener leave the placeholder for a waiter that never
      // came; nobody else wants it now.
      if (--entry->refCount_ == 0 && entry->state_ == VektDBTableInode::STATE_ERROR) {
        removePlaceholder(entry);
      }
  }
}

VektDBTableInode* VektDBTableCache::Make(std::string_view path) {
  VektDBTableInode* entry = kept_;
  if (entry == nullptr) {
    entry = new VektDBTableInode(path, ExpiryFromNow());
  } else {
    kept_ = entry->next_;
    entry->Reset(path, ExpiryFromNow());
  }
  // A reused entry has a new path, so its slot is computed again before Publish or Unpublish can
  // index `hot_` with it.
  entry->hotSlot_ = SlotOf(path);
  return entry;
}

VektDBTableInode* VektDBTableCache::getVektTableInode(std::string_view path, uint64_t now) {
  VEKT_TRACE(LibHdfsApi, Debug, "getVektTableInode: %s", path);
  if (auto found = lookupMap_.find(path); found != lookupMap_.end()) {
    VektDBTableInode* entry = found->second;
    // No hold is added here, unlike for a valid entry: the caller adds its own while it opens the
    // table or waits.
    if (entry->state_ != VektDBTableInode::STATE_VALID) return entry;
    if (entry->expireTime_ >= now) {
      const int64_t count = entry->AddHoldLocked(1);
      // A new count of 1 means that nobody held the entry, so it was on the unheld list.
      if (count == 1) {
        VEKT_TRACE(LibHdfsApi, Debug, "getVektTableInode: Moving from unrefedList to refed List");
        unrefList_.removeInode(entry);
        refList_.addInode(entry);
      }
      VEKT_TRACE(LibHdfsApi, Debug, "getVektTableInode: ref: %llu", count);
      Publish(entry);
      return entry;
    }
    // This also takes the old entry out of the map, without which the emplace below would find the
    // key present and insert nothing.
    expireInode(entry);
  }
  VektDBTableInode* const entry = Make(path);
  // The key views the entry's own name rather than `path`, whose buffer need not outlive this
  // call.
  lookupMap_.emplace(entry->name_, entry);
  return entry;
}

void VektDBTableCache::populateVektTableInode(VektDBTableInode* entry, fs::VekClient* client,
                                              fs::InodeRef inode, size_t inClusterAt) {
  entry->inode_ = std::move(inode);
  entry->client_ = client;
  entry->inClusterAt_ = inClusterAt;
  // The lifetime starts again when the open completes, so a slow open does not use it up.
  entry->expireTime_ = ExpiryFromNow();
  // Stored after the inode, client and expiry, so that a lockless lookup that sees the valid state
  // also sees those.
  entry->state_.store(VektDBTableInode::STATE_VALID, std::memory_order_release);
  // The entry goes straight to the held list, so its count must already be above zero.
  refList_.addInode(entry);
  Publish(entry);
  entry->openCond_.notify_all();
}

void VektDBTableCache::releaseVektTableInode(VektDBTableInode* entry, uint64_t now, int64_t holds) {
  if (entry == nullptr) return;
  const int64_t count = entry->AddHoldLocked(-holds);
  // An expired entry is already on the expired list and stays there at any count, until
  // getOverflowInodes finds it unheld.
  if (entry->state_ == VektDBTableInode::STATE_EXPIRED) return;
  VEKT_TRACE(LibHdfsApi, Debug, "releaseVektTableInode: unRef Inode %s, count %d", NameOf(*entry),
             count);
  if (count == 0) {
    VEKT_TRACE(LibHdfsApi, Debug, "Moving Inode %s to unrefList", NameOf(*entry));
    refList_.removeInode(entry);
    unrefList_.addInode(entry);
  }
  // Must follow the move above, because expireInode picks the list to unlink from by the count.
  if (entry->expireTime_ < now) expireInode(entry);
}

void VektDBTableCache::expireInode(VektDBTableInode* entry) {
  if (entry->state_ != VektDBTableInode::STATE_VALID) return;
  VEKT_TRACE(LibHdfsApi, Debug, "expireInode: expiring Inode for %s", NameOf(*entry));
  (entry->refCount_ > 0 ? refList_ : unrefList_).removeInode(entry);
  lookupMap_.erase(entry->name_);
  Unpublish(entry);
  entry->state_ = VektDBTableInode::STATE_EXPIRED;
  expiredList_.addInode(entry);
}

void VektDBTableCache::expireTable(std::string_view path) {
  if (auto found = lookupMap_.find(path); found != lookupMap_.end()) expireInode(found->second);
}

void VektDBTableCache::removePlaceholder(VektDBTableInode* entry) {
  // The path may by now lead to another entry, which must stay in the map.
  if (auto found = lookupMap_.find(entry->name_);
      found != lookupMap_.end() && found->second == entry) {
    lookupMap_.erase(found);
  }
  Free(entry);
}

bool VektDBTableCache::shouldCleanupUnrefedInodes() const {
  const uint64_t most = fs::g_maxThreadPoolQueueSize.load(std::memory_order_relaxed);
  // A limit of 0 turns eviction off. Held entries count towards the limit but cannot be evicted:
  // with a limit of 100, 98 held and 5 unheld entries lose 3, while 120 held and none unheld lose
  // nothing.
  return most != 0 && refList_.totalInodes + unrefList_.totalInodes > most &&
         unrefList_.totalInodes != 0;
}

bool VektDBTableCache::shouldCleanupExcessInodes() const {
  return expiredList_.totalInodes != 0 || shouldCleanupUnrefedInodes();
}

void VektDBTableCache::Free(VektDBTableInode* entry) {
  // Needs the old `hotSlot_`, which stays until Make reuses the entry.
  Unpublish(entry);
  entry->inode_ = {};
  entry->client_ = nullptr;
  entry->inClusterAt_ = 0;
  entry->next_ = kept_;
  kept_ = entry;
}

std::vector<ClosingTable> VektDBTableCache::getOverflowInodes() {
  std::vector<ClosingTable> inodes;
  while (shouldCleanupUnrefedInodes()) {
    VektDBTableInode* entry = unrefList_.tail;
    unrefList_.removeInode(entry);
    VEKT_TRACE(LibHdfsApi, Debug, "Removing Inode %s from Unrefed List", NameOf(*entry));
    lookupMap_.erase(entry->name_);
    // The client is copied and the inode moved out before Free clears both.
    inodes.push_back({entry->client_, std::move(entry->inode_)});
    Free(entry);
  }
  for (VektDBTableInode* entry = expiredList_.head; entry != nullptr;) {
    // Read ahead, because unlinking clears `next_` and Free then points it into the kept chain.
    VektDBTableInode* const next = entry->next_;
    if (entry->refCount_ == 0) {
      expiredList_.removeInode(entry);
      VEKT_TRACE(LibHdfsApi, Debug, "Removing Inode %s from Expired List", NameOf(*entry));
      inodes.push_back({entry->client_, std::move(entry->inode_)});
      Free(entry);
    }
    entry = next;
  }
  return inodes;
}

std::vector<ClosingTable> VektDBTableCache::shutdown() {
  if (refList_.totalInodes != 0) {
    VEKT_TRACE(LibHdfsApi, Warn,
               "The connection is being closed while there are pending mutations. There are %d "
               "tables still ref'ed",
               refList_.totalInodes.load());
  }
  std::vector<ClosingTable> inodes;
  for (InodeList* list : {&refList_, &unrefList_, &expiredList_}) {
    while (list->head != nullptr) {
      VektDBTableInode* entry = list->head;
      list->removeInode(entry);
      // Expired entries left the map earlier, and a placeholder for the same path may have taken
      // their place; erasing by name would drop it.
      if (list != &expiredList_) lookupMap_.erase(entry->name_);
      inodes.push_back({entry->client_, std::move(entry->inode_)});
      Free(entry);
    }
  }
  return inodes;
}

bool VektDBTableCache::CheckForTest(std::string* why) const {
  const auto fail = [why](std::string text) {
    *why = std::move(text);
    return false;
  };
  uint64_t validInMap = 0;
  for (const auto& [key, entry] : lookupMap_) {
    if (key != entry->name_) return fail("a key is not its entry's name");
    switch (entry->state_) {
      case VektDBTableInode::STATE_EXPIRED:
        return fail("an expired entry in the map: " + entry->name_);
      case VektDBTableInode::STATE_VALID:
        ++validInMap;
        if (!entry->inode_) return fail("a valid entry without an inode: " + entry->name_);
        break;
      default:
        // The heads are compared as well because an entry alone on a list has no links to show it.
        if (entry->inode_ || entry->next_ != nullptr || entry->prev_ != nullptr ||
            refList_.head == entry || unrefList_.head == entry || expiredList_.head == entry) {
          return fail("a placeholder on a list or with an inode: " + entry->name_);
        }
    }
  }
  const auto walk = [&](const InodeList& list, const char* name, auto fits) {
    uint64_t count = 0;
    const VektDBTableInode* prev = nullptr;
    for (const VektDBTableInode* entry = list.head; entry != nullptr; entry = entry->next_) {
      if (entry->prev_ != prev) return fail(Joined({"a broken link in ", name}));
      if (!fits(*entry)) return fail(Joined({"a misplaced entry in ", name, ": ", entry->name_}));
      prev = entry;
      ++count;
    }
    // For an empty list both `prev` and the tail must be null.
    if (list.tail != prev || list.totalInodes != count) {
      return fail(Joined({"a wrong tail or count in ", name}));
    }
    return true;
  };
  const auto valid = [](const VektDBTableInode& e) {
    return e.state_ == VektDBTableInode::STATE_VALID;
  };
  if (!walk(refList_, "refList", [&](const auto& e) { return valid(e) && e.refCount_ > 0; }) ||
      !walk(unrefList_, "unrefList", [&](const auto& e) { return valid(e) && e.refCount_ == 0; }) ||
      !walk(expiredList_, "expiredList", [](const auto& e) {
        return e.state_ == VektDBTableInode::STATE_EXPIRED && e.refCount_ >= 0;
      })) {
    return false;
  }
  // Each list was found to hold only valid entries, so a different total means that the map and
  // the lists disagree.
  if (validInMap != refList_.totalInodes + unrefList_.totalInodes) {
    return fail("valid entries of the map are not all listed");
  }
  return true;
}

}  // namespace vekt::db

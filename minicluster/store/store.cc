#include "minicluster/store/store.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/byte_order.h"
#include "minicluster/store/keys.h"
#include "minicluster/store/store_internal.h"

namespace vekt::fs::minicluster {

using store_internal::Check;
using store_internal::Found;
using store_internal::IsLong;
using store_internal::kLongKey;
using store_internal::kStoredLongKey;
using store_internal::LongItem;
using store_internal::ReadLongEntry;
using store_internal::StoredKey;
using store_internal::Value;
using store_internal::View;

namespace {

// Written through the map rather than copied out with pwrite at each commit, which halved a
// server's rate of writes. The price: a page of the file that the file system cannot supply when
// it is first written ends the process with SIGBUS. So the file is allocated ahead of its pages in
// use (see Txn::Want), and a full file system refuses an update with ENOSPC instead.
// ThreadSanitizer cannot see how readers and the writer share the map, and would stop the node.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kWriteThroughMap = 0;
#else
constexpr unsigned kWriteThroughMap = MDB_WRITEMAP;
#endif

constexpr unsigned kMaxReaders = 1024;

// An update begins only with room for its commit's own pages (the free list among them) and for
// the branch pages that its changes copy; each change counts twice its bytes against the room,
// since it may leave a leaf half full, and a page for the leaf it copies. Keys erased in a run
// share their leaves, and count only their own bytes in them. Room is allocated a step at a time,
// or exactly what is wanted when a whole step does not fit.
constexpr uint64_t kCommitRoom = uint64_t{2} << 20;
constexpr uint64_t kRoomStep = uint64_t{32} << 20;

void RequireRoom(int error, const std::string& what) {
  if (error == 0) return;
  Require(error != ENOSPC && error != EDQUOT, ENOSPC);
  throw std::system_error(error, std::generic_category(), what);
}

uint64_t NextStoreNumber() {
  static std::atomic<uint64_t> opened{0};
  return ++opened;
}

// A kept record that a thread found, by its store, generation, type and key. What a generation
// of the kept records holds never changes, so it answers again for that generation without the
// cache's lock: a call reads the same few records (its container's, its tablet's, its table's) as
// the last one.
struct FoundKept {
  uint64_t store = 0;
  uint64_t generation = 0;
  const void* type = nullptr;
  std::string key;
  std::shared_ptr<const void> record;
};
constexpr size_t kFoundByThread = 8;

// Where the store holds the generation of its kept records (Store::KeptRecord), which the cluster
// records' prefix keeps out of every container's range.
const std::string& GenerationKey() {
  static const std::string key = KeyIn(Table::kKept);
  return key;
}

}  // namespace

Store::Store(const std::string& directory) : number_(NextStoreNumber()), blocks_(directory) {
  // Every process maps the same page; a new file reads as zeros, and growing it again is harmless.
  const int fd = open((directory + "/changes").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || posix_fallocate(fd, 0, sizeof(ChangeCount)) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("store: no change count in " + directory);
  }
  void* const page = mmap(nullptr, sizeof(ChangeCount), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) throw std::runtime_error("store: change count not mapped");
  changes_ = static_cast<ChangeCount*>(page);
  std::unique_ptr<ChangeCount, void (*)(ChangeCount*)> unmapper(
      changes_, [](ChangeCount* count) { munmap(count, sizeof(ChangeCount)); });
  Check(mdb_env_create(&env_));
  std::unique_ptr<MDB_env, void (*)(MDB_env*)> closer(env_, mdb_env_close);
  Check(mdb_env_set_mapsize(env_, kCapacity));
  Check(mdb_env_set_maxreaders(env_, kMaxReaders));
  Check(mdb_env_open(env_, directory.c_str(), MDB_NOSYNC | MDB_NOTLS | kWriteThroughMap, 0600));
  if (mdb_env_get_maxkeysize(env_) < static_cast<int>(kStoredLongKey)) {
    throw std::runtime_error("store: the map takes keys too short for long keys' entries");
  }
  MDB_stat stat = {};
  Check(mdb_env_stat(env_, &stat));
  pageSize_ = stat.ms_psize;
  Check(mdb_env_get_fd(env_, &mapFd_));
  // The map opens its data file without close-on-exec (its other files have it), so that every
  // node and a supervisor's command would otherwise be handed the store open.
  fcntl(mapFd_, F_SETFD, fcntl(mapFd_, F_GETFD) | FD_CLOEXEC);
  // The readers' table is written through a map of its own. The environment's record locks on
  // the lock file belong to the process, and closing any descriptor of the file drops them all:
  // the next process to open the store would take itself for the only one and set up the table
  // and the writers' lock again beneath the others. So the descriptor stays open until the
  // environment is closed.
  lockFd_ = open((directory + "/lock.mdb").c_str(), O_RDWR | O_CLOEXEC);
  {
    struct stat status = {};
    const int error = lockFd_ < 0 || fstat(lockFd_, &status) != 0
                          ? errno
                          : posix_fallocate(lockFd_, 0, std::max<off_t>(status.st_size, 1));
    if (error != 0) {
      closer.reset();
      if (lockFd_ >= 0) close(lockFd_);
      throw std::system_error(error, std::generic_category(), "store: lock file");
    }
  }
  try {
    Txn txn(*this, Access::kRead);
    Check(mdb_dbi_open(txn.txn_, nullptr, 0, &table_));
  } catch (...) {
    closer.reset();
    close(lockFd_);
    throw;
  }
  closer.release();
  unmapper.release();
}

Store::~Store() {
  mdb_env_close(env_);
  close(lockFd_);
  munmap(changes_, sizeof(ChangeCount));
}

namespace {

// The store whose updates on this thread leave a waiter bit unwoken, and that bit.
struct OwnChanges {
  const void* store = nullptr;
  uint32_t waiterBit = 0;
};
thread_local OwnChanges ownChanges;

}  // namespace

void Store::Changed() {
  // Raised before the waiters are counted, as a waiter counts itself before it reads the count:
  // one of the two sees the other.
  changes_->count.fetch_add(1);
  const uint64_t waiters = changes_->waiters.load();
  const uint32_t skipped = ownChanges.store == this ? ownChanges.waiterBit : 0;
  if (waiters == 0 || waiters == uint64_t{skipped} << 32) return;
  // Wakes every waiter whose bits meet these: all but one that waits with the skipped bit alone.
  syscall(SYS_futex, &changes_->count, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, ~skipped);
}

bool Store::WaitForChange(uint32_t seen, std::chrono::steady_clock::time_point deadline,
                          uint32_t waiterBit) const {
  // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's deadline.
  const auto sinceEpoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const timespec until = {
      .tv_sec = seconds.count(),
      .tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()};
  const uint32_t bits = waiterBit != 0 ? waiterBit : FUTEX_BITSET_MATCH_ANY;
  const uint64_t counted = waiterBit != 0 ? uint64_t{waiterBit} << 32 : 1;
  changes_->waiters.fetch_add(counted);
  bool changed = false;
  for (;;) {
    const uint32_t count = changes_->count.load();
    if ((changed = count != seen)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Not shared with FUTEX_PRIVATE_FLAG: the other processes' updates wake it too.
    syscall(SYS_futex, &changes_->count, FUTEX_WAIT_BITSET, count, &until, nullptr, bits);
  }
  changes_->waiters.fetch_sub(counted);
  return changed;
}

uint32_t Store::TakeWaiterBit() {
  uint32_t taken = changes_->waiterBits.load();
  for (;;) {
    if (taken == ~uint32_t{0}) return 0;
    const uint32_t bit = ~taken & (taken + 1);  // the lowest that is free
    if (changes_->waiterBits.compare_exchange_weak(taken, taken | bit)) return bit;
  }
}

void Store::ServesItsOwnChanges(uint32_t waiterBit) const {
  ownChanges = {.store = this, .waiterBit = waiterBit};
}

std::shared_ptr<const void> Store::FindKept(uint64_t generation, std::string_view key,
                                            const void* type) const {
  thread_local std::array<FoundKept, kFoundByThread> found;
  thread_local size_t next = 0;
  for (const FoundKept& each : found) {
    if (each.record != nullptr && each.store == number_ && each.generation == generation &&
        each.type == type && each.key == key) {
      return each.record;
    }
  }
  std::shared_ptr<const void> record;
  {
    const std::lock_guard lock(keptMutex_);
    if (generation != keptGeneration_) return nullptr;
    const auto kept = kept_.find(key);
    if (kept == kept_.end() || kept->second.type != type) return nullptr;
    record = kept->second.record;
  }
  FoundKept& slot = found[next++ % kFoundByThread];
  slot.store = number_;
  slot.generation = generation;
  slot.type = type;
  slot.key.assign(key);
  slot.record = record;
  return record;
}

void Store::Keep(uint64_t generation, std::string key, KeptRecord kept) const {
  const std::lock_guard lock(keptMutex_);
  // A transaction older than the cache must not put back what a later one has changed.
  if (generation < keptGeneration_) return;
  if (generation > keptGeneration_ || kept_.size() >= kMostKept) {
    kept_.clear();
    keptGeneration_ = generation;
  }
  kept_.insert_or_assign(std::move(key), std::move(kept));
}

void Store::Committed(uint64_t generation, const std::vector<std::string>& written,
                      std::vector<std::pair<std::string, KeptRecord>>& saved) const {
  const std::lock_guard lock(keptMutex_);
  // The next generation is this one with the update's records. If the cache holds another, a
  // later transaction has already moved it, or will drop it.
  const bool next = generation == keptGeneration_;
  for (const std::string& key : written) {
    const auto found = kept_.find(key);
    if (found == kept_.end()) continue;
    // What the update saved of the key takes the place of what was kept (a put's tablet).
    const auto saving =
        next ? std::ranges::find(saved, key, &std::pair<std::string, KeptRecord>::first)
             : saved.end();
    if (saving == saved.end()) {
      kept_.erase(found);
    } else {
      found->second = std::move(saving->second);
      saving->second.record = nullptr;
    }
  }
  if (!next) return;
  keptGeneration_ = generation + 1;
  for (auto& [key, kept] : saved) {
    if (kept.record != nullptr && kept_.size() < kMostKept) {
      kept_.insert_or_assign(std::move(key), std::move(kept));
    }
  }
}

uint64_t Store::InUse() const {
  MDB_envinfo info = {};
  Check(mdb_env_info(env_, &info));
  return (uint64_t{info.me_last_pgno} + 1) * pageSize_;
}

uint64_t Store::MakeRoom(uint64_t bytes) {
  const uint64_t inUse = InUse();
  const uint64_t wanted = std::min(inUse + bytes, kCapacity);
  // Updates exclude each other, in every process; another process may have allocated more than
  // this one knows of, and allocating it again costs little.
  uint64_t allocated = allocated_.load(std::memory_order_relaxed);
  if (allocated < wanted) {
    const uint64_t step = std::min((wanted / kRoomStep + 1) * kRoomStep, kCapacity);
    const auto from = static_cast<off_t>(allocated);
    int error = posix_fallocate(mapFd_, from, static_cast<off_t>(step - allocated));
    if (error == 0) {
      allocated = step;
    } else if ((error = posix_fallocate(mapFd_, from, static_cast<off_t>(wanted - allocated))) ==
               0) {
      allocated = wanted;
    }
    RequireRoom(error, "store: room for an update");
    allocated_.store(allocated, std::memory_order_relaxed);
  }
  return allocated - inUse;
}

uint64_t Store::LastCommitted() const {
  MDB_envinfo info = {};
  Check(mdb_env_info(env_, &info));
  return info.me_last_txnid;
}

void Store::ReapReaders() { Check(mdb_reader_check(env_, nullptr)); }

void Store::SyncToDisk() { Check(mdb_env_sync(env_, 1)); }

Txn::Txn(Store& store, Access access)
    : store_(store), table_(store.table_), update_(access == Access::kUpdate) {
  Check(mdb_txn_begin(store.env_, nullptr, access == Access::kRead ? MDB_RDONLY : 0, &txn_));
  // An update is given the number that its commit will make the store's.
  version_ = mdb_txn_id(txn_) - (update_ ? 1 : 0);
  if (!update_) {
    // A reader takes the store's last number, then its root from the page of the two that the
    // number's parity names. Held up between the two while updates commit twice or more, it can
    // take the root of a later version under the earlier number, or one that the writer is
    // still writing. So once it has its root, the store may have moved on by one commit at most,
    // or the reader begins again. That leaves a window of the writer's last few stores, which is
    // why the kept records trust no number but their generation (Store::KeptRecord).
    while (store.LastCommitted() > version_ + 1) {
      mdb_txn_reset(txn_);
      Check(mdb_txn_renew(txn_));
      version_ = mdb_txn_id(txn_);
    }
    return;
  }
  Lists& spare = Spare();
  written_.swap(spare.written);
  saved_.swap(spare.saved);
  try {
    wanted_ = kCommitRoom;
    room_ = store_.MakeRoom(wanted_);
    eraseRoom_ = store_.InUse();
  } catch (...) {
    mdb_txn_abort(std::exchange(txn_, nullptr));
    throw;
  }
}

void Txn::CloseCursor() {
  placedValid_ = false;
  if (putCursor_ != nullptr) mdb_cursor_close(std::exchange(putCursor_, nullptr));
}

Txn::~Txn() {
  CloseCursor();
  if (txn_) mdb_txn_abort(txn_);
  if (!update_) return;
  written_.clear();
  saved_.clear();
  // Another update of this thread may have begun and ended inside this one.
  Lists& spare = Spare();
  if (spare.written.capacity() < written_.capacity()) spare.written.swap(written_);
  if (spare.saved.capacity() < saved_.capacity()) spare.saved.swap(saved_);
}

Txn::Lists& Txn::Spare() {
  thread_local Lists lists;
  return lists;
}

void Txn::Commit() {
  CloseCursor();
  // Each key in `written_` was changed, so the commit makes the kept records' next generation,
  // and says so in the records it commits.
  const bool changedKept = !written_.empty();
  const uint64_t generation = changedKept ? KeptGeneration() : 0;
  if (changedKept) {
    std::array<char, sizeof(uint64_t)> next;
    StoreLittleEndian(next.data(), generation + 1);
    Put(GenerationKey(), std::string_view(next.data(), next.size()));
  }
  Check(mdb_txn_commit(std::exchange(txn_, nullptr)));
  if (changedKept) store_.Committed(generation, written_, saved_);
  if (update_) store_.Changed();
  for (const auto& action : std::exchange(afterCommit_, {})) action();
}

std::optional<std::string_view> Txn::Get(std::string_view key) const {
  if (IsLong(key)) return GetLong(key);
  MDB_val k = Value(key), value;
  if (!Found(mdb_get(txn_, table_, &k, &value))) return std::nullopt;
  return View(value);
}

std::optional<std::string_view> Txn::GetLong(std::string_view key) const {
  const auto entry = GetStored(StoredKey(key));
  if (!entry) return std::nullopt;
  std::vector<LongItem> items;
  ReadLongEntry(*entry, items);
  const auto found = std::ranges::find(items, key.substr(kLongKey), &LongItem::rest);
  if (found == items.end()) return std::nullopt;
  return found->value;
}

std::optional<std::string_view> Txn::GetStored(std::string_view stored) const {
  MDB_val k = Value(stored), value;
  if (!Found(mdb_get(txn_, table_, &k, &value))) return std::nullopt;
  return View(value);
}

bool Txn::KeptDecoded(std::string_view key) {
  constexpr std::string_view kCluster("\0\0\0\0C", 5), kContainers("\0\0\0\0c", 5);
  if (key.starts_with(std::string_view("\0\0\0\0", 4))) {
    return key == kCluster ||
           (key.size() == kContainers.size() + sizeof(uint32_t) && key.starts_with(kContainers));
  }
  if (key.size() != kFacetOffset + 1) return false;
  const auto facet = static_cast<Facet>(key[kFacetOffset]);
  return facet == Facet::kInode || facet == Facet::kTable || facet == Facet::kTablet ||
         facet == Facet::kTier;
}

uint64_t Txn::KeptGeneration() const {
  if (!generation_) {
    // A store that never changed a kept record has none.
    const auto stored = Get(GenerationKey());
    Require(!stored || stored->size() == sizeof(uint64_t), EIO);
    generation_ = stored ? LoadLittleEndian<uint64_t>(stored->data()) : 0;
  }
  return *generation_;
}

bool Txn::WroteKept(std::string_view key) const {
  return std::ranges::find(written_, key) != written_.end();
}

void Txn::Scan(std::string_view prefix, const Visitor& visit, std::string_view from) const {
  MDB_cursor* cursor = nullptr;
  Check(mdb_cursor_open(txn_, table_, &cursor));
  const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> closer(cursor, mdb_cursor_close);
  const std::string_view start = std::max(prefix, from);
  // A long start is sought by its first bytes: the keys before it that this finds are passed by.
  const bool longStart = IsLong(start);
  MDB_val key = Value(start.substr(0, kLongKey)), value;
  std::vector<LongItem> items;
  std::vector<std::pair<std::string_view, std::string_view>> run;
  bool found = Found(mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE));
  while (found) {
    const std::string_view stored = View(key);
    if (!IsLong(stored)) {
      const bool before = longStart && stored < start;
      if (!before && (!stored.starts_with(prefix) || !visit(stored, View(value)))) return;
      found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
      continue;
    }
    // The entries of the keys that begin with these bytes, in order of their keys.
    const std::string shared(stored.substr(0, kLongKey));
    if (prefix.size() <= kLongKey && !shared.starts_with(prefix)) return;
    run.clear();
    do {
      ReadLongEntry(View(value), items);
      for (const LongItem& item : items) {
        std::string whole = shared;
        whole += item.rest;
        if (whole < start) continue;
        run.emplace_back(longKeys_.emplace_front(std::move(whole)), item.value);
      }
      found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
    } while (found && IsLong(View(key)) && View(key).starts_with(shared));
    std::ranges::sort(run);
    for (const auto& [whole, bytes] : run) {
      if (!whole.starts_with(prefix) || !visit(whole, bytes)) return;
    }
  }
}

void Txn::ScanFromFloor(std::string_view prefix, const Visitor& visit,
                        std::string_view from) const {
  Require(from.starts_with(prefix) && !IsLong(from), EINVAL);
  MDB_cursor* cursor = nullptr;
  Check(mdb_cursor_open(txn_, table_, &cursor));
  const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> closer(cursor, mdb_cursor_close);
  MDB_val key = Value(from), value;
  bool found = Found(mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE));
  if (!found || View(key) != from) {
    MDB_val before, bytes;
    const bool back = Found(mdb_cursor_get(cursor, &before, &bytes, found ? MDB_PREV : MDB_LAST));
    if (back && View(before).starts_with(prefix)) {
      key = before;
      value = bytes;
      found = true;
    } else if (found) {
      // Sought again: a step back from the store's first key leaves the cursor nowhere.
      key = Value(from);
      found = Found(mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE));
    }
  }
  while (found) {
    const std::string_view stored = View(key);
    if (!stored.starts_with(prefix)) return;
    Require(!IsLong(stored), EINVAL);
    if (!visit(stored, View(value))) return;
    found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
  }
}

}  // namespace vekt::fs::minicluster

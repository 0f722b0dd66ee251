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

namespace vekt::fs::minicluster {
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

void Check(int result) {
  if (result == MDB_SUCCESS) return;
  Require(result != MDB_MAP_FULL && result != ENOSPC, ENOSPC);
  Require(result != MDB_BAD_VALSIZE, ENAMETOOLONG);
  throw std::runtime_error(std::string("store: ") + mdb_strerror(result));
}

bool Found(int result) {
  if (result != MDB_NOTFOUND) Check(result);
  return result == MDB_SUCCESS;
}

MDB_val Value(std::string_view bytes) { return {bytes.size(), const_cast<char*>(bytes.data())}; }

std::string_view View(const MDB_val& value) {
  return {static_cast<const char*>(value.mv_data), value.mv_size};
}

// Keys longer than the map takes (511 bytes) are kept as their first kLongKey bytes and a hash of
// the rest, and their value holds the rest of the key beside it. Every key that begins with the
// same kLongKey bytes sorts between that prefix and the next key that does not, so the entries
// of such keys lie together, in the order of their hashes: a scan reads them all, sorts them by
// their keys and visits them in that order. Two keys whose rests hash alike share an entry, which
// lists them one after the other:
//
//   entry = { rest length (u32 LE), rest, value length (u32 LE), value }
//
// A stored key is long if and only if it is longer than kLongKey.
constexpr size_t kLongKey = Txn::kLongestShortKey;
constexpr size_t kStoredLongKey = kLongKey + sizeof(uint64_t);

bool IsLong(std::string_view key) { return key.size() > kLongKey; }

// Whether `key` begins with `prefix`, for the keys beside a cursor, which share most of their
// first bytes with it: compared from the prefix's end, where such neighbours differ, a word at a
// time.
bool BeginsWith(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  size_t left = prefix.size();
  for (; left >= sizeof(uint64_t); left -= sizeof(uint64_t)) {
    uint64_t stored, wanted;
    std::memcpy(&stored, key.data() + left - sizeof(uint64_t), sizeof(stored));
    std::memcpy(&wanted, prefix.data() + left - sizeof(uint64_t), sizeof(wanted));
    if (stored != wanted) return false;
  }
  for (; left > 0; --left) {
    if (key[left - 1] != prefix[left - 1]) return false;
  }
  return true;
}

std::string StoredKey(std::string_view key) {
  // FNV-1a: the same in every process and every build, as the stored entries must be.
  uint64_t hash = 0xcbf29ce484222325;
  for (const char c : key.substr(kLongKey)) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3;
  std::string stored(key.substr(0, kLongKey));
  AppendToKey(stored, hash);
  return stored;
}

struct LongItem {
  std::string_view rest;  // Of the key, after its first kLongKey bytes.
  std::string_view value;
};

std::string_view TakeSized(std::string_view& bytes) {
  Require(bytes.size() >= sizeof(uint32_t), EIO);
  const size_t size = LoadLittleEndian<uint32_t>(bytes.data());
  Require(bytes.size() - sizeof(uint32_t) >= size, EIO);
  const std::string_view taken = bytes.substr(sizeof(uint32_t), size);
  bytes.remove_prefix(sizeof(uint32_t) + size);
  return taken;
}

void ReadLongEntry(std::string_view entry, std::vector<LongItem>& items) {
  items.clear();
  while (!entry.empty()) {
    const std::string_view rest = TakeSized(entry);
    items.push_back({rest, TakeSized(entry)});
  }
}

char* WriteSized(char* out, size_t size) {
  StoreLittleEndian(out, static_cast<uint32_t>(size));
  return out + sizeof(uint32_t);
}

size_t LongItemSize(size_t rest, size_t value) { return 2 * sizeof(uint32_t) + rest + value; }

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

void Txn::Want(uint64_t bytes) {
  // Each change comes here first, and ends the views of the long keys that scans visited, and what
  // PutKeepingFirst knows of the keys beside its cursor.
  longKeys_.clear();
  passed_.valid = false;
  placedValid_ = false;
  wanted_ += bytes;
  if (wanted_ > room_) room_ = store_.MakeRoom(wanted_);
}

void Txn::WantToErase() {
  const uint64_t bytes = std::min<uint64_t>(store_.pageSize_, eraseRoom_);
  eraseRoom_ -= bytes;
  Want(bytes);
}

void Txn::CloseCursor() {
  placedValid_ = false;
  if (putCursor_ != nullptr) mdb_cursor_close(std::exchange(putCursor_, nullptr));
}

MDB_cursor* Txn::PutCursor() {
  if (putCursor_ == nullptr) Check(mdb_cursor_open(txn_, table_, &putCursor_));
  // Its taker may move it: PutInPlace's step from the key it placed is over.
  placedValid_ = false;
  return putCursor_;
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

char* Txn::ReserveLong(std::string_view key, size_t size) {
  const std::string stored = StoredKey(key);
  const std::string_view rest = key.substr(kLongKey);
  // The other keys of the entry, copied out before the entry is written again.
  std::string others;
  if (const auto entry = GetStored(stored)) {
    std::vector<LongItem> items;
    ReadLongEntry(*entry, items);
    for (const LongItem& item : items) {
      if (item.rest == rest) continue;
      const size_t at = others.size();
      others.resize(at + LongItemSize(item.rest.size(), item.value.size()));
      char* out = WriteSized(others.data() + at, item.rest.size());
      std::memcpy(out, item.rest.data(), item.rest.size());
      out = WriteSized(out + item.rest.size(), item.value.size());
      if (!item.value.empty()) std::memcpy(out, item.value.data(), item.value.size());
    }
  }
  MDB_val k = Value(stored), value = {others.size() + LongItemSize(rest.size(), size), nullptr};
  Want(2 * (stored.size() + value.mv_size) + store_.pageSize_);
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  char* out = static_cast<char*>(value.mv_data);
  if (!others.empty()) std::memcpy(out, others.data(), others.size());
  out = WriteSized(out + others.size(), rest.size());
  std::memcpy(out, rest.data(), rest.size());
  return WriteSized(out + rest.size(), size);
}

bool Txn::EraseLong(std::string_view key) {
  const std::string stored = StoredKey(key);
  const auto entry = GetStored(stored);
  if (!entry) return false;
  std::vector<LongItem> items;
  ReadLongEntry(*entry, items);
  const auto found = std::ranges::find(items, key.substr(kLongKey), &LongItem::rest);
  if (found == items.end()) return false;
  MDB_val k = Value(stored);
  if (items.size() == 1) {
    Check(mdb_del(txn_, table_, &k, nullptr));
    return true;
  }
  // The entry without the key: what lies before it and what after, copied out first.
  const size_t begin = static_cast<size_t>(found->rest.data() - sizeof(uint32_t) - entry->data());
  const size_t end = static_cast<size_t>(found->value.data() + found->value.size() - entry->data());
  const std::string kept = std::string(entry->substr(0, begin)) + std::string(entry->substr(end));
  Want(2 * (stored.size() + kept.size()) + store_.pageSize_);
  MDB_val value = {kept.size(), nullptr};
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  std::memcpy(value.mv_data, kept.data(), kept.size());
  return true;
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

void Txn::Wrote(std::string_view key) {
  if (!KeptDecoded(key)) return;
  if (!WroteKept(key)) written_.emplace_back(key);
  // What was saved to be kept is stale once its key is written again (SaveAndKeep writes first,
  // then adds its record).
  std::erase_if(saved_, [&](const auto& saved) { return saved.first == key; });
}

void Txn::Put(std::string_view key, std::string_view head, std::string_view tail) {
  char* out = nullptr;
  if (IsLong(key)) {
    out = ReserveLong(key, head.size() + tail.size());
  } else {
    MDB_val k = Value(key), value = {head.size() + tail.size(), nullptr};
    Want(2 * (key.size() + value.mv_size) + store_.pageSize_);
    Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
    Wrote(key);
    out = static_cast<char*>(value.mv_data);
  }
  // Not std::ranges::copy, which this compiler makes a loop of single bytes.
  if (!head.empty()) std::memcpy(out, head.data(), head.size());
  if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
}

bool Txn::PutNew(std::string_view key, std::string_view value) {
  if (IsLong(key)) {
    if (GetLong(key)) return false;
    Put(key, value);
    return true;
  }
  MDB_val k = Value(key), reserved = {value.size(), nullptr};
  Want(2 * (key.size() + value.size()) + store_.pageSize_);
  const int result = mdb_put(txn_, table_, &k, &reserved, MDB_RESERVE | MDB_NOOVERWRITE);
  if (result == MDB_KEYEXIST) return false;
  Check(result);
  Wrote(key);
  if (!value.empty()) std::memcpy(reserved.mv_data, value.data(), value.size());
  return true;
}

char* Txn::Reserve(std::string_view key, size_t size) {
  if (IsLong(key)) return ReserveLong(key, size);
  MDB_val k = Value(key), value = {size, nullptr};
  Want(2 * (key.size() + size) + store_.pageSize_);
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  Wrote(key);
  return static_cast<char*>(value.mv_data);
}

bool Txn::Erase(std::string_view key) {
  WantToErase();
  return EraseOne(key);
}

bool Txn::EraseOne(std::string_view key) {
  if (IsLong(key)) return EraseLong(key);
  MDB_val k = Value(key);
  if (!Found(mdb_del(txn_, table_, &k, nullptr))) return false;
  Wrote(key);
  return true;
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

size_t Txn::EraseAll(std::string_view prefix, std::string_view from) {
  std::vector<std::string> keys;
  // A value of more than a page lies in pages of its own, which are freed, not copied.
  uint64_t bytes = store_.pageSize_;
  const auto collect = [&](std::string_view key, std::string_view value) {
    keys.emplace_back(key);
    bytes += key.size() + std::min<uint64_t>(value.size(), store_.pageSize_) + 16 +
             value.size() / store_.pageSize_ * 8;
    return true;
  };
  Scan(prefix, collect, from);
  Want(bytes);
  for (const std::string& key : keys) EraseOne(key);
  return keys.size();
}

size_t Txn::EraseChosen(std::string_view prefix,
                        const std::function<bool(std::string_view key)>& doomed) {
  MDB_cursor* cursor = nullptr;
  Check(mdb_cursor_open(txn_, table_, &cursor));
  const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> closer(cursor, mdb_cursor_close);
  MDB_val key = Value(prefix.substr(0, kLongKey)), value;
  size_t erased = 0;
  bool found = Found(mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE));
  while (found) {
    const std::string_view stored = View(key);
    if (!stored.starts_with(prefix)) break;
    Require(!IsLong(stored), EINVAL);
    if (!doomed(stored)) {
      found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
      continue;
    }
    WantToErase();
    Wrote(stored);
    // The cursor is left on the key after the one it erased, if there is one.
    Check(mdb_cursor_del(cursor, 0));
    ++erased;
    found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
  }
  return erased;
}

bool Txn::Follows(std::string_view prefix, std::string_view key) const {
  // The keys under a prefix lie together: with no key between the last put's last kept key and
  // the key after it, one that is not under this prefix, a new key between those two is the first
  // under its prefix (and the prefix itself is not held, for it would lie between them too). Puts
  // of many rows in key order find it so for every row but the first.
  return passed_.valid && !BeginsWith(passed_.last, prefix) &&
         std::string_view(passed_.last) < key &&
         (passed_.atEnd || key < std::string_view(passed_.next));
}

std::optional<size_t> Txn::PutKeepingFirstUnlessHeld(std::string_view prefix, std::string_view key,
                                                     std::string_view head, std::string_view tail,
                                                     size_t keep) {
  Require(keep > 0 && key.starts_with(prefix) && !IsLong(key), EINVAL);
  const bool follows = Follows(prefix, key);
  if (!follows) {
    // Sought from the leaf where the cursor stands, where that holds it.
    MDB_val k = Value(prefix), value;
    if (Found(mdb_cursor_get(PutCursor(), &k, &value, MDB_SET))) return std::nullopt;
  }
  return PutKeeping(prefix, key, head, tail, keep, follows);
}

size_t Txn::PutKeepingFirst(std::string_view prefix, std::string_view key, std::string_view head,
                            std::string_view tail, size_t keep) {
  Require(keep > 0 && key.starts_with(prefix) && !IsLong(key), EINVAL);
  // The look back for a key before it is not needed where it follows the last put.
  return PutKeeping(prefix, key, head, tail, keep, Follows(prefix, key));
}

size_t Txn::PutKeeping(std::string_view prefix, std::string_view key, std::string_view head,
                       std::string_view tail, size_t keep, bool follows) {
  MDB_cursor* const cursor = PutCursor();
  MDB_val k = Value(key), value = {head.size() + tail.size(), nullptr};
  Want(2 * (key.size() + value.mv_size) + store_.pageSize_);
  Check(mdb_cursor_put(cursor, &k, &value, MDB_RESERVE));
  Wrote(key);
  auto* out = static_cast<char*>(value.mv_data);
  if (!head.empty()) std::memcpy(out, head.data(), head.size());
  if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
  // The cursor stands on the new key. With a key before it under the prefix, the ones to keep are
  // counted from the first, by a look of their own.
  MDB_val at, bytes;
  bool found = true;
  if (!follows) {
    found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_PREV));
    if (found && BeginsWith(View(at), prefix)) {
      size_t seen = 0;
      return EraseChosen(prefix, [&](std::string_view) { return ++seen > keep; });
    }
    if (found) {
      found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
    } else {
      // Before the store's first key: the cursor is sought again.
      at = Value(key);
      found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_SET_KEY));
    }
    Require(found && at.mv_size == key.size() && BeginsWith(View(at), key), EIO);
  }
  size_t seen = 1, erased = 0;
  passed_.last.assign(key);
  found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
  while (found) {
    const std::string_view stored = View(at);
    if (!BeginsWith(stored, prefix)) break;
    Require(!IsLong(stored), EINVAL);
    if (++seen > keep) {
      WantToErase();
      Wrote(stored);
      // As in EraseChosen, the cursor is left on the key after the one it erased.
      Check(mdb_cursor_del(cursor, 0));
      ++erased;
    } else {
      passed_.last.assign(stored);
    }
    found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
  }
  // Where it stopped, for the next put of this kind, unless another change comes first.
  passed_.atEnd = !found;
  if (found) passed_.next.assign(View(at));
  passed_.valid = true;
  return erased;
}

Txn::Placed Txn::PutInPlace(std::string_view key, std::string_view head, std::string_view tail,
                            Borrowed<bool(std::string_view stored)> keepStored) {
  Require(!IsLong(key), EINVAL);
  // Taken after the look at where it was left, which taking it ends.
  const bool step = placedValid_;
  MDB_cursor* const cursor = PutCursor();
  MDB_val k = Value(key), stored;
  bool replace = false;
  // The first key at or after `key`: a step on from the last one placed, where that lies before
  // it and the step does not fall short of it; else sought from the cursor's leaf. A put of many
  // rows in key order that rewrites them mostly steps onto the key itself, which no key placed at
  // or after it could step onto; so only a step onto another key looks at the one placed.
  bool found = false, sought = true, exact = false;
  if (step) {
    found = Found(mdb_cursor_get(cursor, &k, &stored, MDB_NEXT));
    exact = found && View(k) == key;
    sought = !exact && (!(PlacedKey() < key) || (found && View(k) < key));
  }
  if (sought) {
    k = Value(key);
    found = Found(mdb_cursor_get(cursor, &k, &stored, MDB_SET_RANGE));
  }
  if (found) {
    const std::string_view at = View(k);
    if (exact || BeginsWith(at, key)) {
      if (at.size() != key.size()) return Placed::kLonger;
      if (keepStored(View(stored))) {
        Place(key);
        return Placed::kKept;
      }
      // Written over the held one at the cursor: the store copies it in place where the sizes
      // agree, and re-adds the node where they differ.
      replace = true;
    }
  }
  k = Value(key);
  const size_t size = head.size() + tail.size();
  Want(2 * (key.size() + size) + store_.pageSize_);
  // The store writes at the cursor without a look for the key only when MDB_CURRENT comes
  // alone: with MDB_RESERVE beside it, it seeks the key again from the cursor's page. So a short
  // value that replaces the held one is joined here on the stack and copied over it by the store;
  // a longer one, whose second copy would cost more than the seek, and a new key are given room
  // by the store and written in place.
  std::array<char, 512> joined;
  MDB_val value = {size, nullptr};
  if (replace && size <= joined.size()) {
    if (!head.empty()) std::memcpy(joined.data(), head.data(), head.size());
    if (!tail.empty()) std::memcpy(joined.data() + head.size(), tail.data(), tail.size());
    value.mv_data = joined.data();
    Check(mdb_cursor_put(cursor, &k, &value, MDB_CURRENT));
  } else {
    Check(mdb_cursor_put(cursor, &k, &value, replace ? MDB_RESERVE | MDB_CURRENT : MDB_RESERVE));
    auto* out = static_cast<char*>(value.mv_data);
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
  }
  // Looked at here first: a row's column, what a put in place mostly writes, is no kept record.
  if (KeptDecoded(key)) Wrote(key);
  // The cursor stands on the key it put.
  Place(key);
  return replace ? Placed::kReplaced : Placed::kPut;
}

void Txn::Place(std::string_view key) {
  // PutInPlace takes no long key.
  std::memcpy(placed_.data(), key.data(), key.size());
  placedSize_ = key.size();
  placedValid_ = true;
}

}  // namespace vekt::fs::minicluster

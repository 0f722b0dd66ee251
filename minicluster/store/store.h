// The ordered key-value store that all processes of a mini cluster share. A committed transaction
// survives the death of any of them, though not of the machine.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "minicluster/store/block_files.h"
#include "minicluster/store/refusal.h"

struct MDB_cursor;
struct MDB_env;
struct MDB_txn;

namespace vekt::fs::minicluster {

// Thread-safe; at most one for a directory in a process.
class Store {
 public:
  static constexpr uint64_t kCapacity = uint64_t{32} << 30;

  explicit Store(const std::string& directory);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Forgets the readers of dead processes, which would keep freed space from being used again.
  void ReapReaders();
  void SyncToDisk();

  const BlockFiles& blocks() const { return blocks_; }

  // A count that every committed update raises, in any process. Read it before a transaction
  // begins, and WaitForChange learns of every update that the transaction did not see.
  uint32_t Changes() const { return changes_->count.load(); }
  // Returns true once the count has moved past `seen`, false when `deadline` comes first. A
  // waiter that gives its process's waiter bit (TakeWaiterBit) is not woken by the updates of a
  // thread that serves what it waits for itself (ServesItsOwnChanges); it still sees the count
  // they raised once it wakes for another reason.
  bool WaitForChange(uint32_t seen, std::chrono::steady_clock::time_point deadline,
                     uint32_t waiterBit = 0) const;
  // One of the 32 bits that a process may keep for a waiter of its own (one thread, that waits
  // with it alone), among all the processes of the store; 0 once every bit is taken (the waiter is
  // then woken by every update, as any other). A bit is never given back: a node that dies takes
  // its bit along.
  uint32_t TakeWaiterBit();
  // From now on the updates that the calling thread commits to this store wake no waiter that
  // waits with `waiterBit`, as the thread serves itself whatever that waiter would look at after
  // each of them. Every other waiter, in any process, is woken as before.
  void ServesItsOwnChanges(uint32_t waiterBit) const;

 private:
  friend class Txn;

  // Shared by every process of the cluster through a file beside the store: waiters sleep on
  // `count` (a futex) and an update wakes them only when `waiters` says there are some. A waiter
  // without a bit of its own waits on all of them, so that every wake reaches it, and is counted
  // in the low half of `waiters`; one with a bit (one thread a bit) sets it in the high half, so
  // that an update which would wake none but its own thread's skipped waiter need not ask.
  struct ChangeCount {
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> waiterBits;  // Those taken (TakeWaiterBit).
    std::atomic<uint64_t> waiters;
  };

  void Changed();
  // Whether the file of the map has `bytes` allocated past its pages in use, after allocating
  // them if need be; returns the bytes allocated past those pages.
  uint64_t MakeRoom(uint64_t bytes);
  // The bytes of the pages in use, as the last update committed them.
  uint64_t InUse() const;
  // The number of the store's last committed version.
  uint64_t LastCommitted() const;

  // Records that nearly every call reads and few change (Txn::KeptDecoded), kept decoded as the
  // committed store of one generation holds them. The generation is a record of the store that
  // every update which changes a kept record raises, in the same commit (Txn::Commit), so a
  // transaction reads it from its own view: a reader's transaction id is no label of that view,
  // for LMDB may hand a reader the roots of a later commit than its id names. A transaction that
  // reads another generation passes the cache by, and one that reads a later generation drops it
  // all first, for another process may have changed any of the records. A write leaves the cache
  // at commit, its own records dropped or replaced by what it saved, as the next generation's.
  struct KeptRecord {
    const void* type;  // TypeOf<Record>()
    std::shared_ptr<const void> record;
  };
  static constexpr size_t kMostKept = 4096;

  std::shared_ptr<const void> FindKept(uint64_t generation, std::string_view key,
                                       const void* type) const;
  void Keep(uint64_t generation, std::string key, KeptRecord kept) const;
  // After the commit of an update that began from `generation` and wrote `written`, and so
  // raised it by one.
  void Committed(uint64_t generation, const std::vector<std::string>& written,
                 std::vector<std::pair<std::string, KeptRecord>>& saved) const;

  // This store's number among those the process has opened, for the records that each thread
  // remembers having found (FindKept).
  const uint64_t number_;
  mutable std::mutex keptMutex_;
  mutable uint64_t keptGeneration_ = 0;  // Guarded by keptMutex_, as is kept_.
  // Looked up by a view of the key, without a string made for it.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  mutable std::unordered_map<std::string, KeptRecord, KeyHash, std::equal_to<>> kept_;

  MDB_env* env_ = nullptr;
  int mapFd_ = -1;
  // A descriptor of the lock file, held as long as the environment is open (see the constructor).
  int lockFd_ = -1;
  uint32_t pageSize_ = 0;
  // This process's lower bound on the bytes of the map's file that are allocated.
  std::atomic<uint64_t> allocated_ = 0;
  unsigned table_ = 0;
  BlockFiles blocks_;
  ChangeCount* changes_ = nullptr;
};

enum class Access { kRead, kUpdate };

// A caller's callable borrowed for one call, without a std::function made of it for each: valid
// while that callable lives, as an argument's is for the call it is passed to.
template <typename Signature>
class Borrowed;
template <typename Result, typename... Args>
class Borrowed<Result(Args...)> {
 public:
  template <typename Callable>
  requires(!std::is_same_v<std::remove_cvref_t<Callable>, Borrowed> &&
           std::is_invocable_r_v<Result, const Callable&, Args...>)
      Borrowed(const Callable& callable)  // NOLINT: made from a lambda where it is passed.
      : callable_(&callable), call_([](const void* held, Args... args) -> Result {
          return (*static_cast<const Callable*>(held))(std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  const void* callable_;
  Result (*call_)(const void*, Args...);
};

// A consistent view, for one thread. Updates exclude each other across the cluster and are undone
// unless committed. A returned view of a value is valid until the next change. Keys are bytes of
// any length but 0, and sort as unsigned bytes, the shorter of two first.
class Txn {
 public:
  // Returns whether to go on. Must not change the store.
  using Visitor = std::function<bool(std::string_view key, std::string_view value)>;

  Txn(Store& store, Access access);
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();

  void Commit();
  // Runs `action` once this transaction has committed, and never if it does not: for what lies
  // outside the store and must not go before the records that lead to it.
  void AfterCommit(std::function<void()> action) { afterCommit_.push_back(std::move(action)); }

  const BlockFiles& blocks() const { return store_.blocks_; }
  Store& store() const { return store_; }
  // LMDB's number of the committed store that this transaction reads, or for an update began
  // from. An update's is exact. A reader's is nearly always, but may rarely be short of its view
  // by an even number of commits (see the constructor): what must match the view itself is
  // labelled otherwise (Store::KeptRecord).
  uint64_t version() const { return version_; }
  // The generation of the kept records in this transaction's view (Store::KeptRecord), read from
  // the store the first time it is wanted: the label of the tablets, tables and inodes it reads,
  // which its version is not.
  uint64_t KeptGeneration() const;

  std::optional<std::string_view> Get(std::string_view key) const;
  // The value is `head` followed by `tail`.
  void Put(std::string_view key, std::string_view head, std::string_view tail = {});
  // Puts a key that the store does not hold, in one look through it, and returns true; false, and
  // nothing changed, where the key is there.
  bool PutNew(std::string_view key, std::string_view value);
  // Makes room for a value of `size` bytes and returns where to write it, before the next change.
  char* Reserve(std::string_view key, size_t size);
  bool Erase(std::string_view key);

  // Visits the keys that start with `prefix`, in order, beginning at `from` if that is given.
  void Scan(std::string_view prefix, const Visitor& visit, std::string_view from = {}) const;
  // The same, but beginning at the last key under `prefix` that is at most `from`, where there is
  // one: for records that each stand for a range of keys, to find the one that holds `from`. The
  // keys under the prefix are at most kLongestShortKey bytes (EINVAL for one that is longer).
  void ScanFromFloor(std::string_view prefix, const Visitor& visit, std::string_view from) const;
  // Erases those keys and returns their number.
  size_t EraseAll(std::string_view prefix, std::string_view from = {});
  // Erases the keys that start with `prefix` and that `doomed` chooses, visited in order, each with
  // the look that found it; returns their number. Every such key is at most kLongestShortKey bytes
  // (EINVAL for one that is longer), as a prefix of a known length makes sure.
  static constexpr size_t kLongestShortKey = 480;
  size_t EraseChosen(std::string_view prefix,
                     const std::function<bool(std::string_view key)>& doomed);
  // Puts `key`, which starts with `prefix`, as Put does, and erases the keys under `prefix` past
  // its `keep` first ones in order (`keep` above 0); returns their number. Where the new key is
  // the first under the prefix, the look that placed it goes on to the later ones, which it
  // erases where it finds them. The keys are as short as EraseChosen's, and so is `key`. The
  // update's puts of this kind share one cursor, which looks first in the leaf where the last one
  // left it: a put of many rows in key order then seldom steps down from the root.
  size_t PutKeepingFirst(std::string_view prefix, std::string_view key, std::string_view head,
                         std::string_view tail, size_t keep);
  // The same where the store does not hold `prefix` itself; where it does, nothing changes and
  // the answer is none. The look for it is made with the same cursor, and not at all where the last
  // put of this kind already shows that no key lies there.
  std::optional<size_t> PutKeepingFirstUnlessHeld(std::string_view prefix, std::string_view key,
                                                  std::string_view head, std::string_view tail,
                                                  size_t keep);
  // Puts `key` as Put does where the store does not hold it, and where it does, writes the new
  // value in the old one's place unless `keepStored` chooses to keep that. Where keys that begin
  // with `key` follow it, which the caller must first put in order, nothing changes. The key is as
  // short as EraseChosen's. Shares PutKeepingFirst's cursor, so that the look for a key put after
  // the last one seldom steps down from the root; one after the last put of this kind, with no
  // change between, is looked for one step on from it.
  enum class Placed { kPut, kReplaced, kKept, kLonger };
  Placed PutInPlace(std::string_view key, std::string_view head, std::string_view tail,
                    Borrowed<bool(std::string_view stored)> keepStored);

  template <typename Record>
  std::optional<Record> Find(std::string_view key) const {
    if (KeptDecoded(key)) {
      const auto kept = Shared<Record>(key);
      return kept ? std::optional(*kept) : std::nullopt;
    }
    const auto value = Get(key);
    return value ? std::optional(Parse<Record>(*value)) : std::nullopt;
  }

  template <typename Record>
  Record Load(std::string_view key, int statusIfMissing) const {
    if (KeptDecoded(key)) {
      const auto kept = Shared<Record>(key);
      Require(kept != nullptr, statusIfMissing);
      return *kept;
    }
    const auto value = Get(key);
    Require(value.has_value(), statusIfMissing);
    return Parse<Record>(*value);
  }

  // The record decoded, null if there is none; shared with the store's cache when it keeps records
  // of that key, and valid after the transaction ends.
  template <typename Record>
  std::shared_ptr<const Record> Shared(std::string_view key) const {
    if (!KeptDecoded(key) || WroteKept(key)) {
      const auto value = Get(key);
      return value ? std::make_shared<const Record>(Parse<Record>(*value)) : nullptr;
    }
    const uint64_t generation = KeptGeneration();
    if (auto kept = store_.FindKept(generation, key, TypeOf<Record>())) {
      return std::static_pointer_cast<const Record>(std::move(kept));
    }
    const auto value = Get(key);
    if (!value) return nullptr;
    auto record = std::make_shared<const Record>(Parse<Record>(*value));
    store_.Keep(generation, std::string(key), {TypeOf<Record>(), record});
    return record;
  }

  template <typename Record>
  std::vector<Record> LoadAll(std::string_view prefix) const {
    std::vector<Record> records;
    Scan(prefix, [&](std::string_view, std::string_view value) {
      records.push_back(Parse<Record>(value));
      return true;
    });
    return records;
  }

  // Written straight into the store, without a copy of its own.
  template <typename Record>
  void Save(std::string_view key, const Record& record) {
    const size_t size = record.ByteSizeLong();
    record.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(Reserve(key, size)));
  }
  // The same, and the cache of decoded records takes this one once the transaction commits: for a
  // record that the next call reads again. Nothing may change the record after.
  template <typename Record>
  void SaveAndKeep(std::string_view key, Record record) {
    SaveAndKeep(std::string(key), std::make_shared<const Record>(std::move(record)));
  }
  template <typename Record>
  void SaveAndKeep(std::string key, std::shared_ptr<const Record> record) {
    Save(key, *record);
    if (KeptDecoded(key)) {
      saved_.emplace_back(std::move(key), Store::KeptRecord{TypeOf<Record>(), std::move(record)});
    }
  }

  template <typename Record>
  static Record Parse(std::string_view value) {
    Record record;
    Require(record.ParseFromArray(value.data(), static_cast<int>(value.size())), EIO);
    return record;
  }

 private:
  friend class Store;

  // Whether the store keeps the records of `key` decoded (Store::KeptRecord).
  static bool KeptDecoded(std::string_view key);
  bool WroteKept(std::string_view key) const;
  void Wrote(std::string_view key);
  template <typename Record>
  static const void* TypeOf() {
    static constexpr char kType = 0;
    return &kType;
  }
  // Counts a change of `bytes` against the room, and finds more if it is short.
  void Want(uint64_t bytes);
  // Want for one erase: a page, for the copy of the page that it changes, until the update's erases
  // have asked for as many pages as were in use when it began. An update copies a page once at
  // most, so that its erases, however many, never take more; a page that its puts added is theirs.
  void WantToErase();
  bool EraseOne(std::string_view key);
  // Keys longer than the map takes (store.cc says how they are kept).
  std::optional<std::string_view> GetLong(std::string_view key) const;
  char* ReserveLong(std::string_view key, size_t size);
  bool EraseLong(std::string_view key);
  std::optional<std::string_view> GetStored(std::string_view stored) const;

  // Closed before the transaction ends, which would free it.
  void CloseCursor();
  // The cursor of PutKeepingFirst and PutInPlace, opened on first use. Every use of it comes
  // through here, which ends PutInPlace's step from where it left it: whatever else moves it
  // cannot leave that step stale.
  MDB_cursor* PutCursor();
  // Whether PutKeepingFirst's last put shows that `key`, under `prefix`, would be the first key
  // under it: nothing lies between the last key that put kept and the key after it.
  bool Follows(std::string_view prefix, std::string_view key) const;
  // PutKeepingFirst's put, told whether it follows the last one.
  size_t PutKeeping(std::string_view prefix, std::string_view key, std::string_view head,
                    std::string_view tail, size_t keep, bool follows);

  Store& store_;
  MDB_txn* txn_ = nullptr;
  // PutKeepingFirst's, open from its first call until the transaction ends. The store moves it
  // as the update's other changes move the keys beneath it.
  MDB_cursor* putCursor_ = nullptr;
  // Where its last put stopped: no key lies between `last`, the last key it kept under its prefix,
  // and `next`, the key after them (none `atEnd`). Valid until another change.
  struct Passed {
    bool valid = false;
    bool atEnd = false;
    std::string last;
    std::string next;
  };
  Passed passed_;
  // The key on which PutInPlace left the cursor, with no change (Want) or other taking of it
  // (PutCursor) since: the next key after it is one step on.
  bool placedValid_ = false;
  size_t placedSize_ = 0;
  std::array<char, kLongestShortKey> placed_;
  std::string_view PlacedKey() const { return {placed_.data(), placedSize_}; }
  void Place(std::string_view key);
  unsigned table_;
  bool update_;
  uint64_t version_ = 0;  // Of the committed store that this transaction began from.
  mutable std::optional<uint64_t> generation_;  // KeptGeneration's, once read.
  // The keys of kept records that it changed, and the records saved to be kept. An update takes
  // the storage of its thread's last update's lists (Spare), and gives it back emptied.
  struct Lists {
    std::vector<std::string> written;
    std::vector<std::pair<std::string, Store::KeptRecord>> saved;
  };
  static Lists& Spare();
  std::vector<std::string> written_;
  std::vector<std::pair<std::string, Store::KeptRecord>> saved_;
  // What the changes of an update may take of the file beyond the pages in use when it began,
  // counted high, and the room found for them.
  uint64_t wanted_ = 0;
  uint64_t room_ = 0;
  uint64_t eraseRoom_ = 0;  // What erases may still ask for (WantToErase).
  std::vector<std::function<void()>> afterCommit_;
  // The long keys that scans visited, whole, until the next change: views of them are handed
  // out as of keys that lie in the map.
  mutable std::forward_list<std::string> longKeys_;
};

}  // namespace vekt::fs::minicluster

// The ordered key-value store that all processes of a mini cluster share. A committed transaction
// survives the death of any of them, though not of the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/store/block_files.h"
#include "minicluster/store/refusal.h"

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
  // Returns true once the count has moved past `seen`, false when `deadline` comes first.
  bool WaitForChange(uint32_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class Txn;

  // Shared by every process of the cluster through a file beside the store: waiters sleep on
  // `count` (a futex) and an update wakes them only when `waiters` says there are some.
  struct ChangeCount {
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> waiters;
  };

  void Changed();

  MDB_env* env_ = nullptr;
  unsigned table_ = 0;
  BlockFiles blocks_;
  ChangeCount* changes_ = nullptr;
};

enum class Access { kRead, kUpdate };

// A consistent view, for one thread. Updates exclude each other across the cluster and are undone
// unless committed. A returned view of a value is valid until the next change.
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

  std::optional<std::string_view> Get(std::string_view key) const;
  // The value is `head` followed by `tail`.
  void Put(std::string_view key, std::string_view head, std::string_view tail = {});
  // Makes room for a value of `size` bytes and returns where to write it, before the next change.
  char* Reserve(std::string_view key, size_t size);
  bool Erase(std::string_view key);

  // Visits the keys that start with `prefix`, in order, beginning at `from` if that is given.
  void Scan(std::string_view prefix, const Visitor& visit, std::string_view from = {}) const;
  // Erases those keys and returns their number.
  size_t EraseAll(std::string_view prefix, std::string_view from = {});

  template <typename Record>
  std::optional<Record> Find(std::string_view key) const {
    const auto value = Get(key);
    return value ? std::optional(Parse<Record>(*value)) : std::nullopt;
  }

  template <typename Record>
  Record Load(std::string_view key, int statusIfMissing) const {
    const auto value = Get(key);
    Require(value.has_value(), statusIfMissing);
    return Parse<Record>(*value);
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

  template <typename Record>
  static Record Parse(std::string_view value) {
    Record record;
    Require(record.ParseFromArray(value.data(), static_cast<int>(value.size())), EIO);
    return record;
  }

 private:
  friend class Store;

  Store& store_;
  MDB_txn* txn_ = nullptr;
  unsigned table_;
  bool update_;
  std::vector<std::function<void()>> afterCommit_;
};

}  // namespace vekt::fs::minicluster

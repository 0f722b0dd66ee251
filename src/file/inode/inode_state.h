// The per-file state that other areas hang on an Inode.
//
// Each kind is made on first use and destroyed when the inode is recycled. Its destructor, and
// every hook but the flushes, runs under the inode table's mutex and must not call into the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vekt::fs {

// Buffered writes. Whatever is buffered or in flight keeps the inode held.
class BufferedWrites {
 public:
  virtual ~BufferedWrites() = default;

  // Flushes up to `flushPos`, or everything if that is 0. Runs with no lock held.
  [[nodiscard]] virtual int FlushBuffers(uint64_t flushPos, bool wait) = 0;
  // Takes no lock. While it is true a server's smaller size is ignored, so a writer makes it true
  // before it calls Inode::set_filesize, and keeps it so until the server has the data.
  virtual bool HasPendingBuffers() const = 0;
};

// Tablets, schema and put buffers of a table.
class InodeTableState {
 public:
  virtual ~InodeTableState() = default;

  // Sends the buffered puts and waits for them. Reports an earlier failure too. No lock is held.
  [[nodiscard]] virtual int FlushPutBuffers() = 0;

  // Drops everything cached, and gives its bytes back to the table's budget.
  virtual void ResetTable() = 0;
  // Whether anything is charged to that budget; and dropping just that.
  virtual bool hasTableInfoCached() const = 0;
  virtual void ClearTableInfo() = 0;
};

// Access tokens and read-ahead window of offloaded data. Destroyed as soon as the inode is
// discarded.
class InodeTierState {
 public:
  virtual ~InodeTierState() = default;
};

// Holds one optional state object. Any holder of the inode may use it, on any thread.
template <typename Interface>
class InodeSlot {
 public:
  InodeSlot() = default;
  ~InodeSlot() { Reset(); }

  // Null until created. `State` is the one class that the owning area derives from Interface.
  template <typename State = Interface>
  State* get() const {
    return static_cast<State*>(state_.load(std::memory_order_acquire));
  }

  // Racing callers may each construct one; all get the same one back.
  template <typename State, typename... Args>
  State& GetOrCreate(Args&&... args) {
    if (State* state = get<State>()) return *state;
    auto fresh = std::make_unique<State>(std::forward<Args>(args)...);
    Interface* winner = nullptr;
    if (state_.compare_exchange_strong(winner, fresh.get())) return *fresh.release();
    return *static_cast<State*>(winner);
  }

 private:
  friend class Inode;
  friend class InodeTab;

  void Reset() {
    if (get() != nullptr) delete state_.exchange(nullptr);
  }

  std::atomic<Interface*> state_ = nullptr;
};

}  // namespace vekt::fs

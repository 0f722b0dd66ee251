// A value that many threads read and few replace, read without a lock: readers see the value as
// it was published, whole, old or new but never a mix, and a Replace that has returned is seen by
// every read that begins after it. A value, once published, is never changed; a writer builds the
// next one and replaces it. A replaced value lives on while a reader may hold it (read_epochs.h)
// and is freed by a later Replace or Reclaim once none can, so however often it is replaced, what
// stays is the current value and those replaced while some read was under way.
//
//   Published<Cache> cache_{std::make_unique<Cache>()};
//   { const auto cache = cache_.Read(); return cache->byName.find(name) ...; }   // any thread
//   cache_.Replace(std::move(next));                                              // any thread
//
// Any thread may read, replace and reclaim. A Reader is for one lookup or copy on one thread; what
// is taken away from it must be a copy, or a shared_ptr the value holds. The owner destroys the
// Published when no Reader of it remains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/read_epochs.h"

namespace vekt::fs {

template <typename T>
class Published {
 public:
  // Never null.
  explicit Published(std::unique_ptr<const T> first) : current_(first.release()) {}
  ~Published() {
    delete current_.load(std::memory_order_relaxed);
    for (const Retired& retired : retired_) delete retired.value;
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current value, for as long as the Reader lives.
  class Reader {
   public:
    explicit Reader(const Published& from)
        : value_(from.current_.load(std::memory_order_seq_cst)) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    ReadEpochs::Section section_;  // Entered before value_ is loaded.
    const T* value_;
  };

  Reader Read() const { return Reader(*this); }

  // Publishes `next` (not null) and frees what no reader can still hold.
  void Replace(std::unique_ptr<const T> next) {
    const T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    const uint64_t tag = ReadEpochs::Retire();
    const std::lock_guard lock(mutex_);
    retired_.push_back({old, tag});
    FreeUnread();
  }

  // Frees the replaced values that no reader can still hold.
  void Reclaim() {
    const std::lock_guard lock(mutex_);
    FreeUnread();
  }

  // The values alive: the current one and those replaced but not yet freed.
  size_t Alive() const {
    const std::lock_guard lock(mutex_);
    return 1 + retired_.size();
  }

 private:
  struct Retired {
    const T* value;
    uint64_t tag;
  };

  void FreeUnread() {
    const uint64_t oldest = ReadEpochs::OldestReading();
    std::erase_if(retired_, [oldest](const Retired& retired) {
      if (retired.tag >= oldest) return false;
      delete retired.value;
      return true;
    });
  }

  std::atomic<const T*> current_;
  mutable std::mutex mutex_;      // Guards retired_.
  std::vector<Retired> retired_;  // In the order replaced.
};

}  // namespace vekt::fs

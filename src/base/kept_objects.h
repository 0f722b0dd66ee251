// Objects kept whole from one use to the next, for a hot path whose object one thread takes and
// another gives back, as a get's messages, filled on the caller's thread and the RPC thread and
// done with on a completion worker. A message that is cleared keeps its rows, strings and
// sub-messages, so the next use fills them again rather than allocating them, and nothing is
// freed on a thread other than the one that made it.
//
// Each thread keeps up to 2 * kBatch at hand; past that it hands kBatch on to one shared list,
// and a thread whose own run dry takes kBatch from it: one lock per kBatch uses, however the
// takers and the givers are spread over threads. The shared list keeps at most kMostShared; an
// object given beyond that is destroyed. What a thread held when it ends goes to the shared list.
// Any thread may take and give.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/fork_safe_mutex.h"
#include "base/thread_kept.h"

namespace vekt::fs {

// `T` is default-constructible; `reset(T&)` readies a given-back object for its next use.
template <typename T>
class KeptObjects {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMostShared = 64 * kBatch;

  // Never null: a kept object, readied when it was given back, or a new one.
  static T* Take() {
    if (Local* local = ThreadKept<Local, KeptObjects>::Live()) [[likely]] {
      if (local->objects.empty()) TakeBatch(local->objects);
      if (!local->objects.empty()) {
        T* const object = local->objects.back();
        local->objects.pop_back();
        return object;
      }
    } else if (T* const object = TakeOne()) {
      return object;
    }
    return new T();
  }

  // An object from Take, readied by `reset` on this thread; null does nothing.
  template <typename Reset>
  static void Give(T* object, Reset reset) {
    if (object == nullptr) return;
    reset(*object);
    Local* const local = ThreadKept<Local, KeptObjects>::Live();
    if (local == nullptr) [[unlikely]] {
      GiveOne(object);
      return;
    }
    local->objects.push_back(object);
    if (local->objects.size() > 2 * kBatch) GiveBatch(local->objects);
  }

  // The shared list's lock, which a thread takes to hand objects on or to take a batch.
  static std::unique_lock<ForkSafeMutex> LockSharedForTest() {
    return std::unique_lock(shared_.mutex);
  }

 private:
  struct Local {
    Local() { objects.reserve(2 * kBatch + 1); }
    ~Local() {
      while (!objects.empty()) GiveBatch(objects);
    }
    std::vector<T*> objects;
  };

  // Made at compile time and never destroyed, so that no thread is inside its first use when a
  // fork comes, nor is it destroyed under a thread that still gives.
  struct Shared {
    // A forked child gets it back unlocked: the list holds only whole objects, and its room, kept
    // for kMostShared, never moves.
    ForkSafeMutex mutex;
    std::vector<T*>* objects = nullptr;  // Guarded by mutex; made at its first use.

    std::vector<T*>& ObjectsLocked() {
      if (objects == nullptr) [[unlikely]] {
        objects = new std::vector<T*>();
        objects->reserve(kMostShared);
      }
      return *objects;
    }
  };
  static inline constinit Shared shared_;

  // Moves up to kBatch objects from the shared list onto `into`, which is empty.
  static void TakeBatch(std::vector<T*>& into) {
    const std::lock_guard lock(shared_.mutex);
    std::vector<T*>& objects = shared_.ObjectsLocked();
    const size_t count = objects.size() < kBatch ? objects.size() : kBatch;
    into.insert(into.end(), objects.end() - static_cast<ptrdiff_t>(count), objects.end());
    objects.resize(objects.size() - count);
  }

  // Moves the last kBatch of `from` (or all, if fewer) to the shared list.
  static void GiveBatch(std::vector<T*>& from) {
    const size_t count = from.size() < kBatch ? from.size() : kBatch;
    const auto first = from.end() - static_cast<ptrdiff_t>(count);
    {
      const std::lock_guard lock(shared_.mutex);
      std::vector<T*>& objects = shared_.ObjectsLocked();
      for (auto at = first; at != from.end() && objects.size() < kMostShared; ++at) {
        objects.push_back(*at);
        *at = nullptr;
      }
    }
    for (auto at = first; at != from.end(); ++at) delete *at;
    from.erase(first, from.end());
  }

  static T* TakeOne() {
    const std::lock_guard lock(shared_.mutex);
    std::vector<T*>& objects = shared_.ObjectsLocked();
    if (objects.empty()) return nullptr;
    T* const object = objects.back();
    objects.pop_back();
    return object;
  }

  static void GiveOne(T* object) {
    {
      const std::lock_guard lock(shared_.mutex);
      std::vector<T*>& objects = shared_.ObjectsLocked();
      if (objects.size() < kMostShared) {
        objects.push_back(object);
        return;
      }
    }
    delete object;
  }
};

}  // namespace vekt::fs

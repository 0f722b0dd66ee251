// Keeps objects whose lists and messages are worth using again.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vekt::fs {

// An object comes back as it was given. Thread-safe.
template <typename T>
class Recycler {
 public:
  static constexpr size_t kMaxKept = 512;  // The write buffers of one busy file.

  // The arguments are for the constructor, should there be nothing to reuse.
  template <typename... Args>
  std::unique_ptr<T> Take(Args&... args) {
    if (const std::lock_guard lock(mutex_); !kept_.empty()) {
      std::unique_ptr<T> object = std::move(kept_.back());
      kept_.pop_back();
      return object;
    }
    return std::make_unique<T>(args...);
  }

  // Throws nothing, as it ends the object's use on paths that are failing already: one that there
  // is no room or no memory to keep is destroyed, outside the lock.
  void Give(std::unique_ptr<T> object) noexcept {
    const std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept) return;
    try {
      kept_.push_back(std::move(object));
    } catch (const std::bad_alloc&) {
      // The list is as it was, and `object` still holds the object.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> kept_;  // Guarded by mutex_.
};

}  // namespace vekt::fs

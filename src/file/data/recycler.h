// Keeps objects whose lists and messages are worth using again.
#pragma once

#include <memory>
#include <mutex>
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

  void Give(std::unique_ptr<T> object) {
    const std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(object));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> kept_;  // Guarded by mutex_.
};

}  // namespace vekt::fs

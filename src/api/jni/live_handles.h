// The native objects that Java holds by handle (scanners, loaders, trackers): a handle is the
// object's address, and only one that was handed out and not yet taken back is answered, so a
// stale, made-up or error value from Java is refused rather than followed. Thread-safe.
#pragma once

#include <jni.h>

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace vekt::fs {

template <typename T>
class LiveHandles {
 public:
  // The handle of `object`, live from now on.
  jlong Add(T* object) {
    const auto handle = static_cast<jlong>(reinterpret_cast<uintptr_t>(object));
    const std::lock_guard lock(mutex_);
    live_.insert(handle);
    return handle;
  }
  // The object of a live handle, or null. It stays live.
  T* Find(jlong handle) const {
    const std::lock_guard lock(mutex_);
    return live_.contains(handle) ? ObjectOf(handle) : nullptr;
  }
  // The object of a live handle, which is live no more, or null.
  T* Take(jlong handle) {
    const std::lock_guard lock(mutex_);
    return live_.erase(handle) != 0 ? ObjectOf(handle) : nullptr;
  }

 private:
  static T* ObjectOf(jlong handle) { return reinterpret_cast<T*>(static_cast<uintptr_t>(handle)); }

  mutable std::mutex mutex_;
  std::unordered_set<jlong> live_;
};

}  // namespace vekt::fs

#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vekt::fs {

// A process-wide object that exit() does not destroy under the threads that still use it:
//
//   static NoDestructor<Registry> registry;
//   return *registry;
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace vekt::fs

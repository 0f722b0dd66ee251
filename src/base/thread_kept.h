#pragma once

#include <pthread.h>

#include <optional>

namespace vekt::fs {

// An object each thread keeps from one use to the next, for state that calls made from exit
// handlers and from thread-local destructors still reach. A plain thread_local is destroyed under
// those calls; this one records its end, and a use after it gets an object that works:
//
//   struct Scratch { std::vector<int> ids; };
//   ThreadKept<Scratch>::Use scratch;   // the thread's, or one of this use's own
//   if (Slot* slot = ThreadKept<Slot>::Live()) ...   // null once the thread's is gone
//   ThreadKept<Record>::Lasting()       // the thread's, or after it one that lasts the thread
//
// Each site names a type of its own (or a tag): two sites of one type share the object.
template <typename T, typename Tag = T>
class ThreadKept {
 public:
  // The calling thread's object, made at its first use; null once it is destroyed, for a caller
  // that then makes and frees what it needs itself.
  static T* Live() {
    if (gone_) [[unlikely]]
      return nullptr;
    return &Holder::Of().object;
  }

  // Never fails: once the thread's object is gone, a late one made at the first use after, which
  // keeps its state from use to use. A thread other than the main one frees it after its
  // thread-local destructors have run; the main thread's lasts until the process ends.
  static T& Lasting() {
    if (gone_) [[unlikely]]
      return Late();
    return Holder::Of().object;
  }

  // One use of the thread's object, or, once that is gone, of one made for this use alone.
  class Use {
   public:
    Use() : object_(Live()) {
      if (object_ == nullptr) [[unlikely]]
        object_ = &own_.emplace();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }

   private:
    std::optional<T> own_;
    T* object_;
  };

 private:
  struct Holder {
    ~Holder() { gone_ = true; }
    static Holder& Of() {
      thread_local Holder holder;
      return holder;
    }
    // Destroyed after the end is marked, so what its destructor calls sees the end too.
    T object{};
  };

  static T& Late() {
    if (late_ == nullptr) [[unlikely]] {
      static pthread_key_t key;
      static const bool haveKey = pthread_key_create(&key, FreeLate) == 0;
      late_ = new T();
      if (haveKey) pthread_setspecific(key, late_);
    }
    return *late_;
  }

  // Key destructors run after the thread's thread-local ones; one that calls again after this
  // gets a new late object, which the next round of key destructors frees.
  static void FreeLate(void* late) {
    late_ = nullptr;
    delete static_cast<T*>(late);
  }

  static inline constinit thread_local bool gone_ = false;
  static inline constinit thread_local T* late_ = nullptr;
};

}  // namespace vekt::fs

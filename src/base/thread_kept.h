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
  // that then makes and frees what it needs itself. It is destroyed with the thread's thread-local
  // objects, or, if first used after those, from a key destructor, in the keys' next round.
  static T* Live() {
    if (T* const object = live_) [[likely]]
      return object;
    return Begin();
  }

  // Never fails: once the thread's object is gone, a late one made at the first use after, which
  // keeps its state from use to use. A thread other than the main one frees it after its
  // thread-local destructors have run; the main thread's lasts until the process ends.
  static T& Lasting() {
    if (T* const object = live_) [[likely]]
      return *object;
    T* const object = Begin();
    return object != nullptr ? *object : Late();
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
  enum class State : unsigned char { kUnmade, kLive, kGone };

  // The thread's object. Its thread-local destructor ends it, but one made after those have run,
  // from a key destructor, is never reached by them: the key's next round ends that one.
  struct Holder {
    ~Holder() {
      if (state_ == State::kGone) return;
      if (const pthread_key_t* key = Key()) pthread_setspecific(*key, nullptr);
      End();
    }

    static Holder& Of() {
      thread_local Holder holder;
      return holder;
    }

    // The end is marked first, so what the object's destructor calls sees it too.
    void End() {
      state_ = State::kGone;
      live_ = nullptr;
      object.~T();
    }

    union {
      T object{};
    };
  };

  // The key that ends what the thread's thread-local destructors did not: its object while that
  // lives, the late one after. Null if the system has no key to spare, or before the library's
  // start-up has made it. Made then rather than at a first use: a fork while another thread was
  // inside that first use would leave the child waiting for good on its guard.
  static const pthread_key_t* Key() { return haveKey_ ? &key_ : nullptr; }

  // The first use makes the thread's object; any after its end gets null. Out of line, so that
  // the steady state pays nothing for it.
  [[gnu::noinline]] static T* Begin() {
    if (state_ == State::kGone) return nullptr;
    Holder& holder = Holder::Of();
    state_ = State::kLive;
    live_ = &holder.object;
    if (const pthread_key_t* key = Key()) pthread_setspecific(*key, &holder);
    return &holder.object;
  }

  static T& Late() {
    if (late_ == nullptr) [[unlikely]] {
      late_ = new T();
      if (const pthread_key_t* key = Key()) pthread_setspecific(*key, late_);
    }
    return *late_;
  }

  // Key destructors run after the thread's thread-local ones, in rounds while values remain; one
  // that uses the site after this gets a new late object, which the next round frees.
  static void EndAtKey(void* value) {
    if (state_ == State::kLive) {
      static_cast<Holder*>(value)->End();
      return;
    }
    late_ = nullptr;
    delete static_cast<T*>(value);
  }

  static inline pthread_key_t key_;
  static inline const bool haveKey_ = pthread_key_create(&key_, EndAtKey) == 0;
  static inline constinit thread_local State state_ = State::kUnmade;
  // The thread's object while it lives, else null: what a use reads, in one look-up of the
  // thread's storage where the holder's own would take its guard's too.
  static inline constinit thread_local T* live_ = nullptr;
  static inline constinit thread_local T* late_ = nullptr;
};

}  // namespace vekt::fs

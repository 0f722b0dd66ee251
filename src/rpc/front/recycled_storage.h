#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "base/no_destructor.h"
#include "base/thread_kept.h"

namespace vekt::fs {

// Storage for objects that one thread makes and another ends, as an asynchronous operation is made
// by its caller and ended by its completion, so that making one per operation takes nothing from
// the heap once the operation runs steadily. Thread-safe.
//
// Each thread that makes objects has a home for their storage, to which the storage returns when
// they end, wherever that is. Only the home's thread takes from it, and it takes all that came
// back at once, so neither side takes a lock or waits for the other. A home grows only while all
// its storage is in use: it holds the most that its thread had in use at once. A thread that ends
// leaves its home, with whatever is still to come back to it, to the next thread that starts
// making objects; only that move takes a lock, and the homes themselves are never destroyed.
template <typename Obj>
class RecycledStorage {
 public:
  RecycledStorage() = delete;

  template <typename... Args>
  static Obj* Make(Args&&... args) {
    Tenancy* tenancy = ThreadKept<Tenancy>::Live();
    if (tenancy == nullptr) [[unlikely]] {
      // Made from a thread-local destructor after the thread left its home: a home taken for this
      // one object, and left again.
      Tenancy once;
      return new (once.Occupy().Take()->bytes) Obj(std::forward<Args>(args)...);
    }
    return new (tenancy->Occupy().Take()->bytes) Obj(std::forward<Args>(args)...);
  }

  // Any thread; `obj` came from Make.
  static void End(Obj* obj) {
    Slot* slot = SlotOf(obj);
    obj->~Obj();
    slot->home->Return(slot);
  }

 private:
  struct Home;

  struct Slot {
    explicit Slot(Home* owner) : home(owner) {}

    Home* const home;
    Slot* next = nullptr;  // While idle.
    alignas(Obj) unsigned char bytes[sizeof(Obj)];
  };

  struct Home {
    Slot* Take() {
      if (kept == nullptr && returned.load(std::memory_order_relaxed) != nullptr) {
        kept = returned.exchange(nullptr, std::memory_order_acquire);
      }
      Slot* slot = kept;
      if (slot == nullptr) return new Slot(this);
      kept = slot->next;
      return slot;
    }

    void Return(Slot* slot) {
      Slot* below = returned.load(std::memory_order_relaxed);
      do {
        slot->next = below;
      } while (!returned.compare_exchange_weak(below, slot, std::memory_order_release,
                                               std::memory_order_relaxed));
    }

    Slot* kept = nullptr;  // Its thread's alone.
    // On a line of its own: the ending side pushes onto it at every End, and would otherwise take
    // `kept` from the making thread's cache each time, and that thread take it back at its next
    // Make.
    alignas(64) std::atomic<Slot*> returned = nullptr;
    alignas(64) Home* nextVacant = nullptr;  // Guarded by the mutex of Vacant.
  };

  // The homes of threads that have ended.
  struct Vacant {
    std::mutex mutex;
    Home* first = nullptr;
  };

  // The calling thread's home, which it leaves when it ends.
  struct Tenancy {
    Tenancy() = default;
    Tenancy(const Tenancy&) = delete;
    Tenancy& operator=(const Tenancy&) = delete;
    ~Tenancy() {
      if (home == nullptr) return;
      Vacant& vacant = Vacancies();
      std::lock_guard lock(vacant.mutex);
      home->nextVacant = vacant.first;
      vacant.first = std::exchange(home, nullptr);
    }

    Home& Occupy() {
      if (home == nullptr) {
        Vacant& vacant = Vacancies();
        std::lock_guard lock(vacant.mutex);
        if (vacant.first == nullptr) {
          home = new Home;
        } else {
          home = vacant.first;
          vacant.first = vacant.first->nextVacant;
        }
      }
      return *home;
    }

    Home* home = nullptr;
  };

  static Slot* SlotOf(Obj* obj) {
    return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(obj) - offsetof(Slot, bytes));
  }

  static Vacant& Vacancies() {
    static NoDestructor<Vacant> vacancies;
    return *vacancies;
  }
};

}  // namespace vekt::fs

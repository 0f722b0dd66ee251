#pragma once

#include <atomic>
#include <cstdint>

#include "dispatch/dispatch_wa.h"

// The three kinds of list that hold a queue's work items, all linked through `next`.
namespace vekt::fs {

// First in, first out; for one thread.
struct WorkList {
  bool empty() const { return head == nullptr; }

  void Append(WorkList chain) {
    if (chain.empty()) return;
    (empty() ? head : tail->next) = chain.head;
    tail = chain.tail;
    tail->next = nullptr;
  }

  GlobalDispatchWA* PopFront() {
    GlobalDispatchWA* item = head;
    head = item->next;
    return item;
  }

  GlobalDispatchWA* head = nullptr;
  GlobalDispatchWA* tail = nullptr;  // Meaningless while the list is empty.
};

// Many producers, one consumer, no lock: a producer that loses its core holds up nobody's thread.
// Items are stacked, and the consumer takes the whole stack and turns it over.
class Inbox {
 public:
  // Returns whether the inbox was empty.
  bool Push(WorkList chain) {
    chain.tail->next = nullptr;
    const WorkList stacked = Reverse(chain.head);
    GlobalDispatchWA* below = top_.load(std::memory_order_relaxed);
    do {
      stacked.tail->next = below;
    } while (!top_.compare_exchange_weak(below, stacked.head, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
    return below == nullptr;
  }

  WorkList TakeAll() { return Reverse(top_.exchange(nullptr, std::memory_order_acq_rel)); }

  bool empty() const { return top_.load(std::memory_order_acquire) == nullptr; }

 private:
  static WorkList Reverse(GlobalDispatchWA* item) {
    WorkList reversed{nullptr, item};
    while (item != nullptr) {
      GlobalDispatchWA* next = item->next;
      item->next = reversed.head;
      reversed.head = item;
      item = next;
    }
    return reversed;
  }

  std::atomic<GlobalDispatchWA*> top_ = nullptr;
};

// Ordered by due time, equal times in the order of insertion; for one thread.
class TimedList {
 public:
  bool empty() const { return items_.empty(); }
  uint64_t firstDue() const { return items_.head->dispatchTime; }

  // Makes the item due `dispatchAfter` milliseconds from `now`.
  void Insert(GlobalDispatchWA* item, uint64_t now);
  // Detaches the items due strictly before `now`.
  WorkList TakeDue(uint64_t now);

 private:
  WorkList items_;
  // The item last inserted before the tail. A run of equal delays behind one long timer goes on
  // from here instead of walking the list.
  GlobalDispatchWA* hint_ = nullptr;
};

}  // namespace vekt::fs

#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vekt::fs {

// Hands items from a server thread to threads that may block, first in first out. Unbounded, so the
// server thread never waits. Thread-safe.
template <typename Item>
class DispatchQueue {
 public:
  void Enqueue(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    arrived_.notify_one();
  }

  Item Dequeue() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;  // Guards items_.
  std::condition_variable arrived_;
  std::deque<Item> items_;
};

}  // namespace vekt::fs

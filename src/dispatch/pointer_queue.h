#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vekt::fs {

// A first-in, first-out ring that, unlike std::deque, allocates only when it has never been this
// full before. Not thread-safe.
template <typename T>
class PointerQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void Push(T* item) {
    if (size_ == slots_.size()) Grow();
    slots_[Wrap(head_ + size_++)] = item;
  }

  // Ahead of every item queued: the next Pop returns it.
  void PushFront(T* item) {
    if (size_ == slots_.size()) Grow();
    head_ = Wrap(head_ + slots_.size() - 1);
    slots_[head_] = item;
    ++size_;
  }

  // The item that the next Pop returns; the queue must not be empty.
  T* Front() const { return slots_[head_]; }
  T* Pop() {
    T* item = slots_[head_];
    head_ = Wrap(head_ + 1);
    --size_;
    return item;
  }

 private:
  size_t Wrap(size_t index) const { return index & (slots_.size() - 1); }

  void Grow() {
    std::rotate(slots_.begin(), slots_.begin() + head_, slots_.end());
    head_ = 0;
    slots_.resize(std::max<size_t>(64, 2 * slots_.size()));
  }

  std::vector<T*> slots_;  // A power of two of them.
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vekt::fs

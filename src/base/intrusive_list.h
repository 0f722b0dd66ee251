#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include "base/check.h"

namespace vekt::fs {

// The member through which a T stands on one IntrusiveList. A copy starts out on no list.
template <typename T>
class ListLink {
 public:
  ListLink() = default;
  ListLink(const ListLink&) {}
  ListLink& operator=(const ListLink&) { return *this; }

  bool linked() const { return linked_; }

 private:
  template <typename U, ListLink<U> U::*>
  friend class IntrusiveList;

  T* next_ = nullptr;
  T* prev_ = nullptr;
  bool linked_ = false;
};

// A doubly linked list that neither allocates nor owns its items, and removes any of them in
// constant time. Not thread-safe; whatever guards the list guards its items' links too.
//
//   struct Page { ListLink<Page> lruLink; };
//   IntrusiveList<Page, &Page::lruLink> lru;
template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
 public:
  // Looks one item ahead, so a loop may remove or destroy the item it stands on, but no other.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    explicit iterator(T* item) : item_(item), next_(item != nullptr ? Next(item) : nullptr) {}

    T& operator*() const { return *item_; }
    T* operator->() const { return item_; }
    iterator& operator++() { return *this = iterator(next_); }
    iterator operator++(int) { return std::exchange(*this, iterator(next_)); }
    bool operator==(const iterator& other) const { return item_ == other.item_; }

   private:
    T* item_ = nullptr;
    T* next_ = nullptr;
  };

  constexpr IntrusiveList() = default;
  IntrusiveList(IntrusiveList&& other) noexcept { Splice(other); }
  IntrusiveList& operator=(IntrusiveList&&) = delete;

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(); }

  // Null when there is no such item.
  T* front() const { return head_; }
  T* back() const { return tail_; }
  static T* Next(const T* item) { return (item->*Link).next_; }
  static T* Prev(const T* item) { return (item->*Link).prev_; }

  void PushFront(T* item) { InsertBefore(head_, item); }
  void PushBack(T* item) { InsertBefore(nullptr, item); }

  // A null `position` is the end of the list.
  void InsertBefore(T* position, T* item) {
    ListLink<T>& link = item->*Link;
    VEKT_CHECK(!link.linked_);
    link.linked_ = true;
    link.next_ = position;
    link.prev_ = std::exchange(PrevSlot(position), item);
    NextSlot(link.prev_) = item;
    ++size_;
  }

  // `item` is on this list or on none; returns whether it was removed.
  bool Remove(T* item) {
    ListLink<T>& link = item->*Link;
    if (!link.linked_) return false;
    NextSlot(link.prev_) = link.next_;
    PrevSlot(link.next_) = link.prev_;
    link.next_ = link.prev_ = nullptr;
    link.linked_ = false;
    --size_;
    return true;
  }

  // Null when the list is empty.
  T* PopFront() { return Take(head_); }
  T* PopBack() { return Take(tail_); }

  // `item` is on this list or on none.
  void MoveToFront(T* item) { PushFront(Take(item)); }
  void MoveToBack(T* item) { PushBack(Take(item)); }

  // Moves all items of `other` to the end of this list.
  void Splice(IntrusiveList& other) {
    if (other.empty()) return;
    (other.head_->*Link).prev_ = tail_;
    NextSlot(tail_) = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    size_ += std::exchange(other.size_, 0);
  }

  void Clear() {
    while (!empty()) PopFront();
  }

 private:
  // Null stands for the list itself, which comes before the first item and after the last.
  T*& NextSlot(T* item) { return item != nullptr ? (item->*Link).next_ : head_; }
  T*& PrevSlot(T* item) { return item != nullptr ? (item->*Link).prev_ : tail_; }

  T* Take(T* item) {
    if (item != nullptr) Remove(item);
    return item;
  }

  T* head_ = nullptr;
  T* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vekt::fs

// One allocation for the objects of a batch of results: the results, their families and their
// handles, placed one after another and freed together when the last of them is destroyed. An
// object that does not fit, and one made without a block, is allocated on its own; either way it
// is freed with Free, so a class that makes its objects here gives its operator delete to Free.
//
// Objects are made from a block on one thread at a time (the one filling its batch); they may be
// destroyed on any thread, and in any order.
#pragma once

#include <atomic>
#include <cstddef>

namespace vekt::fs {

class ResultBlock {
 public:
  ResultBlock(const ResultBlock&) = delete;
  ResultBlock& operator=(const ResultBlock&) = delete;

  // The room that an object of `size` bytes takes in a block.
  static constexpr size_t Room(size_t size) { return sizeof(Header) + Rounded(size); }

  // A block of `bytes` of room, held by its maker until Release.
  static ResultBlock* Make(size_t bytes);
  void Release() noexcept { Drop(); }

  // `size` bytes aligned for any object: from `block` (null for none) while it has room, else
  // on their own. The caller holds one of the block's holds: the maker's, or an object's of its
  // own in it.
  static void* Allocate(ResultBlock* block, size_t size);
  static void Free(void* object) noexcept;
  // The block that an object made by Allocate lies in; null for one on its own.
  static ResultBlock* Of(const void* object) noexcept { return HeaderOf(object)->block; }

 private:
  struct alignas(alignof(std::max_align_t)) Header {
    ResultBlock* block;
  };
  static constexpr size_t Rounded(size_t size) {
    return (size + alignof(Header) - 1) / alignof(Header) * alignof(Header);
  }
  static Header* HeaderOf(const void* object) noexcept {
    return const_cast<Header*>(static_cast<const Header*>(object)) - 1;
  }

  explicit ResultBlock(size_t size) : size_(size) {}
  char* room() { return reinterpret_cast<char*>(this) + Rounded(sizeof(ResultBlock)); }
  void Drop() noexcept;

  std::atomic<size_t> holds_{1};  // The maker's, and one for each object in the block.
  size_t used_ = 0;
  const size_t size_;
};

}  // namespace vekt::fs

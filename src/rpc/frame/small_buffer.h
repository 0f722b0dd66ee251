#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vekt::fs {

// Bytes that live inside their owner when there are at most `kInline` of them. A heap block is kept
// for the next use unless it is large, so that a reused owner stops allocating.
template <size_t kInline>
class SmallBuffer {
 public:
  // Makes room for `size` bytes, which are not initialised. The earlier bytes are lost.
  std::span<uint8_t> Reset(size_t size) {
    if (size > kInline && size > heapSize_) {
      heap_.reset(new uint8_t[size]);
      heapSize_ = size;
    }
    size_ = size;
    return bytes();
  }

  void Clear() {
    size_ = 0;
    if (heapSize_ <= kMaxKept) return;
    heap_.reset();
    heapSize_ = 0;
  }

  std::span<uint8_t> bytes() { return {size_ > kInline ? heap_.get() : inline_, size_}; }

 private:
  static constexpr size_t kMaxKept = 16 << 10;

  size_t size_ = 0;
  size_t heapSize_ = 0;
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t inline_[kInline];
};

}  // namespace vekt::fs

#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vekt::fs {

inline std::span<const iovec> IovecSpan(const iovec* iov, int iovlen) {
  return {iov, iovlen > 0 ? static_cast<size_t>(iovlen) : 0};
}

inline uint64_t ComputeLenFromVecs(std::span<const iovec> iovs) {
  uint64_t total = 0;
  for (const iovec& iov : iovs) total += iov.iov_len;
  return total;
}

// A position in a list of buffers that is written or filled a part at a time. The list itself is
// neither copied nor changed.
class IovecCursor {
 public:
  IovecCursor() = default;

  // Covers the first `length` bytes of `iovs`, which hold at least as many.
  IovecCursor(std::span<const iovec> iovs, size_t length) : next_(iovs.data()), left_(length) {}

  size_t remaining() const { return left_; }

  void Advance(size_t bytes) {
    left_ -= bytes;
    offset_ += bytes;
    while (left_ > 0 && offset_ >= next_->iov_len) offset_ -= next_++->iov_len;
  }

  // Calls `visit(iovec)` for each piece that remains, none empty, until it returns false. Returns
  // whether it got to the end.
  template <typename Visit>
  bool ForEach(Visit&& visit) const {
    size_t skip = offset_;
    const iovec* iov = next_;
    for (size_t left = left_; left > 0; skip = 0, ++iov) {
      const size_t length = std::min(iov->iov_len - skip, left);
      if (length == 0) continue;
      if (!visit(iovec{static_cast<uint8_t*>(iov->iov_base) + skip, length})) return false;
      left -= length;
    }
    return true;
  }

  // Copies in as much of `bytes` as fits and moves past it. Returns how much that was.
  size_t Fill(std::span<const uint8_t> bytes) {
    size_t copied = 0;
    if (bytes.empty()) return 0;
    ForEach([&](iovec piece) {
      const size_t length = std::min(piece.iov_len, bytes.size() - copied);
      std::memcpy(piece.iov_base, bytes.data() + copied, length);
      copied += length;
      return copied < bytes.size();
    });
    Advance(copied);
    return copied;
  }

  void FillFrom(std::span<const iovec> buffers) {
    for (const iovec& from : buffers)
      Fill({static_cast<const uint8_t*>(from.iov_base), from.iov_len});
  }

 private:
  const iovec* next_ = nullptr;
  size_t offset_ = 0;  // Into `*next_`.
  size_t left_ = 0;
};

}  // namespace vekt::fs

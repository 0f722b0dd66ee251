// Walks a list of iovecs as one run of bytes, however it is cut.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "trace/xor_crc32.h"

namespace vekt::fs {

// A position in a list that it does not own; copy it to look ahead. Whatever takes bytes stops at
// the end of the list.
class IovCursor {
 public:
  IovCursor() = default;
  explicit IovCursor(std::span<const iovec> iov) : rest_(iov) { Advance(0); }

  // The next `length` bytes if they lie in one buffer, else null. Does not move.
  uint8_t* Contiguous(size_t length) const {
    return !rest_.empty() && length <= rest_.front().iov_len - offset_ ? position() : nullptr;
  }

  // The entries not yet used up, and whether the first of them is untouched.
  std::span<const iovec> rest() const { return rest_; }
  bool atEntryStart() const { return offset_ == 0; }

  // Passes the next `length` bytes to `use(pointer, size)`, buffer by buffer.
  template <typename Use>
  void Take(size_t length, Use use) {
    while (length > 0 && !rest_.empty()) {
      const size_t size = std::min(length, rest_.front().iov_len - offset_);
      use(position(), size);
      length -= size;
      Advance(size);
    }
  }

  void Skip(size_t length) {
    Take(length, [](uint8_t*, size_t) {});
  }

  void Zero(size_t length) {
    Take(length, [](uint8_t* to, size_t size) { std::memset(to, 0, size); });
  }

  void CopyTo(uint8_t* to, size_t length) {
    Take(length, [&](uint8_t* from, size_t size) {
      std::memcpy(to, from, size);
      to += size;
    });
  }

  void CopyFrom(const uint8_t* from, size_t length) {
    Take(length, [&](uint8_t* to, size_t size) {
      std::memcpy(to, from, size);
      from += size;
    });
  }

  // Appends descriptors of the bytes to `list`.
  void Describe(size_t length, std::vector<iovec>& list) {
    Take(length, [&](uint8_t* base, size_t size) { list.push_back({base, size}); });
  }

  // The checksum of bytes that begin `offsetInBlock` bytes into their block.
  uint32_t Checksum(size_t length, size_t offsetInBlock) {
    uint32_t crc = 0;
    Take(length, [&](uint8_t* bytes, size_t size) {
      crc ^= XorCrc32::Of(bytes, size, offsetInBlock);
      offsetInBlock += size;
    });
    return crc;
  }

 private:
  uint8_t* position() const { return static_cast<uint8_t*>(rest_.front().iov_base) + offset_; }

  void Advance(size_t size) {
    offset_ += size;
    while (!rest_.empty() && offset_ == rest_.front().iov_len) {
      rest_ = rest_.subspan(1);
      offset_ = 0;
    }
  }

  std::span<const iovec> rest_;
  size_t offset_ = 0;  // Into the first entry of rest_, and below its length.
};

}  // namespace vekt::fs

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "rpc/frame/iovec_cursor.h"
#include "rpc/frame/small_buffer.h"

namespace vekt::fs {

// The bytes of one frame and how many of them have been written: a head that the frame owns, then a
// message and data that stay in the caller's memory. It points into itself, so it cannot move.
class OutgoingFrame {
 public:
  static constexpr size_t TmpAreaLen = 512;  // A head up to this size takes no heap memory.

  OutgoingFrame() = default;
  OutgoingFrame(const OutgoingFrame&) = delete;
  OutgoingFrame& operator=(const OutgoingFrame&) = delete;

  // Replaces the frame. Returns its head, for the caller to fill.
  std::span<uint8_t> Build(size_t headLen, std::span<const uint8_t> message,
                           std::span<const iovec> data);

  void Clear();

  const uint8_t* head() const { return static_cast<const uint8_t*>(front_[0].iov_base); }
  size_t size() const { return front_[0].iov_len + front_[1].iov_len + dataLen_; }
  size_t remaining() const { return frontCursor_.remaining() + dataCursor_.remaining(); }

  void Advance(size_t bytes);

  // Starts again from the first byte, for another connection.
  void Rewind();

  // What is left to write of the head and the message, and of the data.
  const IovecCursor& front() const { return frontCursor_; }
  const IovecCursor& data() const { return dataCursor_; }

 private:
  iovec front_[2] = {};
  std::span<const iovec> data_;
  size_t dataLen_ = 0;
  IovecCursor frontCursor_;
  IovecCursor dataCursor_;
  SmallBuffer<TmpAreaLen> head_;
};

}  // namespace vekt::fs

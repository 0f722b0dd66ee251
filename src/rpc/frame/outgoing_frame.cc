/*
 * Tracks what is left of a frame with two cursors, one over the head and message and one over the
 * data, pointing at the caller's buffers and data array rather than copying them.
 */
#include "rpc/frame/outgoing_frame.h"

#include <algorithm>

namespace vekt::fs {

std::span<uint8_t> OutgoingFrame::Build(size_t headLen, std::span<const uint8_t> message,
                                        std::span<const iovec> data) {
  const std::span<uint8_t> head = head_.Reset(headLen);
  front_[0] = {head.data(), head.size()};
  front_[1] = {const_cast<uint8_t*>(message.data()), message.size()};
  data_ = data;
  dataLen_ = ComputeLenFromVecs(data);
  Rewind();
  return head;
}

void OutgoingFrame::Clear() {
  head_.Clear();
  Build(0, {}, {});
}

void OutgoingFrame::Advance(size_t bytes) {
  // With 100 bytes of the front left, Advance(150) takes 50 from the data.
  const size_t ofFront = std::min(bytes, frontCursor_.remaining());
  frontCursor_.Advance(ofFront);
  dataCursor_.Advance(bytes - ofFront);
}

void OutgoingFrame::Rewind() {
  frontCursor_ = IovecCursor(front_, front_[0].iov_len + front_[1].iov_len);
  dataCursor_ = IovecCursor(data_, dataLen_);
}

}  // namespace vekt::fs

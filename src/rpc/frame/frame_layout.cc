/*
 * Works out the lengths first, has the OutgoingFrame reserve a head for the prefix, the header and
 * a message object, then fills that head in place. A message given as bytes, like the bulk data,
 * is only pointed to, so its memory must last as long as the frame is in use. The prefix is
 * encoded last because its check bytes are known only once the parts are written.
 */
#include "rpc/frame/frame_layout.h"

#include <algorithm>

#include "proto/rpcheader.pb.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/header_codec.h"
#include "rpc/frame/outgoing_frame.h"

namespace vekt::fs {

FrameBody::FrameBody(const google::protobuf::MessageLite* object,
                     std::optional<std::span<const uint8_t>> serialized,
                     std::span<const iovec> data)
    : data_(data) {
  // Bytes win over an object, even when they are empty: the lone-buffer case needs both forms to
  // be absent.
  if (serialized) {
    bytes_ = *serialized;
  } else if (object != nullptr) {
    object_ = object;
  } else if (data.size() == 1) {
    bytes_ = {static_cast<const uint8_t*>(data[0].iov_base), data[0].iov_len};
    // Left in place, the buffer would be sent and counted twice.
    data_ = {};
    loneBuffer_ = true;
  }
  // ByteSizeLong also caches the sizes that SerializeMessage relies on, so the object must not
  // change in between.
  messageLen_ = object_ != nullptr ? object_->ByteSizeLong() : bytes_.size();
}

bool FrameBody::SerializeMessage(uint8_t* out) const {
  if (object_ == nullptr) {
    std::ranges::copy(bytes_, out);
    return true;
  }
  if (!object_->IsInitialized()) return false;
  object_->SerializeWithCachedSizesToArray(out);
  return true;
}

namespace {

// `writeHeader(out)` writes the header's `hdrLen` bytes and returns their check byte.
template <typename WriteHeader>
LayoutError LayOut(size_t hdrLen, const WriteHeader& writeHeader, const FrameBody& body,
                   bool secure, OutgoingFrame* frame) {
  if (hdrLen > kMaxHdrLen) return LayoutError::kBadHeader;
  if (body.messageLen() >= MaxMsgLenExtended) return LayoutError::kMessageTooLong;

  FramePrefix prefix;
  prefix.hdrLen = static_cast<uint32_t>(hdrLen);
  prefix.msgLen = static_cast<uint32_t>(body.messageLen());
  if (!prefix.SetTotalLen(ComputeLenFromVecs(body.data()), secure)) {
    return LayoutError::kFrameTooLong;
  }

  const size_t prefixLen = FramePrefix::Size(secure);
  // With a secure prefix, a 40-byte header and a 100-byte object, the head is 15 + 40 + 100 = 155
  // bytes.
  const size_t inHead = body.isObject() ? body.messageLen() : 0;
  const auto head = frame->Build(prefixLen + hdrLen + inHead, body.bytes(), body.data());
  const auto messageBytes = head.subspan(prefixLen + hdrLen);
  prefix.hdrXor = writeHeader(head.data() + prefixLen);
  // On this failure the frame already has its new size but no encoded prefix, so it must not be
  // sent.
  if (body.isObject() && !body.SerializeMessage(messageBytes.data())) {
    return LayoutError::kBadMessage;
  }
  prefix.msgXor = ComputeXor(body.isObject() ? messageBytes : body.bytes());
  prefix.Encode(head.data(), secure);
  return LayoutError::kNone;
}

}  // namespace

LayoutError LayOutClearFrame(const RpcHeader& header, const FrameBody& body, bool secure,
                             OutgoingFrame* frame) {
  const size_t hdrLen = header.ByteSizeLong();
  const auto write = [&header, hdrLen](uint8_t* out) {
    header.SerializeWithCachedSizesToArray(out);
    return ComputeXor({out, hdrLen});
  };
  return LayOut(hdrLen, write, body, secure, frame);
}

LayoutError LayOutClearFrame(const ComposedHeader& header, const FrameBody& body, bool secure,
                             OutgoingFrame* frame) {
  const auto write = [&header](uint8_t* out) { return header.WriteTo(out); };
  return LayOut(header.size(), write, body, secure, frame);
}

}  // namespace vekt::fs

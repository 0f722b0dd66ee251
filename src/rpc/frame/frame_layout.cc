#include "rpc/frame/frame_layout.h"

#include <algorithm>

#include "proto/rpcheader.pb.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/outgoing_frame.h"

namespace vekt::fs {

FrameBody::FrameBody(const google::protobuf::MessageLite* object,
                     std::optional<std::span<const uint8_t>> serialized,
                     std::span<const iovec> data)
    : data_(data) {
  if (serialized) {
    bytes_ = *serialized;
  } else if (object != nullptr) {
    object_ = object;
  } else if (data.size() == 1) {
    bytes_ = {static_cast<const uint8_t*>(data[0].iov_base), data[0].iov_len};
    data_ = {};
    loneBuffer_ = true;
  }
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

LayoutError LayOutClearFrame(const RpcHeader& header, const FrameBody& body, bool secure,
                             OutgoingFrame* frame) {
  const size_t hdrLen = header.ByteSizeLong();
  if (hdrLen > kMaxHdrLen) return LayoutError::kBadHeader;
  if (body.messageLen() >= MaxMsgLenExtended) return LayoutError::kMessageTooLong;

  FramePrefix prefix;
  prefix.hdrLen = static_cast<uint32_t>(hdrLen);
  prefix.msgLen = static_cast<uint32_t>(body.messageLen());
  if (!prefix.SetTotalLen(ComputeLenFromVecs(body.data()), secure)) {
    return LayoutError::kFrameTooLong;
  }

  const size_t prefixLen = FramePrefix::Size(secure);
  const size_t inHead = body.isObject() ? body.messageLen() : 0;
  const auto head = frame->Build(prefixLen + hdrLen + inHead, body.bytes(), body.data());
  const auto headerBytes = head.subspan(prefixLen, hdrLen);
  const auto messageBytes = head.subspan(prefixLen + hdrLen);
  header.SerializeWithCachedSizesToArray(headerBytes.data());
  if (body.isObject() && !body.SerializeMessage(messageBytes.data())) {
    return LayoutError::kBadMessage;
  }
  prefix.hdrXor = ComputeXor(headerBytes);
  prefix.msgXor = ComputeXor(body.isObject() ? messageBytes : body.bytes());
  prefix.Encode(head.data(), secure);
  return LayoutError::kNone;
}

}  // namespace vekt::fs

// Turns a header and what a caller wants to send into the bytes of a frame.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class ComposedHeader;
class OutgoingFrame;
class RpcHeader;

// The message of a frame, as an object or as bytes, and the data after it.
class FrameBody {
 public:
  // With neither form of message, a lone data buffer travels as the message: raw calls rely on it.
  FrameBody(const google::protobuf::MessageLite* object,
            std::optional<std::span<const uint8_t>> serialized, std::span<const iovec> data);

  size_t messageLen() const { return messageLen_; }

  // Writes messageLen() bytes. False when a required field is missing.
  [[nodiscard]] bool SerializeMessage(uint8_t* out) const;

  bool isObject() const { return object_ != nullptr; }
  bool isLoneBuffer() const { return loneBuffer_; }
  std::span<const uint8_t> bytes() const { return bytes_; }  // Empty for an object.
  std::span<const iovec> data() const { return data_; }

 private:
  const google::protobuf::MessageLite* object_ = nullptr;
  std::span<const uint8_t> bytes_;
  std::span<const iovec> data_;
  size_t messageLen_ = 0;
  bool loneBuffer_ = false;
};

enum class LayoutError {
  kNone,
  kBadHeader,
  kMessageTooLong,
  kBadMessage,
  kFrameTooLong,
  kHeaderNotSealed,
  kMessageNotSealed,
};

// Lays out a frame in which nothing is encrypted. `secure` only chooses the form of the prefix.
[[nodiscard]] LayoutError LayOutClearFrame(const RpcHeader& header, const FrameBody& body,
                                           bool secure, OutgoingFrame* frame);

// The same with a header put together from a binding's steady bytes; the frame is the same.
[[nodiscard]] LayoutError LayOutClearFrame(const ComposedHeader& header, const FrameBody& body,
                                           bool secure, OutgoingFrame* frame);

}  // namespace vekt::fs

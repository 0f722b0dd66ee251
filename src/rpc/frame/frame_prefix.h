// The fixed bytes that start every frame. After them come the ticket (secure connections only), the
// serialized RpcHeader, the message and the bulk data. Nothing in a frame says whether its
// connection is secure: both ends know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vekt::fs {

inline constexpr uint32_t kRpcVersion = 1;

inline constexpr uint32_t kMinTotalLen = 12;
inline constexpr uint32_t MaxTotalLen = 2181103623;
inline constexpr uint32_t kMinHdrLen = 10;
inline constexpr uint32_t kMaxHdrLen = 512;
inline constexpr uint32_t MaxMsgLenExtended = 16777215;   // A message is shorter than this.
inline constexpr uint32_t MaxMsgPayloadLen = 2147483647;  // Of the bulk data.
inline constexpr uint32_t kMaxTicketLen = 65535;          // Readers look at two of its three bytes.
inline constexpr uint64_t kMaxFrameLen = 2147483647;      // Of a frame that we write.

// In RpcHeader.flags, beside the binding's flags: the header is encrypted but the message is not.
inline constexpr uint32_t kHeaderFlagClearMessage = 0x40;

// In RpcHeader.capabilities: the sender understands kHeaderFlagClearMessage.
inline constexpr uint32_t kCapabilityClearMessage = 1;

struct FramePrefix {
  static constexpr size_t Size(bool secure) { return secure ? 15 : 11; }

  // Reads Size(secure) bytes. Checks nothing.
  static FramePrefix Decode(const uint8_t* in, bool secure);

  // Writes Size(secure) bytes. Returns their end.
  uint8_t* Encode(uint8_t* out, bool secure) const;

  // Sets `totalLen` from the other lengths. False when no frame can be that long.
  [[nodiscard]] bool SetTotalLen(uint64_t dataLen, bool secure);

  // The bytes of bulk data; negative when the lengths contradict each other.
  int64_t DataLen(bool secure) const;

  uint32_t totalLen = 0;  // The bytes after this field. 0 in a poke, which only wakes the reader.
  bool encrypted = false;
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;  // A check byte is 0 for a part that is encrypted.
  uint8_t msgXor = 0;
};

// The check byte of a header or a message that travels in the clear.
uint8_t ComputeXor(std::span<const uint8_t> bytes);

}  // namespace vekt::fs

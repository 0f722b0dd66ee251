// The record marking and call header of ONC RPC (RFC 5531), as an NFS gateway's clients send them.
// No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vekt::fs {

inline constexpr size_t kOncMarkLen = 4;
inline constexpr uint32_t kOncLastFragment = 0x80000000;

// Every fragment is taken as a record of its own; only an NFSv3 WRITE may be longer than what is
// read whole, and no record longer than a WRITE of 128 KiB with its header.
inline constexpr uint32_t kMaxOncRecordLen = 131072 + 499;
inline constexpr uint32_t kOncCallHeaderLen = 24;

inline constexpr uint32_t kOncCall = 0;
inline constexpr uint32_t kOncRpcVersion = 2;
inline constexpr uint32_t kNfsProgram = 100003;

// The six words at the start of a call, in host order.
struct OncCallHeader {
  uint32_t xid = 0;
  uint32_t msgType = 0;
  uint32_t rpcVersion = 0;
  uint32_t program = 0;
  uint32_t programVersion = 0;
  uint32_t procedure = 0;

  // `bytes` holds at least kOncCallHeaderLen.
  static OncCallHeader Decode(std::span<const uint8_t> bytes);

  bool IsCall() const { return msgType == kOncCall && rpcVersion == kOncRpcVersion; }
  bool IsNfs3Write() const {
    return program == kNfsProgram && programVersion == 3 && procedure == 7;
  }
};

// The record length that a mark gives, whether or not it ends the message.
inline uint32_t OncRecordLen(std::span<const uint8_t, kOncMarkLen> mark) {
  const uint32_t word =
      uint32_t{mark[0]} << 24 | uint32_t{mark[1]} << 16 | uint32_t{mark[2]} << 8 | mark[3];
  return word & ~kOncLastFragment;
}

}  // namespace vekt::fs

/*
 * Converts a frame's lengths and check bytes to and from the 11 or 15 bytes that start it. The
 * integer helpers move the pointer they are given, so the order of the calls in Decode and Encode
 * is the wire layout, and the two must change together. SetTotalLen and DataLen both count through
 * LenBeforeData, which makes one the inverse of the other.
 */
#include "rpc/frame/frame_prefix.h"

#include <cstring>

namespace vekt::fs {
namespace {

constexpr size_t kTotalLenSize = 4;

uint32_t GetBig(const uint8_t*& in, int width) {
  uint32_t value = 0;
  while (width-- > 0) value = value << 8 | *in++;
  return value;
}

uint32_t GetLittle(const uint8_t*& in, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint32_t{*in++} << 8 * i;
  return value;
}

void PutBig(uint8_t*& out, uint32_t value, int width) {
  while (width-- > 0) *out++ = static_cast<uint8_t>(value >> 8 * width);
}

void PutLittle(uint8_t*& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) *out++ = static_cast<uint8_t>(value >> 8 * i);
}

// What `totalLen` counts apart from the bulk data.
int64_t LenBeforeData(const FramePrefix& prefix, bool secure) {
  const auto fixed = static_cast<int64_t>(FramePrefix::Size(secure) - kTotalLenSize);
  return fixed + prefix.ticketLen + prefix.hdrLen + prefix.msgLen;
}

}  // namespace

// The byte orders are mixed on the wire.
FramePrefix FramePrefix::Decode(const uint8_t* in, bool secure) {
  FramePrefix prefix;
  prefix.totalLen = GetBig(in, 4);
  if (secure) {
    prefix.encrypted = (*in++ & 1) != 0;
    // All three bytes are consumed but the mask keeps the low two: 01 02 03 gives 0x0201.
    prefix.ticketLen = GetLittle(in, 3) & kMaxTicketLen;
  }
  prefix.hdrLen = GetBig(in, 2);
  prefix.msgLen = GetLittle(in, 3);
  prefix.hdrXor = in[0];
  prefix.msgXor = in[1];
  return prefix;
}

uint8_t* FramePrefix::Encode(uint8_t* out, bool secure) const {
  PutBig(out, totalLen, 4);
  if (secure) {
    *out++ = encrypted ? 1 : 0;
    PutLittle(out, ticketLen, 3);
  }
  PutBig(out, hdrLen, 2);
  PutLittle(out, msgLen, 3);
  *out++ = hdrXor;
  *out++ = msgXor;
  return out;
}

bool FramePrefix::SetTotalLen(uint64_t dataLen, bool secure) {
  // Bounding dataLen first keeps the sum below from wrapping.
  if (ticketLen > kMaxTicketLen || dataLen > kMaxFrameLen) return false;
  const uint64_t total = static_cast<uint64_t>(LenBeforeData(*this, secure)) + dataLen;
  if (total + kTotalLenSize > kMaxFrameLen) return false;
  totalLen = static_cast<uint32_t>(total);
  return true;
}

// Signed, so that a clear prefix with totalLen 12, hdrLen 10 and msgLen 5 gives 12 - 22 = -10.
int64_t FramePrefix::DataLen(bool secure) const { return totalLen - LenBeforeData(*this, secure); }

uint8_t ComputeXor(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  size_t at = 0;
  for (; at + sizeof(sum) <= bytes.size(); at += sizeof(sum)) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof(word));
    sum ^= word;
  }
  for (; at < bytes.size(); ++at) sum ^= bytes[at];
  // Folds all eight bytes into the lowest, so byte order does not matter: 0x0102 becomes 0x0103,
  // whose low byte is 1 ^ 2 = 3.
  for (int shift : {32, 16, 8}) sum ^= sum >> shift;
  return static_cast<uint8_t>(sum);
}

}  // namespace vekt::fs

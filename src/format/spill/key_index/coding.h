// The integer codings of the key index: little-endian fixed widths and varint32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_order.h"
#include "format/spill/key_index/fixed_iov_writer.h"

namespace vekt::fs {

inline constexpr int kMaxVarint32Bytes = 5;

// Writes 1 to 5 bytes and returns the position after them.
inline char* EncodeVarint32(char* to, uint32_t value) {
  auto* out = reinterpret_cast<uint8_t*>(to);
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return reinterpret_cast<char*>(out);
}

// The bytes EncodeVarint32 writes for `value`.
inline size_t Varint32Length(uint32_t value) {
  return 1 + (value >= 1u << 7) + (value >= 1u << 14) + (value >= 1u << 21) + (value >= 1u << 28);
}

// Decodes one varint32 from [p, limit). Null when the input ends first or the fifth byte says
// more follow.
inline const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* value) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28 && p < limit; shift += 7) {
    const uint32_t byte = static_cast<uint8_t>(*p++);
    if (byte < 0x80) {
      *value = result | byte << shift;
      return p;
    }
    result |= (byte & 0x7f) << shift;
  }
  return nullptr;
}

inline void EncodeFixed16(char* to, uint16_t value) { StoreLittleEndian(to, value); }
inline void EncodeFixed32(char* to, uint32_t value) { StoreLittleEndian(to, value); }
inline uint32_t DecodeFixed32(const char* from) { return LoadLittleEndian<uint32_t>(from); }

inline void PutVarint32(FixedIOVWriter* out, uint32_t value) {
  char scratch[kMaxVarint32Bytes];
  out->CopyIn(scratch, EncodeVarint32(scratch, value) - scratch);
}
inline void PutFixed16(FixedIOVWriter* out, uint16_t value) {
  char scratch[2];
  EncodeFixed16(scratch, value);
  out->CopyIn(scratch, sizeof(scratch));
}
inline void PutFixed32(FixedIOVWriter* out, uint32_t value) {
  char scratch[4];
  EncodeFixed32(scratch, value);
  out->CopyIn(scratch, sizeof(scratch));
}
inline void PutFixed32(std::string* out, uint32_t value) {
  char scratch[4];
  EncodeFixed32(scratch, value);
  out->append(scratch, sizeof(scratch));
}

}  // namespace vekt::fs

/*
 * Decodes the big-endian words that open a call: bytes 00 01 86 a3 give 100003 on any host.
 */
#include "rpc/onc/onc_record.h"

namespace vekt::fs {

OncCallHeader OncCallHeader::Decode(std::span<const uint8_t> bytes) {
  const auto word = [&](size_t index) {
    const uint8_t* at = bytes.data() + index * 4;
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
  };
  return {word(0), word(1), word(2), word(3), word(4), word(5)};
}

}  // namespace vekt::fs

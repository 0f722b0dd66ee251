/*
 * Pins the checksum to hand-worked constants, then compares it with a one-byte-at-a-time model
 * over random buffers cut into random iovec lists.
 */
#include "trace/xor_crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vekt::fs {
namespace {

TEST(XorCrc32, MatchesWhatPeersCompute) {
  const auto* text = reinterpret_cast<const uint8_t*>("abcdefgh");
  EXPECT_EQ(XorCrc32::ComputeUnalign(text, 0, 8), 0x0C040404);
  EXPECT_EQ(XorCrc32::ComputeUnalign(text, 0, 3), 0x00636261);
  // Here 3 both skips "abc" and puts 'd' in the top byte: 0x64000000 ^ 0x68676665 = 0x0C676665, so
  // XORing the two parts' results gives the whole.
  EXPECT_EQ(XorCrc32::ComputeUnalign(text, 3, 5), 0x0C040404 ^ 0x00636261);
  EXPECT_EQ(XorCrc32::Of("abc", 3, 1), 0x63626100);
  EXPECT_EQ(XorCrc32::Of(nullptr, 0), 0);
  EXPECT_EQ(XorCrc32::Compute(nullptr, 0), 0);
}

TEST(XorCrc32, AgreesWithABytewiseModelForAnySplitAndAlignment) {
  std::mt19937 random(1);
  for (int round = 0; round < 2000; ++round) {
    const size_t start = random() % 32;
    const int offset = round % 7;
    std::vector<uint8_t> bytes(start + random() % 1000);
    uint32_t expected = 0;
    for (size_t i = start; i < bytes.size(); ++i) {
      bytes[i] = random();
      // Byte lane follows logical position, not address: with offset 5, the first byte shifts by
      // 8.
      expected ^= uint32_t{bytes[i]} << (8 * ((offset + i - start) % 4));
    }
    std::vector<iovec> pieces;
    for (size_t at = start; at < bytes.size(); at += pieces.back().iov_len) {
      // Lengths may be zero, so empty pieces occur; the loop still runs until the pieces cover
      // every byte.
      pieces.push_back({&bytes[at], random() % (bytes.size() - at + 1)});
    }
    ASSERT_EQ(XorCrc32::ComputeUnalign(pieces.data(), pieces.size(), offset), expected) << round;
    if (offset == 0) {
      ASSERT_TRUE(XorCrc32::VerifyCRC(pieces.data(), pieces.size(), expected));
      ASSERT_FALSE(XorCrc32::VerifyCRC(pieces.data(), pieces.size(), expected ^ 1));
    }
  }
}

}  // namespace
}  // namespace vekt::fs

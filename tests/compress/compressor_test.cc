/*
 * Checks the block formats themselves, without a pool: what Compressor writes has to be readable
 * by the public LZF, LZ4 and zlib libraries, and the other way round. Pack and Unpack wrap its two
 * calls and build the pieces, while LibraryPack and LibraryUnpack do the same work through the
 * libraries as an independent reference. The remaining tests cover splits, padding, size limits,
 * and damaged or truncated blocks, which must end in an error or in exactly the expected length.
 */
#include "compress/compressor.h"

#include <gmock/gmock.h>
#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include "tests/compress/sample_blocks.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using test::Bytes;
using test::Noise;
using test::SampleData;
using Type = CompressionType;

constexpr uint8_t kTypes[] = {Type::LZF, Type::LZ4, Type::ZLIB};

// Codes are not ordered by their plain numbers: 1 is not above 0, and 3 is not at or below it.
static_assert(Type::Equal(Type::OLD_LZF, Type::LZF) && !Type::GreaterThan(1, 0) &&
              Type::GreaterThan(Type::OFF, Type::ZLIB) && !Type::LessThanEqual(3, 0));
static_assert(std::string_view(CompressionName(0)) == "default" &&
              std::string_view(CompressionName(Type::OFF)) == "unknown");

// XORs the data as little-endian 32-bit words, a short last word being filled with zeros. The
// bytes 1, 2, 3, 4, 5 give 0x04030201 ^ 0x05 = 0x04030204.
uint32_t Checksum(const Bytes& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) sum ^= uint32_t{data[i]} << (i % 4 * 8);
  return sum;
}

struct Result {
  int rc;
  Bytes data;
  // Comparing code and data together lets one assertion check both; a failed call leaves the data
  // empty, so Result{-EINVAL} stands for it.
  bool operator==(const Result&) const = default;
};

// Every piece is an allocation of exactly its size, so that the sanitizer sees an overrun.
Result Pack(uint32_t type, const Bytes& input, const std::vector<size_t>& pieceSizes = {8192}) {
  std::vector<Bytes> pieces(pieceSizes.begin(), pieceSizes.end());
  std::vector<iovec> iov;
  for (Bytes& piece : pieces) iov.push_back({piece.data(), piece.size()});
  uint16_t len = 0;
  uint32_t crc = 0;
  Result result{
      Compressor::Compress(type, input.data(), input.size(), iov.data(), iov.size(), &len, &crc)};
  if (result.rc != 0) return result;
  // The pieces are joined at full size and then cut to len: with pieces of 10 and 8192 bytes, a
  // block of 3000 takes 10 from the first and 2990 from the second.
  for (const Bytes& piece : pieces)
    result.data.insert(result.data.end(), piece.begin(), piece.end());
  result.data.resize(len);
  EXPECT_EQ(crc, Checksum(result.data));
  return result;
}

// The cuts are ascending end offsets within the block: {10, 30} on 100 bytes makes pieces of 10,
// 20 and 70. A cut at the very end leaves an empty last piece.
Result Unpack(uint32_t type, const Bytes& block, int outLen = 8192, std::vector<size_t> cuts = {}) {
  cuts.push_back(block.size());
  std::vector<Bytes> pieces;
  std::vector<iovec> iov;
  for (size_t from = 0; size_t to : cuts) {
    Bytes& piece = pieces.emplace_back(block.begin() + from, block.begin() + to);
    iov.push_back({piece.data(), piece.size()});
    from = to;
  }
  // LZF gets room for one match of the greatest length, 264 bytes, past the expected end, but
  // never more than 8192 in total. An outLen of 5990 gives 6254, so that the sanitizer sees a
  // write beyond that.
  Bytes out(type == Type::LZF ? std::min(outLen + 264, 8192) : 8192);
  const int rc = Compressor::Decompress(type, iov.data(), iov.size(), out.data(), outLen);
  out.resize(std::max(rc, 0));
  return {rc, out};
}

Bytes LibraryPack(uint8_t type, const Bytes& input) {
  // Twice the input and 64 bytes more leave room for data that grows when packed.
  Bytes out(2 * input.size() + 64);
  uLongf len = out.size();
  if (type == Type::LZF) {
    len = lzf_compress(input.data(), input.size(), out.data(), out.size());
  } else if (type == Type::LZ4) {
    len = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                               reinterpret_cast<char*>(out.data()), input.size(), out.size());
  } else {
    EXPECT_EQ(compress(out.data(), &len, input.data(), input.size()), Z_OK);
  }
  out.resize(len);
  return out;
}

Bytes LibraryUnpack(uint8_t type, const Bytes& block) {
  Bytes out(100'000);
  uLongf len = out.size();
  if (type == Type::LZF) {
    len = lzf_decompress(block.data(), block.size(), out.data(), out.size());
  } else if (type == Type::LZ4) {
    len = std::max(0, LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(out.data()), block.size(), len));
  } else {
    EXPECT_EQ(uncompress(out.data(), &len, block.data(), block.size()), Z_OK);
  }
  out.resize(len);
  return out;
}

// A control byte of 0 means one literal, and E0 FF 00 copies 7 + 255 + 2 = 264 bytes from distance
// 1. The sum is 1 + 31 * 264 = 8185, then 60 00 copies 5 more, and 01 starts the last two
// literals, which makes 8192.
TEST(Compressor, LzfOfZerosIsTheKnownBlock) {
  Bytes expected = {0x00, 0x00};
  for (int i = 0; i < 31; ++i) expected.insert(expected.end(), {0xE0, 0xFF, 0x00});
  expected.insert(expected.end(), {0x60, 0x00, 0x01, 0x00, 0x00});
  EXPECT_EQ(Pack(Type::LZF, Bytes(8192)).data, expected);
  EXPECT_EQ(Pack(Type::OLD_LZF, Bytes(8192)).data, expected);

  // Where a match may run into the last two bytes, and where it may not.
  EXPECT_EQ(Pack(Type::LZF, Bytes(19)).data, (Bytes{0, 0, 0xE0, 7, 0, 1, 0, 0}));
  // Nineteen zeros are 1 + 16 by match + 2 literals, but with twenty the match takes 10 + 7 + 2 =
  // 19 and reaches the end.
  EXPECT_EQ(Pack(Type::LZF, Bytes(20)).data, (Bytes{0, 0, 0xE0, 10, 0}));
}

TEST(Compressor, ExchangesBlocksWithTheLibraries) {
  for (uint8_t type : kTypes) {
    for (uint32_t seed = 0; seed < 100; ++seed) {
      SCOPED_TRACE(testing::Message() << CompressionName(type) << " seed " << seed);
      // LZ4 is always given full 8192-byte blocks, since a shorter one is refused on reading. For
      // the others, odd seeds vary the size from 4041 to 8059.
      const int size = type == Type::LZ4 || seed % 2 == 0 ? 8192 : 4000 + seed * 41;
      const Bytes input = SampleData(seed, size);
      const Result ours = Pack(type, input);
      ASSERT_EQ(ours.rc, 0);
      ASSERT_EQ(LibraryUnpack(type, ours.data), input);
      ASSERT_EQ(Unpack(type, ours.data, size), (Result{size, input}));
      ASSERT_EQ(Unpack(type, LibraryPack(type, input), size), (Result{size, input}));
    }
  }
}

TEST(Compressor, ExchangesZlibBlocksWithPython) {
  const Bytes input = SampleData(1);
  const Bytes ours = Pack(Type::ZLIB, input).data;
  // Python is told to accept a window of at most 2^13 = 8192 bytes, so the stream must not declare
  // a larger one. Its answer uses zlib's default window and level 9, which Unpack has to accept in
  // turn.
  const auto python =
      test::RunProgram({"python3", "-c",
                        "import sys, zlib; data = zlib.decompress(sys.stdin.buffer.read(), 13);"
                        "sys.stdout.buffer.write(zlib.compress(data, 9))"},
                       {reinterpret_cast<const char*>(ours.data()), ours.size()});
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(Unpack(Type::ZLIB, {python.output.begin(), python.output.end()}).data, input);
}

TEST(Compressor, EverySplitGivesTheSameBlockAndData) {
  const Bytes input = SampleData(2);
  for (uint8_t type : kTypes) {
    SCOPED_TRACE(CompressionName(type));
    const Result whole = Pack(type, input);
    // LZF is cut at each position, since a cut can fall inside a run or a match; for the other
    // types steps of 97 keep the test short.
    for (size_t cut = 1; cut <= whole.data.size(); cut += type == Type::LZF ? 1 : 97) {
      ASSERT_TRUE(Pack(type, input, {cut, 8192}) == whole) << cut;
      ASSERT_TRUE(Unpack(type, whole.data, 8192, {cut}).data == input) << cut;
    }
    // LZF works on one or two pieces and refuses three, while the others take them.
    const bool any = type != Type::LZF;
    EXPECT_EQ(Pack(type, input, {10, 20, 8192}), any ? whole : Result{-EINVAL});
    EXPECT_EQ(Unpack(type, whole.data, 8192, {10, 30}).rc, any ? 8192 : -EINVAL);
    EXPECT_EQ(Pack(type, input, {whole.data.size() - 1}).rc, -E2BIG);
    // 5 and n - 6 bytes add up to n - 1, one too few for the block.
    EXPECT_EQ(Pack(type, input, {5, whole.data.size() - 6}).rc, -E2BIG);
  }
}

TEST(Compressor, PaddingAfterAnLz4OrZlibBlockIsIgnored) {
  const Bytes input = SampleData(3);
  for (uint8_t type : {Type::LZ4, Type::ZLIB}) {
    Bytes block = Pack(type, input).data;
    block.resize(9000, 0xFF);
    EXPECT_EQ(Unpack(type, block).data, input);
    // The first cut is one past the longest block that is kept, so the data ends in the first
    // piece and padding follows in both. With the cut at 100 the data itself crosses over.
    EXPECT_EQ(Unpack(type, block, 8192, {7169}).data, input);
    EXPECT_EQ(Unpack(type, block, 8192, {100}).data, input);
  }
}

// Of 8192 bytes an eighth is 1024, so a block may have at most 7168. The amount of noise moves the
// packed size across that limit in small steps, and the longest block accepted has to come right
// up to it.
TEST(Compressor, KeepsOnlyWhatSavesAnEighth) {
  for (uint8_t type : kTypes) {
    SCOPED_TRACE(CompressionName(type));
    size_t longest = 0;
    for (size_t noise = 6800; noise < 7300; ++noise) {
      Bytes input = Noise(8192);
      std::fill(input.begin() + noise, input.end(), 0);
      const Result result = Pack(type, input);
      ASSERT_THAT(result.rc, testing::AnyOf(0, -E2BIG));
      longest = std::max(longest, result.data.size());
    }
    EXPECT_LE(longest, 7168u);
    EXPECT_GE(longest, type == Type::LZF ? 7165u : 7168u);
    for (size_t size = 0; size <= 8; ++size) EXPECT_EQ(Pack(type, Bytes(size)).rc, -E2BIG);
  }
  EXPECT_EQ(Pack(Type::OFF, Bytes(8192)).rc, -EINVAL);
}

// 70000 bytes of noise and 130000 zeros save well over an eighth, so it is the block's own length,
// beyond the 65535 that len can hold, that is refused.
TEST(Compressor, OutputBeyondTheStagingBufferOr16BitsIsRefused) {
  Bytes input = Noise(70'000);
  input.resize(200'000);
  EXPECT_EQ(Pack(Type::LZF, input, {200'000}).rc, -E2BIG);
  EXPECT_EQ(Pack(Type::LZF, input, {10, 200'000}).rc, -E2BIG);
  EXPECT_EQ(Pack(Type::LZ4, input, {200'000}).rc, -E2BIG);
  EXPECT_EQ(Pack(Type::ZLIB, input, {200'000}).rc, Z_BUF_ERROR);

  const Bytes large = SampleData(4, 70'000);
  EXPECT_EQ(LibraryUnpack(Type::LZF, Pack(Type::LZF, large, {70'000}).data), large);
}

TEST(Compressor, ReportsWhatIsWrongWithABlock) {
  const Bytes text = SampleData(5, 6000);
  const Bytes zlib = LibraryPack(Type::ZLIB, text);
  // In the hand-made LZF blocks, 0x20 1 copies three bytes from distance 2 when only one has been
  // written, E0 1 lacks its distance byte, and 2 announces three literals where two follow. LZF
  // data that is longer than expected just stops at outLen, whereas data that is shorter is an
  // error.
  const struct {
    const char* what;
    uint32_t type;
    Bytes block;
    int outLen, rc;
  } kCases[] = {
      {"unknown code", 4, {0, 0}, 1, -EINVAL},
      {"no input", Type::LZ4, {}, 8192, -EINVAL},
      {"longer than expected", Type::LZF, LibraryPack(Type::LZF, text), 5990, 5990},
      {"shorter than expected", Type::LZF, LibraryPack(Type::LZF, text), 6001, -EBADE},
      {"match before the start", Type::LZF, {0, 'a', 0x20, 1}, 4, -E2BIG},
      {"cut in a match", Type::LZF, {0, 'a', 0xE0, 1}, 1, -E2BIG},
      {"cut in a run", Type::LZF, {2, 'a', 'b'}, 2, -E2BIG},
      {"oversized block", Type::LZF, Bytes(65536 + 2), 1, -E2BIG},
      {"short block", Type::LZ4, LibraryPack(Type::LZ4, text), 6000, -EBADE},
      {"too much expected", Type::LZ4, LibraryPack(Type::LZ4, Bytes(9000)), 9000, -EBADE},
      {"shorter than expected", Type::ZLIB, zlib, 6001, -EBADE},
      {"truncated", Type::ZLIB, {zlib.begin(), zlib.end() - 1}, 6000, Z_DATA_ERROR},
      {"oversized data", Type::ZLIB, LibraryPack(Type::ZLIB, SampleData(5, 9000)), 8192,
       Z_BUF_ERROR},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Unpack(c.type, c.block, c.outLen).rc, c.rc)
        << CompressionName(c.type) << ": " << c.what;
  }
}

TEST(Compressor, SurvivesTruncatedAndMutatedBlocks) {
  // Failed expectations print to stdout as well, so what is captured here is repeated by the last
  // line if something failed.
  testing::internal::CaptureStdout();
  std::mt19937 random(6);
  for (uint8_t type : kTypes) {
    for (int round = 0; round < 2000; ++round) {
      static Bytes sound;
      // The block is kept for a hundred rounds; round 0 replaces it for each type, so no type sees
      // another's block.
      if (round % 100 == 0) sound = Pack(type, SampleData(round)).data;
      Bytes block = sound;
      const bool truncated = round % 3 == 0;
      if (truncated) {
        block.resize(1 + random() % (block.size() - 1));
      } else {
        for (int n = 1 + random() % 4; n > 0; --n) block[random() % block.size()] = random();
      }
      std::vector<size_t> cuts;
      if (random() % 2 == 0) cuts.push_back(1 + random() % block.size());
      // A truncated block is always asked for the full 8192 bytes, which it can no longer give, so
      // it has to fail.
      const int outLen = truncated || random() % 2 == 0 ? 8192 : random() % 8192;
      const Result result = Unpack(type, block, outLen, cuts);
      // A changed byte can still decode to the right length with wrong contents, so only the code
      // is checked, not the data.
      EXPECT_TRUE(result.rc < 0 || (result.rc == outLen && !truncated)) << "round " << round;
    }
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(HasFailure()) << printed;
}

}  // namespace
}  // namespace vekt::fs

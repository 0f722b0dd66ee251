// Hostile compressed blocks of every code, in one or two pieces, into exactly the room that the
// decoders are promised; then the input itself, compressed and expanded again.

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/compressor.h"
#include "fuzz/fuzz.h"

using namespace vekt::fs;

namespace {

constexpr uint32_t kCodes[] = {CompressionType::OLD_LZF, CompressionType::LZF, CompressionType::LZ4,
                               CompressionType::ZLIB, CompressionType::OFF};

void Expand(uint32_t code, int outLen, size_t cut, const std::vector<uint8_t>& block) {
  // Each piece in an allocation of its own, so that reading past either is seen.
  cut = std::min(cut, block.size());
  const auto first = std::make_unique<uint8_t[]>(cut);
  const auto second = std::make_unique<uint8_t[]>(block.size() - cut);
  std::copy(block.begin(), block.begin() + cut, first.get());
  std::copy(block.begin() + cut, block.end(), second.get());
  const iovec pieces[2] = {{first.get(), cut}, {second.get(), block.size() - cut}};
  const int numPieces = cut == block.size() ? 1 : 2;

  const auto out = std::make_unique<uint8_t[]>(CompressChunkSize);
  const int result = Compressor::Decompress(code, pieces, numPieces, out.get(), outLen);
  FUZZ_CHECK(result == outLen || result < 0);
}

void RoundTrip(uint32_t code, std::vector<uint8_t> plain) {
  if (code == CompressionType::OFF) return;
  // LZ4 blocks are always whole; repeating the input gives the others something to find too.
  const size_t length = code == CompressionType::LZ4 ? CompressChunkSize : plain.size() * 2;
  if (plain.empty() || length > CompressChunkSize) return;
  for (size_t i = plain.size(); i < length; ++i) plain.push_back(plain[i % plain.size()]);
  plain.resize(length);

  const auto packed = std::make_unique<uint8_t[]>(CompressChunkSize);
  iovec out = {packed.get(), CompressChunkSize};
  uint16_t packedLen = 0;
  const int err =
      Compressor::Compress(code, plain.data(), plain.size(), &out, 1, &packedLen, nullptr);
  if (err == -E2BIG) return;  // Saved too little to be kept.
  FUZZ_CHECK(err == 0);
  FUZZ_CHECK(packedLen > 0 && packedLen <= CompressChunkSize);

  const auto exact = std::make_unique<uint8_t[]>(packedLen);
  std::memcpy(exact.get(), packed.get(), packedLen);
  const iovec in = {exact.get(), packedLen};
  const auto back = std::make_unique<uint8_t[]>(CompressChunkSize);
  const int result = Compressor::Decompress(code, &in, 1, back.get(), static_cast<int>(length));
  FUZZ_CHECK(result == static_cast<int>(length));
  FUZZ_CHECK(std::memcmp(back.get(), plain.data(), length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t code = in.PickValueInArray(kCodes);
  const int outLen = in.ConsumeIntegralInRange<int>(0, CompressChunkSize);
  const size_t cut = in.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> block = in.ConsumeRemainingBytes<uint8_t>();
  Expand(code, outLen, cut, block);
  RoundTrip(code, block);
  return 0;
}

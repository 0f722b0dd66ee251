#include "compress/lzf.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compress/block_io.h"

namespace vekt::fs {
namespace {

constexpr int kMaxPieces = 2;
constexpr size_t kMaxLiterals = 32;
constexpr size_t kMaxMatch = 264;
constexpr size_t kMaxDistance = 8192;
constexpr size_t kLongMatch = 7;  // The length code after which a length byte follows.

static_assert(std::endian::native == std::endian::little, "MatchLength compares whole words");

// Three bytes, the first one highest.
uint32_t Triple(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

size_t Slot(uint32_t triple) { return ((triple >> 11) - triple) & 0x1FFF; }

// How many bytes to copy from `ref`, whose first three are known to match; `left` bytes of input
// remain. A match leaves the last two for a literal run, except that one with room for more than
// 16 bytes may always reach 19: the same input must give the same block on every client.
size_t MatchLength(const uint8_t* ref, const uint8_t* at, size_t left) {
  size_t limit = std::min(left - 2, kMaxMatch);
  if (limit > 16) limit = std::max<size_t>(limit, 19);
  size_t len = 3;
  for (; len + 8 <= limit; len += 8) {
    uint64_t a, b;
    memcpy(&a, ref + len, 8);
    memcpy(&b, at + len, 8);
    if (a != b) return len + std::countr_zero(a ^ b) / 8;
  }
  while (len < limit && ref[len] == at[len]) ++len;
  return len;
}

// Writes tokens. One byte is always set aside for the control byte of the open literal run.
class TokenWriter {
 public:
  explicit TokenWriter(std::span<uint8_t> out) : out_(out.data()), size_(out.size()) {}

  bool HasRoom(size_t bytes) const { return pos_ + bytes <= size_; }
  bool HasRoomForMatch() const { return HasRoom(literals_ == 0 ? 4 : 5); }

  void Literal(uint8_t byte) {
    out_[pos_++] = byte;
    if (++literals_ == kMaxLiterals) {
      CloseRun();
      ++pos_;
    }
  }

  void Match(size_t distance, size_t len) {
    CloseRun();
    const size_t offset = distance - 1;
    const size_t code = len - 2;
    out_[pos_++] = static_cast<uint8_t>(std::min(code, kLongMatch) << 5 | offset >> 8);
    if (code >= kLongMatch) out_[pos_++] = static_cast<uint8_t>(code - kLongMatch);
    out_[pos_++] = static_cast<uint8_t>(offset);
    ++pos_;
  }

  size_t Finish() {
    CloseRun();
    return pos_;
  }

 private:
  void CloseRun() {
    if (literals_ == 0) {
      --pos_;
    } else {
      out_[pos_ - literals_ - 1] = static_cast<uint8_t>(literals_ - 1);
      literals_ = 0;
    }
  }

  uint8_t* const out_;
  const size_t size_;
  size_t pos_ = 1;
  size_t literals_ = 0;
};

// Returns the compressed length, or 0 when the output does not fit.
size_t CompressI(const uint8_t* in, size_t size, std::span<uint8_t> out, uint16_t (&table)[8192]) {
  if (size < 3) return 0;
  memset(table, 0, sizeof(table));
  TokenWriter writer(out);
  size_t pos = 0;
  uint32_t triple = Triple(in) >> 8;
  while (pos + 2 < size) {
    triple = (triple << 8 | in[pos + 2]) & 0xFFFFFF;
    uint16_t& entry = table[Slot(triple)];
    const size_t ref = entry;
    entry = static_cast<uint16_t>(pos);

    uint32_t differing = 1;
    if (pos + 4 < size) {
      uint32_t a, b;
      memcpy(&a, in + ref, 4);
      memcpy(&b, in + pos, 4);
      differing = (a ^ b) << 8;
    }
    if (differing != 0 || pos - ref - 1 >= kMaxDistance) {
      if (!writer.HasRoom(1)) return 0;
      writer.Literal(in[pos++]);
      continue;
    }

    if (!writer.HasRoomForMatch()) return 0;
    const size_t len = MatchLength(in + ref, in + pos, size - pos);
    writer.Match(pos - ref, len);
    pos += len;
    if (pos + 2 >= size) break;
    triple = Triple(in + pos - 1);
    table[Slot(triple)] = static_cast<uint16_t>(pos - 1);
  }
  if (!writer.HasRoom(3)) return 0;
  while (pos < size) writer.Literal(in[pos++]);
  return writer.Finish();
}

// Copies front to back, so that a match may overlap its own output. `room` bytes may be written.
void CopyMatch(uint8_t* to, size_t distance, size_t len, size_t room) {
  const uint8_t* from = to - distance;
  if (distance >= 16 && len + 15 <= room) {
    for (size_t i = 0; i < len; i += 16) memcpy(to + i, from + i, 16);
  } else if (distance == 1) {
    memset(to, *from, len);
  } else {
    for (size_t i = 0; i < len; ++i) to[i] = from[i];
  }
}

// Returns the number of bytes produced, stopping before a token that would pass `capacity`, or 0
// for a malformed block. Copies are rounded up to whole words only within the first `expected`
// bytes, so a sound block leaves whatever follows it alone.
size_t DecompressI(std::span<const uint8_t> block, uint8_t* out, size_t expected, size_t capacity) {
  const uint8_t* in = block.data();
  const uint8_t* const end = in + block.size();
  size_t produced = 0;
  while (in != end) {
    const size_t control = *in++;
    const size_t left = end - in;
    const size_t room = expected > produced ? expected - produced : 0;
    if (control < kMaxLiterals) {
      const size_t len = control + 1;
      if (left >= kMaxLiterals && room >= kMaxLiterals) {
        memcpy(out + produced, in, kMaxLiterals);
      } else {
        if (produced + len > capacity) break;
        if (len > left) return 0;
        memcpy(out + produced, in, len);
      }
      in += len;
      produced += len;
      continue;
    }
    size_t len = control >> 5;
    if (left < (len == kLongMatch ? 2 : 1)) return 0;
    if (len == kLongMatch) len += *in++;
    len += 2;
    const size_t distance = ((control & 31) << 8 | *in++) + 1;
    if (produced + len > capacity) break;
    if (distance > produced) return 0;
    CopyMatch(out + produced, distance, len, room);
    produced += len;
  }
  return produced;
}

}  // namespace

int LZF::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
                  uint32_t* crc, CompressorScratchMem* scratch) const {
  if (nvec == 0 || ovec[0].iov_len == 0) return -E2BIG;
  const size_t bound = std::min<size_t>(MaxCompressedLen(inLen), UINT16_MAX);
  size_t room = 0;
  int pieces = 0;
  while (pieces < nvec && room < bound) room += std::min(ovec[pieces++].iov_len, bound - room);
  if (pieces > kMaxPieces) return -EINVAL;

  LZFScratchMem& memory = scratch->lzfScratch;
  const bool inPlace = pieces == 1;
  const std::span<uint8_t> out =
      inPlace ? std::span(static_cast<uint8_t*>(ovec[0].iov_base), room)
              : std::span(memory.ioBuf, std::min(room, sizeof(memory.ioBuf)));
  const size_t len = CompressI(inBuf, inLen, out, memory.table);
  if (len == 0) return -E2BIG;
  if (!inPlace) return ScatterBlock(out.first(len), inLen, ovec, pieces, retLen, crc);
  ReportBlock(out.first(len), retLen, crc);
  return 0;
}

int LZF::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                    CompressorScratchMem* scratch) const {
  if (nvec > kMaxPieces) return -EINVAL;
  const std::span<const uint8_t> block =
      nvec == 1 ? std::span(static_cast<const uint8_t*>(ivec[0].iov_base), ivec[0].iov_len)
                : JoinPieces(ivec, nvec, scratch->lzfScratch.ioBuf);
  if (block.size() >= CompressChunkSize) return -E2BIG;

  const size_t expected = std::min(outLen, CompressChunkSize);
  const size_t capacity = std::min<size_t>(expected + kMaxMatch, CompressChunkSize);
  const int produced = static_cast<int>(DecompressI(block, outBuf, expected, capacity));
  if (produced == 0) return -E2BIG;
  if (produced < outLen) {
    printf("inflate EBADE: ret:%d outLen:%d", produced, outLen);
    return -EBADE;
  }
  return outLen;
}

}  // namespace vekt::fs

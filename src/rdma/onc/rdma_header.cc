/*
 * Decodes the transport header in place. One bounded walk over the received bytes checks that the
 * lists fit and records their offsets and counts; the segment readers then compute positions from
 * these without checking again, so they need the same buffer and a header that passed the walk.
 * The parser adds the version and type tests and turns the outcome into an answer code. The
 * printer uses the walk alone, and so can also show headers of other types.
 */
#include "rdma/onc/rdma_header.h"

#include <arpa/inet.h>

#include <cstring>

#include "rdma/trace/rdma_trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kWord = 4;
constexpr size_t kSegment = 16;
// An entry's own discriminator counts as part of it: 4 bytes present flag, 4 position, 16 segment.
constexpr size_t kReadEntry = 24;

// A cursor over the received bytes that refuses to move or read past them.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t length, size_t at) : data_(data), length_(length), at_(at) {}

  // The host-order word at the cursor, or false when it does not fit.
  bool Word(uint32_t* value) const {
    if (!Fits(kWord)) return false;
    uint32_t wire;
    // Copied rather than dereferenced, as the received bytes need not be aligned for a 32-bit
    // load.
    memcpy(&wire, data_ + at_, kWord);
    *value = ntohl(wire);
    return true;
  }
  // The first test keeps the subtraction from wrapping, and no sum is formed that could overflow.
  // With length 28 and the cursor at 24, 4 bytes fit and 8 do not.
  bool Fits(uint64_t bytes) const { return at_ <= length_ && bytes <= length_ - at_; }
  bool Skip(uint64_t bytes) {
    if (!Fits(bytes)) return false;
    at_ += static_cast<size_t>(bytes);
    return true;
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t at_;
};

uint32_t WordAt(const uint8_t* msg, size_t at) {
  uint32_t wire;
  memcpy(&wire, msg + at, kWord);
  return ntohl(wire);
}

OncRdmaSegment SegmentAt(const uint8_t* msg, size_t at) {
  return {WordAt(msg, at), WordAt(msg, at + 4), xdr_decode_hyper(msg + at + 8)};
}

// A present list of segments: its count, then the segments, which must all have arrived.
bool SegmentArray(Cursor* cursor, uint32_t* count) {
  // The cursor stands on the count here, with the discriminator already passed. Word does not move
  // it, hence the Skip.
  if (!cursor->Word(count) || !cursor->Skip(kWord)) return false;
  // The product needs 64 bits: a count of 0x10000000 times 16 would wrap to 0 in 32 bits and pass
  // as an empty list.
  return cursor->Skip(uint64_t{*count} * kSegment);
}

}  // namespace

uint64_t xdr_decode_hyper(const void* at) {
  const auto* bytes = static_cast<const uint8_t*>(at);
  return uint64_t{WordAt(bytes, 0)} << 32 | WordAt(bytes, 4);
}

int OncParseRdmaHeader(const uint8_t* msg, size_t dataLen, OncRdmaHeader* out) {
  // The walk stores the version before it can fail, so it may be tested here. Twelve bytes with
  // version 2 give RDMA_ERR_VERS, with version 1 RDMA_ERR_BADHEADER; under 8 bytes there is no
  // version to judge.
  if (!OncWalkRdmaHeader(msg, dataLen, out)) {
    // A version this side does not know is answered as such, whatever follows it.
    return dataLen >= 8 && ntohl(out->vers) != kOncRdmaVersion ? RDMA_ERR_VERS : RDMA_ERR_BADHEADER;
  }
  if (ntohl(out->vers) != kOncRdmaVersion) return RDMA_ERR_VERS;
  if (out->type != RDMA_MSG) return RDMA_ERR_BADHEADER;
  return 0;
}

bool OncWalkRdmaHeader(const uint8_t* msg, size_t dataLen, OncRdmaHeader* out) {
  *out = OncRdmaHeader{};
  // Must stay ahead of the length test, since OncParseRdmaHeader reads the version of headers that
  // are too short to walk.
  if (dataLen >= 8) memcpy(&out->vers, msg + 4, kWord);
  if (dataLen < kOncRdmaMinHeader) return false;
  memcpy(&out->xid, msg, kWord);
  out->credit = WordAt(msg, 8);
  out->type = WordAt(msg, 12);

  Cursor cursor(msg, dataLen, out->readList);
  uint32_t word = 0;
  // Each turn consumes 24 received bytes, so the peer cannot make the loop or numReads outgrow
  // dataLen.
  for (;;) {
    if (!cursor.Word(&word)) return false;
    if (word == 0) break;
    if (!cursor.Skip(kReadEntry)) return false;
    out->numReads++;
  }
  // Passes the zero that ended the list; it cannot fail, as Word has just read that same word.
  cursor.Skip(kWord);

  out->writeList = cursor.at();
  if (!cursor.Word(&word) || !cursor.Skip(kWord)) return false;
  if (word != 0) {
    out->hasWriteChunk = true;
    // A count of zero is accepted: hasWriteChunk is then true with writeSegments 0.
    if (!SegmentArray(&cursor, &out->writeSegments)) return false;
    // The list goes on while its discriminators are non-zero: one chunk is all this side serves.
    if (!cursor.Word(&word) || word != 0) return false;
    cursor.Skip(kWord);
  }

  out->replyChunk = cursor.at();
  if (!cursor.Word(&word) || !cursor.Skip(kWord)) return false;
  if (word != 0) {
    out->hasReplyChunk = true;
    if (!SegmentArray(&cursor, &out->replySegments)) return false;
  }
  // Without chunks the offsets are 16, 20 and 24, and the length is 28. A write chunk of one
  // segment adds count, segment and closing discriminator, 24 bytes: replyChunk is 48 and the
  // length 52.
  out->length = cursor.at();
  return true;
}

OncRdmaSegment OncReadSegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index,
                              uint32_t* position) {
  // The index must be below numReads. Entry 0 starts at 16, with its position at 20 and its
  // segment at 24.
  const size_t entry = header.readList + size_t{index} * kReadEntry;
  if (position != nullptr) *position = WordAt(msg, entry + 4);
  return SegmentAt(msg, entry + 8);
}

OncRdmaSegment OncWriteSegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index) {
  // The 8 bytes passed over are the discriminator and the segment count.
  return SegmentAt(msg, header.writeList + 8 + size_t{index} * kSegment);
}

OncRdmaSegment OncReplySegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index) {
  return SegmentAt(msg, header.replyChunk + 8 + size_t{index} * kSegment);
}

void OncPrintRdmaHeader(const uint8_t* msg, size_t dataLen, const char* label) {
  // The four fixed words are printed without a walk, so 16 bytes must be there.
  if (!RdmaTraceOn(Debug) || dataLen < 16) return;
  if (label == nullptr) label = "(nil)";
  RdmaTrace(Debug, "===============%s-Rdma Header START ===========", label);
  RdmaTrace(Debug, "rdma_xid:%u", WordAt(msg, 0));
  RdmaTrace(Debug, "rdma_vers:%d", static_cast<int>(WordAt(msg, 4)));
  RdmaTrace(Debug, "rdma_credits:%d", static_cast<int>(WordAt(msg, 8)));
  RdmaTrace(Debug, "rdma_type:%d", static_cast<int>(WordAt(msg, 12)));
  // The lists are printed only when the whole header lies within the bytes given.
  OncRdmaHeader header;
  if (OncWalkRdmaHeader(msg, dataLen, &header)) {
    if (header.numReads == 0) RdmaTrace(Debug, "read chunk: zero buffers");
    for (uint32_t i = 0; i < header.numReads; i++) {
      uint32_t position = 0;
      const OncRdmaSegment s = OncReadSegment(msg, header, i, &position);
      RdmaTrace(Debug, "read chunk: postion:%u, handle:%u, length:%u, offset:%llx", position,
                s.handle, s.length, static_cast<unsigned long long>(s.offset));
    }
    if (!header.hasWriteChunk) RdmaTrace(Debug, "write chunk: zero buffers");
    for (uint32_t i = 0; i < header.writeSegments; i++) {
      const OncRdmaSegment s = OncWriteSegment(msg, header, i);
      RdmaTrace(Debug, "wr chunk[%d]: handle:%u, length:%u, offset:%llx", static_cast<int>(i),
                s.handle, s.length, static_cast<unsigned long long>(s.offset));
    }
    if (!header.hasReplyChunk) RdmaTrace(Debug, "reply chunk: zero buffers");
    for (uint32_t i = 0; i < header.replySegments; i++) {
      const OncRdmaSegment s = OncReplySegment(msg, header, i);
      RdmaTrace(Debug, "reply chunk[%d]: handle:%u, length:%u, offset:%llx", static_cast<int>(i),
                s.handle, s.length, static_cast<unsigned long long>(s.offset));
    }
    RdmaTrace(Debug, "Header size: %lld", static_cast<long long>(header.length));
  }
  RdmaTrace(Debug, "==============%s-Rdma Header END ===============", label);
}

}  // namespace vekt::fs

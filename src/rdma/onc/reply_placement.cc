#include "rdma/onc/reply_placement.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vekt::fs {
namespace {

constexpr size_t kFixed = 16;
constexpr size_t kXdrWord = 4;
constexpr size_t kSegmentLength = 16;

// Fills the segments in order with `length` bytes; what they cannot hold is left in `*rest`.
std::vector<OncRdmaSegment> Fill(const std::vector<OncRdmaSegment>& segments, size_t length,
                                 size_t* rest) {
  std::vector<OncRdmaSegment> pieces;
  for (const OncRdmaSegment& segment : segments) {
    if (length == 0) break;
    const size_t take = std::min<size_t>(segment.length, length);
    if (take == 0) continue;
    pieces.push_back({segment.handle, static_cast<uint32_t>(take), segment.offset});
    length -= take;
  }
  *rest = length;
  return pieces;
}

size_t HeaderLength(const OncReplyPlacement& placement) {
  const bool echoesWrites = !placement.dataWrites.empty();
  size_t length = kFixed + kXdrWord;  // The fixed words and the empty read list.
  length += echoesWrites ? 2 * kXdrWord + kSegmentLength * placement.dataWrites.size() + kXdrWord
                         : kXdrWord;
  length += placement.type == RDMA_NOMSG
                ? 2 * kXdrWord + kSegmentLength * placement.replyWrites.size()
                : kXdrWord;
  return length;
}

void Put(uint8_t** at, uint32_t value) {
  const uint32_t wire = htonl(value);
  memcpy(*at, &wire, kXdrWord);
  *at += kXdrWord;
}

void PutSegments(uint8_t** at, const std::vector<OncRdmaSegment>& segments) {
  Put(at, 1);
  Put(at, static_cast<uint32_t>(segments.size()));
  for (const OncRdmaSegment& segment : segments) {
    Put(at, segment.handle);
    Put(at, segment.length);
    Put(at, static_cast<uint32_t>(segment.offset >> 32));
    Put(at, static_cast<uint32_t>(segment.offset));
  }
}

}  // namespace

OncReplyPlacement OncPlaceRdmaReply(const uint8_t* call, const OncRdmaHeader& header,
                                    size_t replyHeaderLen, size_t dataLen) {
  OncReplyPlacement placement;
  std::vector<OncRdmaSegment> writeChunk, replyChunk;
  for (uint32_t i = 0; i < header.writeSegments; i++)
    writeChunk.push_back(OncWriteSegment(call, header, i));
  for (uint32_t i = 0; i < header.replySegments; i++)
    replyChunk.push_back(OncReplySegment(call, header, i));

  // The data goes into a write chunk that has room for it; a chunk without segments is as absent.
  size_t inlineData = dataLen;
  if (dataLen != 0 && !writeChunk.empty()) {
    size_t rest = 0;
    placement.dataWrites = Fill(writeChunk, dataLen, &rest);
    // Only the XDR round-up of data that ends within the chunk may stay out of it.
    size_t placed = dataLen - rest;
    if (rest > 3 || (rest != 0 && ((placed + 3) & ~size_t{3}) != dataLen)) {
      placement.error = EMSGSIZE;
      return placement;
    }
    inlineData = 0;
  }

  const size_t replyLength = replyHeaderLen + inlineData;
  placement.type = RDMA_MSG;
  const size_t inlineHeader = HeaderLength(placement);
  // A client that offers a reply chunk gets the reply there, unless its data went into the write
  // chunk and the rest fits in the send.
  const bool fitsInline = inlineHeader + replyLength <= kOncRdmaInlineLimit;
  const bool useReplyChunk = !replyChunk.empty() && (placement.dataWrites.empty() || !fitsInline);
  if (useReplyChunk) {
    size_t rest = 0;
    placement.replyWrites = Fill(replyChunk, replyLength, &rest);
    if (rest != 0) {
      placement.error = EMSGSIZE;
      placement.replyWrites.clear();
      return placement;
    }
    placement.type = RDMA_NOMSG;
  } else if (!fitsInline) {
    placement.error = EMSGSIZE;
    return placement;
  }
  placement.headerLength = HeaderLength(placement);
  return placement;
}

size_t OncWriteReplyHeader(const OncReplyPlacement& placement, const OncRdmaHeader& call,
                           uint32_t credits, uint8_t* out) {
  uint8_t* at = out;
  memcpy(at, &call.xid, kXdrWord);
  memcpy(at + kXdrWord, &call.vers, kXdrWord);
  at += 2 * kXdrWord;
  Put(&at, credits);
  Put(&at, placement.type);
  Put(&at, 0);  // No read list.
  if (placement.dataWrites.empty()) {
    Put(&at, 0);
  } else {
    PutSegments(&at, placement.dataWrites);
    Put(&at, 0);  // One write chunk only.
  }
  if (placement.type == RDMA_NOMSG) {
    PutSegments(&at, placement.replyWrites);
  } else {
    Put(&at, 0);
  }
  return static_cast<size_t>(at - out);
}

}  // namespace vekt::fs

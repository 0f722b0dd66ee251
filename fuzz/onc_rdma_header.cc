// Transport headers of ONC RPC over RDMA as a client may send them: the walk either refuses the
// header with a code of the protocol or finds every list it names within the bytes that arrived.
// An accepted header is then answered: the reply is placed in the chunks it offers, with sizes
// taken from its transaction id and credit words, and the header written for that placement is
// walked back.

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rdma/onc/rdma_header.h"
#include "rdma/onc/reply_placement.h"

using namespace vekt::fs;

namespace {

// The pieces of a placement lie in order within the client's segments, each from the start of
// its own segment, and together they hold `length` bytes.
uint64_t CheckPieces(const std::vector<OncRdmaSegment>& pieces,
                     const std::vector<OncRdmaSegment>& offered) {
  uint64_t total = 0;
  size_t next = 0;
  for (const OncRdmaSegment& piece : pieces) {
    while (next < offered.size() && offered[next].length == 0) next++;
    if (next == offered.size()) abort();
    const OncRdmaSegment& segment = offered[next++];
    if (piece.handle != segment.handle || piece.offset != segment.offset || piece.length == 0 ||
        piece.length > segment.length) {
      abort();
    }
    total += piece.length;
  }
  return total;
}

void CheckReply(const uint8_t* call, const OncRdmaHeader& header) {
  std::vector<OncRdmaSegment> writeChunk, replyChunk;
  for (uint32_t i = 0; i < header.writeSegments; i++)
    writeChunk.push_back(OncWriteSegment(call, header, i));
  for (uint32_t i = 0; i < header.replySegments; i++)
    replyChunk.push_back(OncReplySegment(call, header, i));
  const size_t dataLen = ntohl(header.xid) & 0xFFFFF;
  const size_t replyHeaderLen = header.credit & 0x1FFF;

  const OncReplyPlacement placement = OncPlaceRdmaReply(call, header, replyHeaderLen, dataLen);
  if (placement.error != 0) {
    if (placement.error != EMSGSIZE) abort();
    return;
  }
  const uint64_t inChunk = CheckPieces(placement.dataWrites, writeChunk);
  // Only the XDR round-up of data that ends within the write chunk may stay out of it.
  if (!placement.dataWrites.empty() &&
      (inChunk > dataLen || (dataLen > inChunk && ((inChunk + 3) & ~uint64_t{3}) != dataLen))) {
    abort();
  }
  const size_t replyLength = replyHeaderLen + (placement.dataWrites.empty() ? dataLen : 0);
  if (placement.type == RDMA_NOMSG) {
    if (CheckPieces(placement.replyWrites, replyChunk) != replyLength) abort();
  } else if (placement.type != RDMA_MSG || !placement.replyWrites.empty() ||
             placement.headerLength + replyLength > kOncRdmaInlineLimit) {
    abort();
  }

  // The header is written into exactly the room the placement gave, and reads back as it.
  std::unique_ptr<uint8_t[]> written(new uint8_t[placement.headerLength]);
  if (OncWriteReplyHeader(placement, header, 128, written.get()) != placement.headerLength) abort();
  OncRdmaHeader back;
  if (!OncWalkRdmaHeader(written.get(), placement.headerLength, &back) ||
      back.length != placement.headerLength || back.xid != header.xid || back.vers != header.vers ||
      back.credit != 128 || back.type != placement.type || back.numReads != 0 ||
      back.writeSegments != placement.dataWrites.size() ||
      back.hasWriteChunk != !placement.dataWrites.empty() ||
      back.replySegments != placement.replyWrites.size() ||
      back.hasReplyChunk != (placement.type == RDMA_NOMSG)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the bytes that arrived, so that any read past them is seen.
  std::unique_ptr<uint8_t[]> arrived(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) memcpy(arrived.get(), data, size);
  OncRdmaHeader header;
  const int code = OncParseRdmaHeader(arrived.get(), size, &header);
  if (code != 0) {
    if (code != RDMA_ERR_VERS && code != RDMA_ERR_BADHEADER) abort();
    return 0;
  }
  if (header.length > size || header.replyChunk >= header.length ||
      header.writeList >= header.replyChunk) {
    abort();
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < header.numReads; i++)
    sum += OncReadSegment(arrived.get(), header, i).length;
  OncPrintRdmaHeader(arrived.get(), size, "REQUEST");
  CheckReply(arrived.get(), header);
  // The lengths are summed so that every segment read counts.
  volatile uint64_t seen = sum;
  (void)seen;
  return 0;
}

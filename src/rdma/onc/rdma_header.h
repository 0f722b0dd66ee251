// The transport header of ONC RPC over RDMA, version 1, as a client sends it before each call:
// transaction id, version, credits, type and the three chunk lists. Every word is big-endian on the
// wire and is read where it lies, in the receive buffer; the walk never reads past the bytes that
// arrived.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdma/work/error_header.h"

namespace vekt::fs {

inline constexpr uint32_t kOncRdmaVersion = 1;
// A header without chunks: four fixed words and three absent lists.
inline constexpr size_t kOncRdmaMinHeader = 28;

// One buffer of the peer: its remote key, length and address, in host order.
struct OncRdmaSegment {
  uint32_t handle = 0;
  uint32_t length = 0;
  uint64_t offset = 0;
};

// Where the parts of a received header lie, as offsets from its start, and what they hold.
struct OncRdmaHeader {
  uint32_t xid = 0;   // As it stands on the wire: a reply echoes it unconverted.
  uint32_t vers = 0;  // Likewise.
  uint32_t credit = 0;
  uint32_t type = 0;
  size_t readList = 16;   // The read list's first discriminator.
  size_t writeList = 0;   // The write list's discriminator.
  size_t replyChunk = 0;  // The reply chunk's discriminator.
  size_t length = 0;      // Where the call's RPC message starts.
  uint32_t numReads = 0;
  bool hasWriteChunk = false;
  uint32_t writeSegments = 0;
  bool hasReplyChunk = false;
  uint32_t replySegments = 0;
};

// An unsigned 64-bit value of two big-endian words, the first the high half.
uint64_t xdr_decode_hyper(const void* at);

// Walks the header of a call of `dataLen` received bytes. 0 with `out` filled, or the error code
// to answer with: RDMA_ERR_VERS for a version other than 1, RDMA_ERR_BADHEADER for a header that
// does not fit in what arrived, has more than one write chunk, or is not a call this side serves
// (only RDMA_MSG is: a long call's RDMA_NOMSG is not).
int OncParseRdmaHeader(const uint8_t* msg, size_t dataLen, OncRdmaHeader* out);

// The walk alone, for a header of any type: false when it does not fit in `dataLen` bytes or has
// more than one write chunk.
bool OncWalkRdmaHeader(const uint8_t* msg, size_t dataLen, OncRdmaHeader* out);

// The segment `index` of the read list (24 bytes an entry: present, position, segment), of the
// write chunk or of the reply chunk of a header that OncParseRdmaHeader accepted. The read
// entry's position goes to `position`.
OncRdmaSegment OncReadSegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index,
                              uint32_t* position = nullptr);
OncRdmaSegment OncWriteSegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index);
OncRdmaSegment OncReplySegment(const uint8_t* msg, const OncRdmaHeader& header, uint32_t index);

// Traces the header, line by line at DEBUG, under `label`; as far as it fits in `dataLen`.
void OncPrintRdmaHeader(const uint8_t* msg, size_t dataLen, const char* label);

}  // namespace vekt::fs

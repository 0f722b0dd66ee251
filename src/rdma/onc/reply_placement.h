// Where the reply to an ONC call that came over RDMA goes: its bulk data into the write chunk the
// client offered, the RPC reply in the send or in the client's reply chunk, and the transport
// header that says so. The placement is decided once, here, and the header written from it is the
// one whose size it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rdma/onc/rdma_header.h"

namespace vekt::fs {

// What a client may receive in one send: the transport header with the RPC reply after it.
inline constexpr size_t kOncRdmaInlineLimit = 4096;

struct OncReplyPlacement {
  // 0, or EMSGSIZE when the reply does not fit where the client lets it go: it is then answered
  // with RDMA_ERROR, code RDMA_ERR_BADHEADER.
  int error = 0;
  uint32_t type = RDMA_MSG;
  // The data's pieces, in order, one a write chunk segment with the bytes it takes. Bytes of the
  // data past them are the XDR round-up, which stays out of chunks.
  std::vector<OncRdmaSegment> dataWrites;
  // The RPC reply's pieces, when it goes into the reply chunk (RDMA_NOMSG): first the reply
  // header, then the data unless it went into the write chunk.
  std::vector<OncRdmaSegment> replyWrites;
  size_t headerLength = 0;  // Of the transport header that OncWriteReplyHeader writes.
};

// Places a reply of `replyHeaderLen` bytes of RPC reply header and `dataLen` bytes of data for a
// call whose header OncParseRdmaHeader accepted.
OncReplyPlacement OncPlaceRdmaReply(const uint8_t* call, const OncRdmaHeader& header,
                                    size_t replyHeaderLen, size_t dataLen);

// Writes the transport header of the placement at `out`, which has room for its headerLength:
// the call's transaction id and version as they stand, the credits granted, and each echoed
// segment with the client's handle and offset and the length written. Returns the length.
size_t OncWriteReplyHeader(const OncReplyPlacement& placement, const OncRdmaHeader& call,
                           uint32_t credits, uint8_t* out);

}  // namespace vekt::fs

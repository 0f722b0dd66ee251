// Transport headers of ONC RPC over RDMA as a client may send them: the walk either refuses the
// header with a code of the protocol or finds every list it names within the bytes that arrived.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rdma/onc/rdma_header.h"

using namespace vekt::fs;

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
  for (uint32_t i = 0; i < header.writeSegments; i++) {
    sum += OncWriteSegment(arrived.get(), header, i).length;
  }
  for (uint32_t i = 0; i < header.replySegments; i++) {
    sum += OncReplySegment(arrived.get(), header, i).length;
  }
  OncPrintRdmaHeader(arrived.get(), size, "REQUEST");
  // The lengths are summed so that every segment read counts.
  volatile uint64_t seen = sum;
  (void)seen;
  return 0;
}

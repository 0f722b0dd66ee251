/*
 * Writes an operation's state and its buffer lists to the trace, one message per list entry.
 */
#include "rdma/work/work_dump.h"

#include <infiniband/verbs.h>

#include "rdma/trace/rdma_trace.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {
void PrintRdmaWA(const RdmaWA* wa) {
  // Tested once up front, so with DEBUG off neither list is walked.
  if (!RdmaTraceOn(Debug)) return;
  RdmaTrace(Debug,
            "RdmaWa:%llx, alloc:%d, isRdmaOnc:%d, isWriteChunk:%d, isReplyChunk:%d, "
            "isReadChunk:%d, recvRdmaHSize:%d, replyRdmaHSize:%d, replyNfsHSize:%d, type:%d, "
            "svdErr:%d",
            Hex(wa), wa->alloc, wa->isRdmaOnc, wa->isWriteChunk, wa->isReplyChunk, wa->isReadChunk,
            wa->recvRdmaHSize, wa->replyRdmaHSize, wa->replyNfsHSize, static_cast<int>(wa->opType),
            wa->svdErr);
  // The null test matters when a length is set but no list is attached, as after Init, which
  // leaves inIov null.
  for (int i = 0; i < wa->iovLen && wa->inIov != nullptr; i++) {
    RdmaTrace(Debug, "iovec:%d, base:%llx, len:%zu", i, Hex(wa->inIov[i].iov_base),
              wa->inIov[i].iov_len);
  }
  for (int i = 0; i < wa->dataIovLen && wa->dataInIov != nullptr; i++) {
    RdmaTrace(Debug, "data_iovec:%d, base:%llx, len:%zu", i, Hex(wa->dataInIov[i].iov_base),
              wa->dataInIov[i].iov_len);
  }
}

// Has no level test of its own; the trace call filters each entry. With n at 0, sg is not read.
void DumpSgList(const ibv_sge* sg, int n) {
  for (int i = 0; i < n; i++) {
    RdmaTrace(Debug, "Sg addr[%d]:%llx, length:%d, lkey:%u", i,
              static_cast<unsigned long long>(sg[i].addr), static_cast<int>(sg[i].length),
              sg[i].lkey);
  }
}

}  // namespace vekt::fs

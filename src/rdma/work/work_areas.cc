/*
 * Resets a pooled RDMA operation for its next use by assigning fields one by one, so a field added
 * to the record needs its own line here.
 */
#include "rdma/work/work_areas.h"

namespace vekt::fs {

// startTime, numBytes, globalWA and idOwner are not touched and keep what the last use left in
// them.
void RdmaWA::Init() {
  alloc = isRdmaOnc = false;
  isWriteChunk = isReplyChunk = isReadChunk = false;
  connectInProgress = false;
  srcCpuQid = qid = port = 0;
  nvec = nfailed = 0;
  epoch = sessionId = 0;
  iid = svdErr = 0;
  recvRdmaHSize = replyRdmaHSize = replyNfsHSize = 0;
  rdmaSubmittedCnt = rdmaDoneCnt = 0;
  oncErrCode = 0;
  errIov = iovec{};
  iovLen = dataIovLen = 0;
  wrId.Init();
  wr = ibv_send_wr{};
  cbarg = doneCbarg = nullptr;
  cb = doneCb = waiterCb = nullptr;
  ep = nullptr;
  conn = nullptr;
  rdmaConn = nullptr;
  rdmaServer = nullptr;
  id = nullptr;
  event = nullptr;
  read_chunk = write_chunk = reply_chunk = call_data = nullptr;
  recvRdmaBuf = replyRdmaBuf = nullptr;
  inIov = dataInIov = nullptr;
  subWaHead = nullptr;
  nextWaiter = nullptr;
  rdmaAccessInfo.Clear();
  for (int i = 0; i < kMaxSegments; i++) localAddr[i] = remoteAddr[i] = iovec{};
  opType = None;
}

}  // namespace vekt::fs

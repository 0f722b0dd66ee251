// The records with which RDMA work travels between queues: a piece of a read or write, and the
// request to destroy a connection-manager id.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

#include "base/callback.h"
#include "dispatch/dispatch_wa.h"
#include "rdma/work/wr_id.h"

namespace vekt::fs {

struct RdmaWA;

// What a work area does; the endpoint runs it by this value. 10 and above are no type.
enum RdmaOpType : uint32_t {
  None = 0,
  AddConnection = 1,
  DeleteConnection = 2,
  Connect = 3,
  Disconnect = 4,
  Read = 5,
  Write = 6,
  SetRdmaAccessInfo = 7,
  PostRecv = 8,
  PostSend = 9,
};

// One piece of a read or write; its signalled completion goes to `cb` on `qid`.
struct RdmaSubWA {
  void Init() {
    opType = None;
    qid = 0;
    cbarg = nullptr;
    cb = nullptr;
    wrId.Init();
    wr = ibv_send_wr{};
    pRdmaWa = nullptr;
    nextSubWa = nullptr;
  }

  GlobalDispatchWA globalWA;
  RdmaOpType opType = None;
  uint16_t qid = 0;  // The parent's queue.
  void* cbarg = nullptr;
  CallbackFunc* cb = nullptr;
  RdmaWrId wrId;
  ibv_send_wr wr{};  // Kept here so that it outlives the post.
  uint32_t numBytes = 0;
  RdmaWA* pRdmaWa = nullptr;
  RdmaSubWA* nextSubWa = nullptr;
};

// Asks the queue that destroys ids to destroy `id`, then runs `cb` back on `cpuQid`.
struct RdmaFreeIdWA {
  void Init() {
    id = nullptr;
    iid = 0;
    cpuQid = 0;
    cbarg = nullptr;
    cb = nullptr;
  }

  GlobalDispatchWA globalWA;
  rdma_cm_id* id = nullptr;
  int iid = 0;
  uint16_t cpuQid = 0;
  void* cbarg = nullptr;
  CallbackFunc* cb = nullptr;
};

}  // namespace vekt::fs

// The identity that every posted work request carries as its wr_id, so that a completion leads
// straight back to the record that owns it.
#pragma once

#include <cstdint>

struct ibv_send_wr;
struct ibv_recv_wr;
struct rdma_cm_id;

namespace vekt::fs {

enum RdmaWrIdType : uint32_t {
  RdmaNone = 0,
  RdmaBuf = 1,    // A receive buffer.
  RdmaWa = 2,     // A whole RDMA operation.
  RdmaSubWa = 3,  // One piece of a read or write.
};

struct RdmaWrId {
  // The poster sets the post time, the id and the chain's length, so a reset keeps them.
  void Init() {
    wrIdType = RdmaNone;
    ptr = nullptr;
    bad_send_wr = nullptr;
    bad_recv_wr = nullptr;
  }
  uint64_t AsWrId() { return reinterpret_cast<uintptr_t>(this); }
  static RdmaWrId* FromWrId(uint64_t wrId) { return reinterpret_cast<RdmaWrId*>(wrId); }

  RdmaWrIdType wrIdType = RdmaNone;
  void* ptr = nullptr;
  ibv_send_wr* bad_send_wr = nullptr;
  ibv_recv_wr* bad_recv_wr = nullptr;
  uint64_t startTime = 0;  // When it was posted, in milliseconds.
  rdma_cm_id* cmId = nullptr;
  uint32_t requests =
      0;  // Work requests of the chain, which hold send-queue slots until it completes.
};

}  // namespace vekt::fs

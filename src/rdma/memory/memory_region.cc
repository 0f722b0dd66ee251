/*
 * Registers one address range with each usable device and keeps the resulting keys, one map per
 * device index. A map with a null `pd` stands for no device, and the later passes rely on that to
 * skip it. Refreshing keeps up to two registrations per map, while FillRkey hands out only the
 * newer one's key.
 */
#include "rdma/memory/memory_region.h"

#include <infiniband/verbs.h>

#include <cerrno>

#include "proto/rdma.pb.h"
#include "rdma/server/rdma_device.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"

namespace vekt::fs {

void RdmaMemoryRegion::Init(RdmaServer* server, const RdmaDevice* devices, void* rangeStart,
                            size_t rangeLen, int accessFlags) {
  DeInit();
  rdmaServer = server;
  start = rangeStart;
  len = rangeLen;
  access = accessFlags;
  for (MemoryMap& map : maps) map = MemoryMap{};
  for (int i = 0; i < kMaxRdmaDevices; i++) {
    const RdmaDevice& device = devices[i];
    if (device.pd == nullptr) continue;
    MemoryMap& map = maps[i];
    map.devId = device.devId;
    map.pd = device.pd;
    map.curr = _ibv_reg_mr != nullptr ? _ibv_reg_mr(device.pd, start, len, access) : nullptr;
    if (map.curr == nullptr) {
      RdmaTrace(Err, "ibv_reg_mr failed with %d for pd 0x%llx devId %d rdmaServer 0x%llx", errno,
                Hex(device.pd), static_cast<int>(device.devId), Hex(server));
      // The map keeps its `pd` and `devId`, so a later refresh tries this device again.
      continue;
    }
    RdmaTrace(Debug, "RdmaServer iid:%d qid:%d devId:%d mrBase:%llx, mrSize:%zu, mr:%llx, key:%u",
              server != nullptr ? server->iid : -1,
              server != nullptr ? static_cast<int>(server->qid) : -1,
              static_cast<int>(device.devId), Hex(start), len, Hex(map.curr), map.curr->lkey);
  }
}

void RdmaMemoryRegion::RefreshMemoryMap() {
  for (MemoryMap& map : maps) {
    if (map.pd == nullptr) continue;
    // Nothing refers to the registration before the one in force any more.
    if (map.prev != nullptr) _ibv_dereg_mr(map.prev);
    // With successive registrations A, B and C, the first refresh leaves A as `prev` and B as
    // `curr`; the second withdraws A and leaves B and C.
    map.prev = map.curr;
    map.curr = _ibv_reg_mr(map.pd, start, len, access);
    if (map.curr == nullptr) {
      RdmaTrace(Err, "ibv_reg_mr failed with %d for pd 0x%llx devId %d rdmaServer 0x%llx", errno,
                Hex(map.pd), static_cast<int>(map.devId), Hex(rdmaServer));
    }
  }
}

void RdmaMemoryRegion::FillRkey(RdmaSegmentInfo* rsi) const {
  if (!rsi->has_devid()) return;
  for (const MemoryMap& map : maps) {
    // An unused map has `devId` 0, so without the `pd` test it would match a segment that names
    // device 0.
    if (map.pd != nullptr && map.curr != nullptr && map.devId == rsi->devid()) {
      rsi->set_rkey(map.curr->rkey);
    }
  }
}

// Clearing each map after its withdrawals lets this run on an empty region or twice over, which
// Init counts on when it calls this first.
void RdmaMemoryRegion::DeInit() {
  for (MemoryMap& map : maps) {
    if (map.curr != nullptr) _ibv_dereg_mr(map.curr);
    if (map.prev != nullptr) _ibv_dereg_mr(map.prev);
    map = MemoryMap{};
  }
  start = nullptr;
  len = 0;
  access = 0;
}

}  // namespace vekt::fs

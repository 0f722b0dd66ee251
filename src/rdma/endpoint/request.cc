/*
 * Turns requests of the RPC layer into endpoint work and owns the table that leads from a binding
 * to its endpoint. PrepareAndDispatchRdmaWA finds the server and the endpoint, packs the segments
 * and queues a work area for RdmaEPModify on the RDMA queue. Once allocated, that work area ends
 * in FreeRdmaWA, whether it fails here or comes back from the endpoint. The table's mutex guards
 * the entries, not the endpoints: a pointer handed out stays good only until its entry is replaced
 * or erased.
 */
#include "rdma/endpoint/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch/dispatch.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/rdma_server.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/connection.h"

namespace vekt::fs {
namespace {

// Bindings' endpoints. The RPC layer's threads look them up; only an AddConnection request, an ONC
// peer's acceptance and a server's teardown change the table. An endpoint without a binding is
// entered under its own address.
struct EndPoints {
  std::mutex mutex;
  std::map<const void*, std::unique_ptr<RdmaEndPoint>> byBinding;  // Guarded by `mutex`.
};

EndPoints& Table() {
  static auto* table = new EndPoints();  // Outlives every thread that may look it up.
  return *table;
}

RdmaEndPoint* EndPointFor(RdmaServer* server, RpcBinding* binding) {
  EndPoints& table = Table();
  std::lock_guard lock(table.mutex);
  // Indexing inserts an empty slot for a new binding, and it is filled under the same lock, so two
  // first requests for one binding get the same endpoint. For an existing entry `server` is not
  // used.
  auto& slot = table.byBinding[binding];
  if (slot == nullptr) slot = std::make_unique<RdmaEndPoint>(server, binding);
  return slot.get();
}

// Copies the non-empty entries; false when there are more than `room`.
bool Pack(const iovec* from, int count, iovec* to, uint32_t room, uint32_t* packed) {
  *packed = 0;
  for (int i = 0; i < count; i++) {
    if (from[i].iov_len == 0) continue;
    // Room is tested only for a non-empty entry, so trailing empty ones do no harm: with room for
    // 2, lengths 8, 0, 4, 0 pack as 8 and 4.
    if (*packed == room) return false;
    to[(*packed)++] = from[i];
  }
  return true;
}

}  // namespace

RdmaEndPoint* RdmaEndPointOf(const RpcBinding* binding) {
  EndPoints& table = Table();
  std::lock_guard lock(table.mutex);
  auto found = table.byBinding.find(binding);
  return found != table.byBinding.end() ? found->second.get() : nullptr;
}

RdmaEndPoint* MakeRdmaEndPoint(RdmaServer* server, RpcBinding* binding) {
  auto made = std::make_unique<RdmaEndPoint>(server, binding);
  RdmaEndPoint* ep = made.get();
  EndPoints& table = Table();
  std::lock_guard lock(table.mutex);
  const void* key = binding != nullptr ? static_cast<const void*>(binding) : ep;
  // Replacing an entry destroys the former endpoint under the table's lock, so its destructor must
  // not come back to this table.
  table.byBinding[key] = std::move(made);
  return ep;
}

void DestroyRdmaEndPoints(const RdmaServer* server) {
  EndPoints& table = Table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.byBinding,
                [server](const auto& entry) { return entry.second->rdmaServer == server; });
}

void DestroyRdmaEndPoint(RdmaEndPoint* ep) {
  EndPoints& table = Table();
  // Declared outside the locked block, so that the endpoint's destructor runs after the mutex is
  // released.
  std::unique_ptr<RdmaEndPoint> gone;
  {
    std::lock_guard lock(table.mutex);
    // Has to follow the same key rule as MakeRdmaEndPoint, or an endpoint without a binding would
    // not be found.
    const void* key = ep->binding != nullptr ? static_cast<const void*>(ep->binding) : ep;
    auto found = table.byBinding.find(key);
    if (found == table.byBinding.end() || found->second.get() != ep) return;
    gone = std::move(found->second);
    table.byBinding.erase(found);
  }
}

size_t RdmaEndPointCount(const RdmaServer* server) {
  EndPoints& table = Table();
  std::lock_guard lock(table.mutex);
  return static_cast<size_t>(
      std::count_if(table.byBinding.begin(), table.byBinding.end(),
                    [server](const auto& entry) { return entry.second->rdmaServer == server; }));
}

void PrepareAndDispatchRdmaWA(RpcConnection* connection, RdmaOpType opType, int iovLen,
                              const iovec* localIov, const iovec* remoteIov, CallbackFunc* doneCb,
                              void* doneCbarg) {
  int iid = 0;
  const CpuQid myQid = GlobalDispatch::GetMyQid(&iid);
  RpcBinding* binding = connection->binding_;
  RdmaServer* server = nullptr;
  if (binding != nullptr && binding->rdmaPort() != 0) {
    server = g_RdmaServer[binding->iid()][binding->moduleIdx()];
  }
  if (server == nullptr) {
    // Runs on the caller's stack before this function returns, so a caller must be ready for its
    // callback at once.
    if (doneCb != nullptr) doneCb(doneCbarg, EPERM);
    return;
  }
  // Types other than AddConnection can get null here; RdmaEPModify then ends the work area with 0.
  RdmaEndPoint* ep =
      opType == AddConnection ? EndPointFor(server, binding) : RdmaEndPointOf(binding);
  auto* wa = RdmaWA::Allocate();
  wa->Init();
  wa->alloc = true;
  // The endpoint's ending calls FreeRdmaWA with the work area itself, and that in turn calls the
  // requester's `doneCb`. `alloc` marks the work area as one that FreeRdmaWA has to free.
  wa->cb = FreeRdmaWA;
  wa->cbarg = wa;
  wa->ep = ep;
  wa->iid = iid;
  wa->srcCpuQid = static_cast<uint16_t>(myQid);
  wa->qid = CpuQ_Rdma;
  wa->conn = connection;
  wa->port = binding->rdmaPort();
  wa->opType = opType;
  wa->wrId.wrIdType = RdmaWa;
  wa->wrId.ptr = wa;
  wa->rdmaServer = server;
  wa->doneCb = doneCb;
  wa->doneCbarg = doneCbarg;
  if (const int err = PackRdmaSegments(wa, iovLen, localIov, remoteIov); err != 0) {
    return FreeRdmaWA(wa, err);
  }
  // Transfer would refuse zero segments with EINVAL, so an empty read or write ends here.
  // Connection requests also have none, and go on.
  if ((opType == Read || opType == Write) && wa->nvec == 0) return FreeRdmaWA(wa, 0);
  wa->dbgInfo.Record();
  wa->epoch = binding->epoch();
  wa->startTime = GlobalDispatch::CurrentTimeMillis();
  GlobalDispatch::ExecuteAt(CpuQ_Rdma, RdmaEPModify, wa, 0, 0, &wa->globalWA);
}

int PackRdmaSegments(RdmaWA* wa, int iovLen, const iovec* localIov, const iovec* remoteIov) {
  uint32_t locals = 0, remotes = 0;
  // If either list is null, both count as empty, which is valid and gives `nvec` 0.
  const int count = localIov != nullptr && remoteIov != nullptr ? iovLen : 0;
  // Only the numbers of entries are compared. Local lengths 4096, 0, 512 and remote lengths 4096,
  // 512 give two pairs; the caller has to see that the lengths within a pair agree, as the local
  // one is what gets posted.
  bool valid = iovLen >= 0 && Pack(localIov, count, wa->localAddr, RdmaWA::kMaxSegments, &locals) &&
               Pack(remoteIov, count, wa->remoteAddr, RdmaWA::kMaxSegments, &remotes) &&
               locals == remotes;
  // A local length is posted in 32 bits.
  for (uint32_t i = 0; valid && i < locals; i++) valid = wa->localAddr[i].iov_len <= UINT32_MAX;
  wa->nvec = valid ? locals : 0;
  return valid ? 0 : EINVAL;
}

void FreeRdmaWA(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  if (wa->doneCb != nullptr) wa->doneCb(wa->doneCbarg, err);
  // A work area not allocated above only has its callback run; its buffers and memory stay with
  // its owner.
  if (!wa->alloc) return;
  wa->alloc = false;
  // Pools belong to the server's queue, not to the requester's.
  constexpr CallbackFunc* kGiveBack = [](void* buffer, int) {
    auto* held = static_cast<RdmaBuffer*>(buffer);
    held->rdmaBufferPool->putRdmaBuffer(held);
  };
  for (RdmaBuffer* buffer : {wa->replyRdmaBuf, wa->recvRdmaBuf}) {
    if (buffer == nullptr) continue;
    // The dispatch item is the buffer's own, so it outlives the work area, which is freed right
    // after the loop.
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), wa->iid, CpuQ_Rdma, kGiveBack,
                              buffer, 0, 0, &buffer->globalWA);
  }
  RdmaWA::Free(wa);
}

}  // namespace vekt::fs

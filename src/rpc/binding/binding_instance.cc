/*
 * Keeps one instance per RPC thread in a process-wide table and provides the operations that reach
 * across that thread's connections. InitInstance fills a table slot once, under a mutex, while
 * Find reads it without the mutex, which the atomic slots allow. Operations on an address go
 * through AllConnections, which dereferences the server, so one must be set by then.
 */
#include "rpc/binding/binding_instance.h"

#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constinit std::atomic<RpcBindingInstance*> rbi_[MAX_INSTANCES][MAX_RPC_THREADS_PER_INSTANCE] = {};
constinit std::mutex g_initMutex;

bool InRange(int iid, int serverId) {
  return iid >= 0 && iid < MAX_INSTANCES && serverId >= 0 &&
         serverId < MAX_RPC_THREADS_PER_INSTANCE;
}

uint32_t FirstEpoch() {
  // At 7.000250 seconds this gives 7 * 100 + 250 = 950; the cast keeps the low 32 bits.
  const uint64_t micros = CurrentTimeMicros();
  return static_cast<uint32_t>(micros / 1000000 * 100 + micros % 1000000);
}

}  // namespace

RpcBindingInstance::RpcBindingInstance(int iid, int serverId)
    : iid_(iid), serverId_(serverId), lastEpoch_(FirstEpoch()), directory_(*this), timer_(*this) {}

RpcBindingInstance& RpcBindingInstance::InitInstance(int iid, int serverId) {
  VEKT_CHECK(InRange(iid, serverId));
  std::lock_guard lock(g_initMutex);
  if (rbi_[iid][serverId] == nullptr) rbi_[iid][serverId] = new RpcBindingInstance(iid, serverId);
  return *rbi_[iid][serverId];
}

RpcBindingInstance* RpcBindingInstance::Find(int iid, int serverId) {
  return InRange(iid, serverId) ? rbi_[iid][serverId].load() : nullptr;
}

void RpcBindingInstance::Post(CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* wa) const {
  GlobalDispatch::ExecuteAt(GetMyInstanceId(), iid_, GetRPCQid(serverId_), cb, arg, err, 0, wa);
}

uint32_t RpcBindingInstance::NextEpoch() {
  // After 4294967295 the increment wraps to 0, so 2 comes next: BindingLink takes 0 and 1 to mean
  // that there is no live epoch.
  if (++lastEpoch_ < 2) lastEpoch_ = 2;
  return lastEpoch_;
}

std::vector<RpcConnection*> RpcBindingInstance::AllConnections() {
  std::vector<RpcConnection*> connections = directory_.WellKnownConnections();
  for (RpcConnection* conn : server()->loop().Connections()) {
    // A listed connection may be in the loop too; this keeps it from appearing twice.
    if (!conn->wellKnownConnection_) connections.push_back(conn);
  }
  return connections;
}

int RpcBindingInstance::RemoveConnFromBinding(const IpAddr& hostIp) {
  int err = ENOENT;
  for (RpcConnection* conn : AllConnections()) {
    if (!conn->ip_.Equals(&hostIp)) continue;
    conn->CloseConnection(ECONNREFUSED);
    // ConnectAddresses passes over a slot in this state when it dials.
    conn->SetState(ConnectState::BlackList);
    err = 0;
  }
  return err;
}

void RpcBindingInstance::ClearErrorCount(const IpAddr& hostIp) {
  for (RpcConnection* conn : AllConnections()) {
    if (!hostIp.isValid() || conn->ip_ == hostIp) conn->binding_->errors_ = 0;
  }
}

}  // namespace vekt::fs

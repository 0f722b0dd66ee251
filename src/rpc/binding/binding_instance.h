#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/callback.h"
#include "base/cpu_queue.h"
#include "base/ip_addr.h"
#include "base/stats.h"
#include "rpc/binding/binding_directory.h"
#include "rpc/binding/call_timer.h"
#include "rpc/server/context_pool.h"

namespace vekt::fs {

class RpcServer;

// What the bindings of one RPC thread share. It is made with the first server of its instance and
// index, and lives as long as the process.
class RpcBindingInstance {
 public:
  // Any thread. Find gives null for one that was never made, or for numbers out of range.
  static RpcBindingInstance& InitInstance(int iid, int serverId);
  static RpcBindingInstance* Find(int iid, int serverId);

  int iid() const { return iid_; }
  int serverId() const { return serverId_; }

  // Null before the server is built and after it failed to listen; no binding exists then.
  RpcServer* server() const { return server_.load(std::memory_order_acquire); }
  void set_server(RpcServer* server) { server_.store(server, std::memory_order_release); }

  // Any thread.
  bool OnRpcThread() const {
    return GetMyQid() == GetRPCQid(serverId_) && GetMyInstanceId() == iid_;
  }
  void Post(CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* wa) const;

  RpcStats& stats() const { return ServerStats(iid_)->rpc; }
  BindingDirectory& directory() { return directory_; }
  ContextPool& contexts() { return contexts_; }

  // The rest is for the RPC thread only.
  CallTimer& timer() { return timer_; }

  // Never 0 or 1. The epochs start from the clock, so that a restarted process repeats none.
  uint32_t NextEpoch();

  // The listed connections, then the others that have a socket.
  std::vector<RpcConnection*> AllConnections();

  // Closes and blacklists every connection to `hostIp`. ENOENT when there is none.
  [[nodiscard]] int RemoveConnFromBinding(const IpAddr& hostIp);

  // Clears the error count of the bindings to `hostIp`, or of all if it is not a valid address.
  void ClearErrorCount(const IpAddr& hostIp);

 private:
  RpcBindingInstance(int iid, int serverId);

  const int iid_;
  const int serverId_;
  std::atomic<RpcServer*> server_ = nullptr;
  uint32_t lastEpoch_;
  BindingDirectory directory_;
  ContextPool contexts_;
  CallTimer timer_;
};

inline void Count(StatCounter& counter, uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace vekt::fs

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/cpu_queue.h"

namespace vekt::fs {

struct RpcServerOptions {
  int instanceId = 0;
  int moduleIdx = 0;
  const char* clusterName = nullptr;  // If given, decides whether the process is secure.
  bool separateRpcThread = false;     // See RpcServer::Run.
  bool populateHostNames = false;
  FILE* traceFp = nullptr;  // For the log lines of the server's threads; null is standard error.
  bool isFsrv = false;      // The process is a file server.
  uint64_t myHostId = 0;    // 0 makes one up.

  // Replies of at least this size are serialized and parsed on the first `compressionThreads`
  // compression queues, which the caller serves. 0 for either turns that off.
  uint32_t minLenForDeserialization = 0;
  int compressionThreads = 0;

  std::span<uint8_t> ipStatsMem = {};  // For the per-peer statistics; must outlive the server.
};

// Who a server is and how it is tuned, from its options and the environment. Any thread may use it.
class ServerSettings {
 public:
  explicit ServerSettings(const RpcServerOptions& options);

  // The first part of thread names; at most 15 characters are kept. Null takes the calling thread's
  // name unless there is a name already.
  static void SetProcessName(const char* processName);
  static std::string GetProcessName();

  int iid() const { return iid_; }
  int moduleIdx() const { return moduleIdx_; }
  uint64_t hostId() const { return hostId_; }
  uint64_t exchangeId() const { return exchangeId_; }
  bool ignoreNatIp() const { return ignoreNatIp_; }
  FILE* traceFp() const { return traceFp_; }

  int tracelevel() const { return trace_.load(std::memory_order_relaxed); }
  void set_tracelevel(int level) {
    if (level >= 0) trace_ = static_cast<uint16_t>(level);
  }

  bool fsrv() const { return fsrv_.load(std::memory_order_relaxed); }
  void set_isfsrv(bool fsrv) { fsrv_ = fsrv; }

  // Applies to the connections made from now on.
  bool doVmSplice() const { return doVmSplice_; }
  void DisableVmSpliceForced() { doVmSplice_ = false; }

  // The source port of outgoing connections; 0 for any.
  uint16_t getClientBindPort() const { return clientBindPort_; }
  void setClientBindPort(uint16_t port) { clientBindPort_ = port; }

  bool offloadsMessages() const { return compressionThreads_ > 0 && minLenForDeserialization_ > 0; }
  bool offloadDeserialize(size_t len) const {
    return offloadsMessages() && len >= minLenForDeserialization_;
  }

  // The compression queues in turn. Only while offloadsMessages().
  CpuQid getCompressionQid() {
    return static_cast<CpuQid>(CpuQ_Compress1 + ++compressionQid_ % compressionThreads_);
  }

 protected:
  std::atomic<uint16_t> trace_;

 private:
  const int iid_;
  const int moduleIdx_;
  const uint64_t hostId_;
  const uint64_t exchangeId_;
  const bool ignoreNatIp_;
  FILE* const traceFp_;
  const int compressionThreads_;
  const uint32_t minLenForDeserialization_;
  std::atomic<bool> fsrv_;
  std::atomic<bool> doVmSplice_;
  std::atomic<uint16_t> clientBindPort_ = 0;
  std::atomic<uint32_t> compressionQid_ = 0;
};

}  // namespace vekt::fs

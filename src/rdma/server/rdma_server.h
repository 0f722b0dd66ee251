// One listening port of an RPC server that uses RDMA, under (instance id, server id), and the
// process-wide tables that hold servers, threads, registered memory and connection tables.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/cpu_queue.h"
#include "base/ip_addr.h"
#include "dispatch/dispatch_wa.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/memory/memory_region.h"
#include "rdma/server/rdma_device.h"
#include "rpc/rdma_hooks.h"

namespace vekt::fs {

class RdmaEventChannel;
struct RdmaConnHashTable;

inline constexpr int kRdmaInstances = 32;
inline constexpr int kRdmaServersPerInstance = 4;
inline constexpr int kRdmaSubnets = 4;

// Built on the heap by the start-up hook and never destroyed once published in g_RdmaServer.
struct RdmaServer {
  int iid = 0;
  CpuQid qid = CpuQ_Rdma;
  int serverId = 0;
  uint64_t hostId = 0;
  uint32_t* ips = nullptr;  // One slot per address offered; the first numIps are the devices'.
  uint32_t numIps = 0;
  bool isServer = false;  // It accepts connections.
  RdmaEventChannel* ech = nullptr;
  RdmaDevice dev[kMaxRdmaDevices] = {};
  RpcIpAddr subnetIpAddr[kRdmaSubnets];
  uint8_t prefixLength[kRdmaSubnets] = {};
  uint32_t subnetCount = 0;
  RdmaMemoryRegion mr;
  rpc_rdma_attrs* rdmaAttrs = nullptr;  // Its own copy.
  uint64_t rdmaSessionId = 0;
  uint64_t oncRdmaSessionId = 0;
  uint64_t rdmaEpoch = 1;
  uint16_t rdmaPort = 0;
  uint64_t totalSubmits = 0;
  uint64_t totalCompletions = 0;
  uint64_t inBytes = 0;
  uint64_t outBytes = 0;
  uint64_t numConnects = 0;  // Nothing advances it.
  uint64_t numDisconnects = 0;
  uint64_t numAddrResolved = 0;
  uint64_t numRouteResolved = 0;
  uint64_t numConnectRequest = 0;
  uint64_t numConnectEstablished = 0;
  RdmaBufferPoolTable pools;
  GlobalDispatchWA rdmaEventThrWA;
  bool canSchedulePollDataEventCb = false;
};

inline constinit RdmaServer* g_RdmaServer[kRdmaInstances][kRdmaServersPerInstance] = {};
inline constinit pthread_t g_RdmaRunnerThreadId[kRdmaInstances] = {};
inline constinit pthread_t g_RdmaListenerThreadId[kRdmaInstances] = {};
inline constinit pthread_t g_RdmaFreeResourcesThreadId[kRdmaInstances] = {};
inline constinit void* g_RdmaMemoryStart[kRdmaInstances] = {};
inline constinit size_t g_RdmaMemoryLen[kRdmaInstances] = {};
inline constinit RdmaConnHashTable* rdmaConnHashTable[kRdmaInstances][kRdmaServersPerInstance] = {};
inline constinit RdmaConnHashTable* rdmaListConnHashTable[kRdmaInstances][kRdmaServersPerInstance] =
    {};

}  // namespace vekt::fs

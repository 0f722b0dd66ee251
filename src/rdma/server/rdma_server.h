// One listening port of an RPC server that uses RDMA, under (instance id, server id), and the
// process-wide tables that hold servers, threads, registered memory and connection tables.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu_queue.h"
#include "base/ip_addr.h"
#include "dispatch/dispatch_wa.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/memory/memory_region.h"
#include "rdma/server/rdma_device.h"
#include "rpc/rdma_hooks.h"

struct rdma_cm_id;

namespace vekt::fs {

class RdmaEventChannel;
struct RdmaConn;

inline constexpr int kRdmaInstances = 32;
inline constexpr int kRdmaServersPerInstance = 4;
inline constexpr int kRdmaSubnets = 4;

// The server's connections, chained in a fixed number of buckets. Each server owns the two it
// creates; the process-wide tables point to those of the server built last for the pair.
struct RdmaConnHashTable {
  static constexpr size_t kBuckets = 1031;
  std::vector<std::vector<RdmaConn*>> buckets = std::vector<std::vector<RdmaConn*>>(kBuckets);
  size_t numElements_ = 0;
};

// Built on the heap by the start-up hook, which never destroys a server it published in
// g_RdmaServer. Construction does all the set-up; one that fails part way is traced and left
// unpublished, and its RPC server then runs without RDMA on that port. Destruction takes down all
// that construction made, whether it got to the end or not, and unpublishes the server; the last
// server of an instance also stops the instance's threads.
struct RdmaServer {
  RdmaServer(int iidIn, int serverIdIn, uint64_t hostIdIn, const uint32_t* ipsIn, int numIpsIn,
             const rpc_rdma_attrs* rdmaAttrsIn);
  RdmaServer() = default;  // An unbuilt record, for set-up steps run on their own.
  RdmaServer(const RdmaServer&) = delete;
  RdmaServer& operator=(const RdmaServer&) = delete;
  ~RdmaServer();

  // Registers the range with every device set up: peers may read it, and write it too unless this
  // server accepts connections.
  void RegisterMemory(void* start, size_t len);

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

  // What destruction must undo beyond the fields above.
  rdma_cm_id* listenId = nullptr;
  RdmaConnHashTable* connTable = nullptr;
  RdmaConnHashTable* listConnTable = nullptr;
  bool countedInInstance = false;  // In g_RdmaServersOfInstance.
};

inline constinit RdmaServer* g_RdmaServer[kRdmaInstances][kRdmaServersPerInstance] = {};
// Servers of the instance that may use its threads; the last one destroyed stops them.
inline constinit int g_RdmaServersOfInstance[kRdmaInstances] = {};
inline constinit pthread_t g_RdmaRunnerThreadId[kRdmaInstances] = {};
inline constinit pthread_t g_RdmaListenerThreadId[kRdmaInstances] = {};
inline constinit pthread_t g_RdmaFreeResourcesThreadId[kRdmaInstances] = {};
inline constinit void* g_RdmaMemoryStart[kRdmaInstances] = {};
inline constinit size_t g_RdmaMemoryLen[kRdmaInstances] = {};
inline constinit RdmaConnHashTable* rdmaConnHashTable[kRdmaInstances][kRdmaServersPerInstance] = {};
inline constinit RdmaConnHashTable* rdmaListConnHashTable[kRdmaInstances][kRdmaServersPerInstance] =
    {};

}  // namespace vekt::fs

// One listening port of an RPC server that uses RDMA, under (instance id, server id), and the
// process-wide tables that hold servers, threads, registered memory and connection tables.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu_queue.h"
#include "base/ip_addr.h"
#include "dispatch/dispatch_wa.h"
#include "rdma/connection/conn_table.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/memory/memory_region.h"
#include "rdma/server/rdma_device.h"
#include "rpc/rdma_hooks.h"

struct rdma_cm_id;
struct ibv_wc;

namespace vekt::fs {

class RdmaEventChannel;
struct RdmaConn;
struct RdmaQuiesce;

inline constexpr int kRdmaInstances = 32;
inline constexpr int kRdmaServersPerInstance = 4;
inline constexpr int kRdmaSubnets = 4;

// Built on the heap by the start-up hook, which never destroys a server it published in
// g_RdmaServer. Construction does all the set-up; one that fails part way is traced and left
// unpublished, and its RPC server then runs without RDMA on that port. Destruction takes down all
// that construction made, whether it got to the end or not, and unpublishes the server; the last
// server of an instance also stops the instance's threads. It waits for work on those threads, so
// it must not run on any of them.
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

  // Completions are found by polling, on the server's queue: whoever posts work requests adds
  // them to the server's and the device's totalSubmits and asks for a poll here. One poll at most
  // is queued or running; it queues itself again while submits and completions differ, unless it
  // has found nothing for a while: it then arms the completion queues and waits to be woken.
  void SchedulePollDataEventCb();
  static void PollDataEventCb(void* server, int err);
  // The listener's part: takes the events of armed completion queues, without blocking, and
  // wakes the poller if it waits. On CpuQ_RdmaLstn.
  void TakeCompletionEvents();
  // Hands one completion to the owner that its wr_id names, by queuing the owner's callback.
  static void DispatchRdmaEvent(const ibv_wc* wc);

  // The administration program's reports, queued on CpuQ_Rdma of the requester's instance with
  // its RpcAdminWA: the server's state, and the connections of its endpoints. Each completes the
  // call on the requester's queue with the error it was queued with.
  static void DumpServerInfo(void* adminWA, int err);
  static void ListEndPoint(void* adminWA, int err);

  // The connection-manager events of a regular and of an ONC server, each in an event work area
  // that the listener made: counted, traced, handed to the step they ask for, acknowledged, and
  // the work area sent back to the listener with `err`. On the server's queue.
  static void RdmaEventHandler(void* eventWA, int err);
  static void RdmaOncEventHandler(void* eventWA, int err);

 private:
  // Waits until no poll is queued or running, and none will be.
  void StopPolling();
  // Marks the server closing, then waits until every ONC call handed to the RPC server has been
  // answered or dropped: until then the call points at this server's endpoints and buffers.
  void AwaitHeldOncCalls();
  // Waits until each of the instance's threads has run all that was queued to it before, and the
  // server's queue holds no removal that waits on a timer: any of it may point at this server.
  void AwaitQueuedWork();

 public:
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
  // A poller that has found nothing for a while, with work still posted (an ONC connection's
  // receives), arms the devices' completion queues and stops; the listener takes their events
  // and wakes it. kCqPolling: the poller finds completions itself; kCqArmed: it waits to be woken;
  // kCqWaking: the wake is queued, with `cqWakeWA`.
  enum : int { kCqPolling = 0, kCqArmed = 1, kCqWaking = 2 };
  std::atomic<int> cqWait = kCqPolling;
  GlobalDispatchWA cqWakeWA;
  uint32_t emptyPolls = 0;  // Runs in a row that found nothing.

  // A receive buffer that a completion filled goes here, on the server's queue, with the status
  // as error. Without a receiver the buffer goes back to its pool.
  CallbackFunc* bufferArrived = nullptr;

  // What destruction must undo beyond the fields above.
  rdma_cm_id* listenId = nullptr;
  RdmaConnHashTable* connTable = nullptr;
  RdmaConnHashTable* listConnTable = nullptr;
  bool countedInInstance = false;  // In g_RdmaServersOfInstance.
  bool published = false;
  // Set on the server's queue by destruction: the poller then stops and tells it so, and a
  // removal no longer waits for its connection's posts to complete.
  RdmaQuiesce* pollStop = nullptr;
  // Set on the server's queue once destruction has begun: ONC calls that arrive then are dropped.
  bool closing = false;
  // DeleteConnection work areas of its endpoints queued on a timer to look again. On the server's
  // queue.
  uint32_t removalsTimed = 0;
  // ONC calls received and not yet ended, over all connections; when destruction waits for
  // them, the last one to end tells it through `oncCallsEnded`. On the server's queue.
  uint32_t oncCallsHeld = 0;
  RdmaQuiesce* oncCallsEnded = nullptr;
  // Ids of disconnected queue pairs that wait for the completion of their last posted work, which
  // then releases them. Destruction, once polling has stopped, destroys those still here. On the
  // server's queue.
  std::vector<rdma_cm_id*> idsDraining;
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

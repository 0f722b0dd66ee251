#include "rdma/server/rdma_server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/request.h"
#include "rdma/server/device_match.h"
#include "rdma/server/event_channel.h"
#include "rdma/server/quiesce.h"
#include "rdma/server/rdma_threads.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rpc/net/subnet_list.h"

namespace vekt::fs {

namespace {

constexpr int kListenBacklog = 3;

}  // namespace

RdmaServer::RdmaServer(int iidIn, int serverIdIn, uint64_t hostIdIn, const uint32_t* ipsIn,
                       int numIpsIn, const rpc_rdma_attrs* rdmaAttrsIn) {
  for (RpcIpAddr& subnet : subnetIpAddr) subnet.Clear();
  ech = new RdmaEventChannel(this);
  if (!ech->Usable()) return;

  iid = iidIn;
  serverId = serverIdIn;
  qid = CpuQ_Rdma;
  rdmaAttrs = static_cast<rpc_rdma_attrs*>(malloc(sizeof(rpc_rdma_attrs)));
  VEKT_CHECK(rdmaAttrs != nullptr);
  *rdmaAttrs = *rdmaAttrsIn;
  hostId = hostIdIn;
  subnetCount = kRdmaSubnets;

  int numDevices = 0;
  ibv_device** devices = _ibv_get_device_list(&numDevices);
  if (devices == nullptr || numDevices <= 0) {
    RdmaTrace(Info, "Found 0 rdma devices. Not initializing the RdmaServer");
    return;
  }
  if (numDevices > kMaxRdmaDevices) {
    RdmaTrace(Info, "Found %d rdma devices. This rdmaServer supports only %d", numDevices,
              kMaxRdmaDevices);
    numDevices = kMaxRdmaDevices;
  }
  rdmaPort = rdmaAttrs->rdmaPort;
  isServer = rdmaPort != 0;

  for (RdmaDevice& device : dev) device = RdmaDevice{};
  ips = new uint32_t[numIpsIn > 0 ? numIpsIn : 1]();
  int k = 0;
  for (int a = 0; a < numIpsIn && k < numDevices; a++) {
    const uint32_t ip = ipsIn[a];
    if (IpAddr::FromIpv4(ip).isLoopBack()) continue;
    for (int d = 0; d < numDevices; d++) {
      ibv_device* device = devices[d];
      if (!RdmaDeviceHasIP(device, static_cast<int>(ip))) continue;
      if (device->transport_type == IBV_TRANSPORT_IB) {
        dev[k].Init(this, device, static_cast<int>(ip), static_cast<unsigned>(k));
        ips[k] = ip;
        k++;
      } else if (device->transport_type == IBV_TRANSPORT_IWARP &&
                 rdmaAttrs->rpcPort == rdmaAttrs->rdmaPort) {
        // Such a device shares its ports with TCP, so the RDMA port must differ from the RPC one.
        rdmaAttrs->rdmaPort = static_cast<uint16_t>(rdmaAttrs->rpcPort + 128);
        RdmaTrace(Err, "device %s uses iWARP. Changing rdmaPort for rpcPort %d to %d", device->name,
                  static_cast<int>(rdmaAttrs->rpcPort), static_cast<int>(rdmaAttrs->rdmaPort));
        return;
      } else {
        RdmaTrace(Err, "unsupported rdma transport type %d for device %s",
                  static_cast<int>(device->transport_type), device->name);
        return;
      }
      break;
    }
  }
  numIps = static_cast<uint32_t>(k);

  // ONC servers are registered too: the server published last for the pair must have the map,
  // whichever of the pair's two servers that is.
  if (g_RdmaMemoryStart[iid] != nullptr)
    RegisterMemory(g_RdmaMemoryStart[iid], g_RdmaMemoryLen[iid]);

  // From here the server may use the instance's threads, which run while it lives.
  countedInInstance = true;
  g_RdmaServersOfInstance[iid]++;
  if (!StartRdmaThread(iid, RdmaThread::Runner)) return;
  connTable = new RdmaConnHashTable();
  listConnTable = new RdmaConnHashTable();
  rdmaConnHashTable[iid][serverId] = connTable;
  rdmaListConnHashTable[iid][serverId] = listConnTable;

  if (const char* text = getenv("VEKT_SUBNETS")) {
    const SubnetList list = SubnetList::ExtractSubnets(text);
    subnetCount = 0;
    for (const Subnet& subnet : list.subnets()) {
      subnetIpAddr[subnetCount] = subnet.address;
      prefixLength[subnetCount] = subnet.prefixLength;
      subnetCount++;
    }
  }

  if ((g_RdmaServer[iid][serverId] == nullptr || rdmaAttrs->port_type == PT_ONC) && isServer &&
      rdmaPort != 0) {
    if (_rdma_create_id(ech->eventChannel, &listenId, nullptr, RDMA_PS_TCP) != 0) {
      listenId = nullptr;
      RdmaTrace(Err, "rdma_create_id(eventChannel=0x%llx) failed with errno: %d ",
                Hex(ech->eventChannel), errno);
      return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(rdmaPort);
    if (_rdma_bind_addr(listenId, reinterpret_cast<sockaddr*>(&any)) != 0) {
      RdmaTrace(Err, "rdma_bind_addr(rdmaListenCmId=0x%llx) failed with errno: %d", Hex(listenId),
                errno);
      _rdma_destroy_id(listenId);
      listenId = nullptr;
      return;
    }
    if (_rdma_listen(listenId, kListenBacklog) != 0) {
      RdmaTrace(Err, "rdma_listen(rdmaListenCmId=0x%llx) failed with errno: %d", Hex(listenId),
                errno);
      _rdma_destroy_id(listenId);
      listenId = nullptr;
      return;
    }
    RdmaTrace(Info, "Listening on rdma port %d", static_cast<int>(rdmaPort));
    listenId->context = this;
  }

  if (!StartRdmaThread(iid, RdmaThread::Listener) ||
      !StartRdmaThread(iid, RdmaThread::FreeResources)) {
    return;
  }

  RdmaTrace(Debug, "Starting rdma server iid %d serverId %d hostId 0x%llx rdma port %d", iid,
            serverId, static_cast<unsigned long long>(hostId), static_cast<int>(rdmaPort));
  for (uint32_t i = 0; i < numIps; i++) {
    const uint32_t ip = ips[i];
    if (IpAddr::FromIpv4(ip).isLoopBack()) continue;
    RdmaTrace(Debug, " ips[%d] %u.%u.%u.%u:%u", static_cast<int>(i), ip >> 24, (ip >> 16) & 0xff,
              (ip >> 8) & 0xff, ip & 0xff, static_cast<unsigned>(rdmaPort));
  }
  canSchedulePollDataEventCb = true;
  g_RdmaServer[iid][serverId] = this;
  published = true;
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, CpuQ_RdmaLstn,
                            RdmaEventChannel::PeriodicListener, ech, 0, 0,
                            &ech->rdmaEventWA->globalWA);
}

RdmaServer::~RdmaServer() {
  if (countedInInstance) {
    int instance = 0;
    const CpuQid mine = GlobalDispatch::GetMyQid(&instance);
    // It would wait for its own thread.
    VEKT_CHECK(instance != iid ||
               (mine != CpuQ_Rdma && mine != CpuQ_RdmaLstn && mine != CpuQ_RdmaFreen));
  }
  if (published) AwaitHeldOncCalls();
  // Taken down in the reverse order of set-up.
  if (g_RdmaServer[iid][serverId] == this) g_RdmaServer[iid][serverId] = nullptr;
  if (published) {
    ech->StopListening();
    StopPolling();
  }
  // The threads serve the other servers of the instance on: what the last poll handed on, an id
  // release, a removal's next look, must have run before the endpoints, pools and devices go.
  if (countedInInstance) AwaitQueuedWork();
  if (countedInInstance && --g_RdmaServersOfInstance[iid] == 0) StopRdmaThreads(iid);
  // With no poll left, the ids that waited for their last completion never get it.
  for (rdma_cm_id* id : std::exchange(idsDraining, {})) RdmaDestroyIdNow(id);
  DestroyRdmaEndPoints(this);
  if (listenId != nullptr) _rdma_destroy_id(listenId);
  if (rdmaConnHashTable[iid][serverId] == connTable) rdmaConnHashTable[iid][serverId] = nullptr;
  if (rdmaListConnHashTable[iid][serverId] == listConnTable)
    rdmaListConnHashTable[iid][serverId] = nullptr;
  delete listConnTable;
  delete connTable;
  mr.DeInit();
  pools.RemoveAll();
  for (int i = kMaxRdmaDevices - 1; i >= 0; i--) dev[i].DeInit();
  delete[] ips;
  delete ech;
  free(rdmaAttrs);
  rdmaAttrs = nullptr;
}

void RdmaServer::StopPolling() {
  struct Stop {
    RdmaServer* server;
    RdmaQuiesce stopped;
    GlobalDispatchWA item;
  } stop{this, {}, {}};
  // On the server's queue, so that it sees the poller's own state: an idle poller never runs
  // again, and a pending one stops at the end of its run.
  constexpr CallbackFunc* kStop = [](void* arg, int) {
    auto* request = static_cast<Stop*>(arg);
    RdmaServer* server = request->server;
    server->pollStop = &request->stopped;
    if (server->canSchedulePollDataEventCb) request->stopped.Signal();
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, qid, kStop, &stop, 0, 0,
                            &stop.item);
  stop.stopped.Wait();
}

namespace {

// One marker on one of the instance's queues. It comes in from the destroying thread, then goes
// round once more from the queue's own thread, since a queue runs the work its own thread queued
// after the work of other threads: then all that was queued before it has run. On the server's
// queue it also waits for removals on a timer, which a server whose poller has stopped no longer
// renews.
struct QueueMarker {
  RdmaServer* server;
  CpuQid queue;
  bool fromOwnThread = false;
  RdmaQuiesce passed;
  GlobalDispatchWA item;
};

void PassMarker(void* arg, int) {
  auto* marker = static_cast<QueueMarker*>(arg);
  if (!std::exchange(marker->fromOwnThread, true)) {
    GlobalDispatch::Execute(PassMarker, marker, 0, 0, &marker->item);
    return;
  }
  if (marker->queue == CpuQ_Rdma && marker->server->removalsTimed > 0) {
    marker->fromOwnThread = false;
    GlobalDispatch::AddTimed(1, PassMarker, marker, 0, 0, &marker->item);
    return;
  }
  marker->passed.Signal();
}

}  // namespace

void RdmaServer::AwaitQueuedWork() {
  // In this order: work on the server's queue may queue id releases, and what an id release
  // queues back points at nothing of the server.
  const struct {
    CpuQid queue;
    pthread_t thread;
  } kQueues[] = {{CpuQ_RdmaLstn, g_RdmaListenerThreadId[iid]},
                 {CpuQ_Rdma, g_RdmaRunnerThreadId[iid]},
                 {CpuQ_RdmaFreen, g_RdmaFreeResourcesThreadId[iid]}};
  for (const auto& [queue, thread] : kQueues) {
    if (thread == 0) continue;  // Never started: nothing ran or will run there for this server.
    QueueMarker marker{this, queue};
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, queue, PassMarker, &marker, 0,
                              0, &marker.item);
    marker.passed.Wait();
  }
}

void RdmaServer::AwaitHeldOncCalls() {
  struct Await {
    RdmaServer* server;
    RdmaQuiesce ended;
    GlobalDispatchWA item;
  } await{this, {}, {}};
  constexpr CallbackFunc* kAwait = [](void* arg, int) {
    auto* request = static_cast<Await*>(arg);
    RdmaServer* server = request->server;
    server->closing = true;
    if (server->oncCallsHeld == 0) return request->ended.Signal();
    server->oncCallsEnded = &request->ended;
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, qid, kAwait, &await, 0, 0,
                            &await.item);
  await.ended.Wait();
}

void RdmaServer::RegisterMemory(void* start, size_t len) {
  const int access =
      isServer ? IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ
               : IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  mr.Init(this, dev, start, len, access);
}

}  // namespace vekt::fs

/*
 * Sets up RDMA connections from both ends through the connection manager. On the active side a
 * connect work area passes through RdmaCMConnectOne, RdmaEstablishConnection and
 * RdmaPostProcessEstablishedConnection, with connection-manager events leading from one to the
 * next; the work area holds the id until the last step hands it to the connection. On the passive
 * side RdmaHandleConnectRequest matches a request to a connection already in the server's table,
 * then accepts or rejects it. Both sides send their RdmaConnectInfo as private data, and
 * id->context names the owner that later events belong to.
 */
#include "rdma/setup/connect_steps.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rdma/rdma_cma.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/check.h"
#include "base/ip_addr.h"
#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/memory/memory_region.h"
#include "rdma/onc/onc_connection.h"
#include "rdma/onc/onc_reply.h"
#include "rdma/onc/onc_request.h"
#include "rdma/server/event_channel.h"
#include "rdma/server/rdma_device.h"
#include "rdma/server/rdma_server.h"
#include "rdma/server/setup_steps.h"
#include "rdma/setup/access_info.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rdma/work/work_areas.h"
#include "rpc/net/subnet_list.h"

namespace vekt::fs {
namespace {

constexpr int kResolveAddrMillis = 5000;
// Counts failures, not calls: the first call of RdmaCMConnectOne finds nfailed at 0, each failed
// attempt that comes back there adds 1, and the third ends the work area.
constexpr uint32_t kMaxConnectFailures = 3;
constexpr size_t kPrivateDataSize = 256;

// Gives the four arguments for %u.%u.%u.%u from an address in host byte order: 0x0A000102 becomes
// 10, 0, 1, 2. `ip` is evaluated four times, so it must have no side effects.
#define VEKT_RDMA_IP4(ip) (ip) >> 24, ((ip) >> 16) & 0xff, ((ip) >> 8) & 0xff, (ip)&0xff

// The connect info as private data of a connect request or of its acceptance.
struct PrivateData {
  // `param` points into this object's own serializedData, so a copy would still refer to the
  // original, and the object must outlive the connect or accept call that reads it.
  explicit PrivateData(const RdmaConnectInfo& info) {
    const size_t serializedDataLen = info.ByteSizeLong();
    VEKT_CHECK(serializedDataLen <= sizeof(serializedData));
    info.SerializeToArray(serializedData, static_cast<int>(serializedDataLen));
    param.private_data = serializedData;
    param.private_data_len = static_cast<uint8_t>(serializedDataLen);
    // One RDMA read or atomic operation may be outstanding in each direction.
    param.responder_resources = 1;
    param.initiator_depth = 1;
  }
  uint8_t serializedData[kPrivateDataSize] = {};
  rdma_conn_param param{};
};

// This side's connect info for a connection on `device`; each takes the next session id.
void FillMyInfo(RdmaServer* server, const RdmaDevice& device, RdmaConnectInfo* info) {
  info->set_devid(device.devId);
  info->set_sessionid(static_cast<uint32_t>(server->rdmaSessionId++));
  info->set_ipaddr(device.ip);
  info->set_rdmaport(server->rdmaPort);
  info->set_hostid(server->hostId);
}

// The attempt gives its id up, and the connect work area ends with `err`; `svdErr` keeps what
// went wrong.
void GiveUp(RdmaWA* wa, rdma_cm_id* id) {
  // Cleared first so that the work area does not name a destroyed id, since RdmaCMConnectOne
  // destroys any id it finds there. RdmaEPModifyDone ends the work area, so callers return at
  // once.
  wa->id = nullptr;
  RdmaDestroyId(id);
  RdmaEPModifyDone(wa, 0);
}

// The name of the enabled IPv4 interface whose address satisfies `matches`, the last one listed.
template <typename Matches>
bool InterfaceName(const ifaddrs* list, Matches matches, std::string_view* name) {
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in in;
    memcpy(&in, entry->ifa_addr, sizeof(in));
    if (matches(in.sin_addr.s_addr)) {
      *name = entry->ifa_name;
      found = true;
    }
  }
  return found;
}

}  // namespace

sockaddr_in InitSockAddr(uint32_t ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  return address;
}

// The result is in host byte order, as RdmaDevice::ip and the connect info hold addresses; 0
// stands for an address that is not IPv4.
uint32_t GetIP(const sockaddr* address) {
  if (address->sa_family != AF_INET) return 0;
  sockaddr_in in;
  memcpy(&in, address, sizeof(in));
  return ntohl(in.sin_addr.s_addr);
}

uint16_t GetPort(const sockaddr* address) {
  if (address->sa_family != AF_INET) return 0;
  sockaddr_in in;
  memcpy(&in, address, sizeof(in));
  return ntohs(in.sin_port);
}

void AllocateQpContext(rdma_cm_id* id) { id->qp->qp_context = new RdmaQpContext(); }

// The byte orders differ: ip1 is in host order, as in RdmaDevice::ip, and ip2 in network order, as
// in a sockaddr_in. The test is also one-sided: with ip1 on ib0 and ip2 on ib0:1 it holds, but
// with the two exchanged it does not, since "ib0" does not start with "ib0:1". If the interfaces
// cannot be listed, the answer is false.
bool CanUseSameRdmaDevice(uint32_t ip1, uint32_t ip2) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::string_view name1, name2;
  const bool found = InterfaceName(
                         list, [ip1](uint32_t stored) { return ntohl(stored) == ip1; }, &name1) &&
                     InterfaceName(
                         list, [ip2](uint32_t stored) { return stored == ip2; }, &name2);
  // The same interface, or an alias "name:n" of it; never a longer name such as ib10 for ib1.
  const bool same = found && name2.starts_with(name1) &&
                    (name2.size() == name1.size() || name2[name1.size()] == ':');
  // The names point into the list, so it can be freed only after they are compared.
  freeifaddrs(list);
  return same;
}

// Looks first for the device whose verbs context the id is bound to. Failing that, it compares
// interfaces by the id's local IPv4 address, and the last matching device wins. Devices without a
// protection domain are passed over; null means that none fits.
RdmaDevice* RdmaDeviceForId(RdmaServer* server, rdma_cm_id* id) {
  for (RdmaDevice& device : server->dev) {
    if (device.pd != nullptr && id->verbs != nullptr && device.ctx == id->verbs) return &device;
  }
  sockaddr_in local;
  memcpy(&local, &id->route.addr.src_addr, sizeof(local));
  if (local.sin_family != AF_INET) return nullptr;
  RdmaDevice* chosen = nullptr;
  for (RdmaDevice& device : server->dev) {
    if (device.pd != nullptr && CanUseSameRdmaDevice(device.ip, local.sin_addr.s_addr))
      chosen = &device;
  }
  return chosen;
}

// Starts the first attempt and each retry. An id still in the work area means that its attempt
// failed, and `err` is then ignored; without an id, a nonzero `err` counts as a failure, and 0
// simply starts an attempt.
void RdmaCMConnectOne(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  if (wa->id != nullptr) {
    // The attempt in progress failed: whatever the reason given, the peer reset it.
    RdmaDestroyId(wa->id);
    wa->nfailed++;
    wa->svdErr = ECONNRESET;
  } else if (err != 0) {
    wa->nfailed++;
    wa->svdErr = err;
  }
  wa->id = nullptr;
  if (wa->nfailed >= kMaxConnectFailures) {
    RdmaTrace(Debug, "Max retries %d Done. Return err %d", static_cast<int>(kMaxConnectFailures),
              wa->svdErr);
    return RdmaEPModifyDone(wa, wa->svdErr);
  }
  RdmaServer* server = wa->ep->rdmaServer;
  RdmaConn* conn = wa->rdmaConn;
  rdma_cm_id* id = nullptr;
  if (_rdma_create_id(server->ech->eventChannel, &id, &wa->idOwner, RDMA_PS_TCP) != 0) {
    wa->svdErr = errno;
    return RdmaEPModifyDone(wa, 0);
  }
  sockaddr_in destination =
      InitSockAddr(conn->peerInfo.ipaddr(), static_cast<uint16_t>(conn->peerInfo.rdmaport()));
  // Set before the address is resolved, because the event that follows finds its owner through the
  // context and may come at once on another thread.
  id->context = &wa->idOwner;
  wa->id = id;
  const int ret = _rdma_resolve_addr(id, nullptr, reinterpret_cast<sockaddr*>(&destination),
                                     kResolveAddrMillis);
  if (ret == 0) return;  // The next event goes on.
  wa->svdErr = errno;
  sockaddr_in source;
  memcpy(&source, &id->route.addr.src_addr, sizeof(source));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&source.sin_addr.s_addr);
  RdmaTrace(Debug,
            "_rdma_resolve_addr failed with ret:%d err:%d : src %u.%u.%u.%u:%u server port %d", ret,
            wa->svdErr, bytes[0], bytes[1], bytes[2], bytes[3], ntohs(source.sin_port),
            static_cast<int>(server->rdmaPort));
  GiveUp(wa, id);
}

void RdmaEstablishConnection(RdmaWA* wa, rdma_cm_id* id) {
  RdmaConn* conn = wa->rdmaConn;
  if (conn == nullptr) return GiveUp(wa, id);
  RdmaServer* server = wa->ep->rdmaServer;
  wa->id = id;
  // The device comes first, as its protection domain and attributes make the queue pair, which
  // must exist before the connect request is sent.
  RdmaDevice* device = RdmaDeviceForId(server, id);
  if (device == nullptr) return GiveUp(wa, id);
  conn->SetDevice(device);
  if (conn->dev == nullptr) return GiveUp(wa, id);
  if (_rdma_create_qp(id, device->pd, device->qp_init_attr) != 0) {
    wa->svdErr = errno;
    RdmaTrace(Err,
              "rdma_create_qp(id=0x%llx) qp pd %llx pd %llxfailed with errno %d ip %x conn %llx "
              "rdmaConn %llx wa %llx",
              Hex(id), Hex(device->pd), Hex(id->pd), wa->svdErr, GetIP(&id->route.addr.src_addr),
              Hex(conn), Hex(wa->conn), Hex(wa));
    return GiveUp(wa, id);
  }
  RdmaTrace(Debug, "QP created qp_num %d", static_cast<int>(id->qp->qp_num));
  AllocateQpContext(id);
  FillMyInfo(server, *device, &conn->myInfo);
  // The device's completion queue and channel are not recorded on the id: destroying its queue
  // pair would then take them down with it, while the device's other connections use them.
  PrivateData data(conn->myInfo);
  // 7 is the largest value of this three-bit field, the retries when no acknowledgement comes.
  // With 0 for receiver-not-ready, a send that finds no posted receive fails without a retry.
  data.param.retry_count = 7;
  data.param.rnr_retry_count = 0;
  id->context = &wa->idOwner;
  const RdmaConnectInfo& peer = conn->peerInfo;
  if (_rdma_connect(id, &data.param) != 0) {
    wa->svdErr = errno;
    RdmaTrace(Err, "rdma_connect to %u.%u.%u.%u:%u hostid 0x%llx failed with %d",
              VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(),
              static_cast<unsigned long long>(peer.hostid()), wa->svdErr);
    return GiveUp(wa, id);
  }
  RdmaTrace(Debug,
            "Sent rdma_connect request to %u.%u.%u.%u:%u hostid 0x%llx "
            "conn_param.private_data_len = %u",
            VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(),
            static_cast<unsigned long long>(peer.hostid()),
            static_cast<unsigned>(data.param.private_data_len));
}

void RdmaPostProcessEstablishedConnection(RdmaWA* wa, rdma_cm_id* id) {
  if (wa == nullptr) return;
  RdmaConn* conn = wa->rdmaConn;
  // On this path the work area keeps the id that RdmaEstablishConnection recorded, so the queued
  // RdmaCMConnectOne destroys it and counts a failure, which limits these restarts too.
  if (conn == nullptr || conn->map == nullptr || conn->map->curr == nullptr) {
    // Without memory to offer the connection is of no use: drop it and start again.
    GlobalDispatch::ExecuteAt(wa->qid, RdmaCMConnectOne, wa, 0, 0, &wa->globalWA);
    return;
  }
  // From here on, events on the id go to the connection and no longer to the work area.
  id->context = &conn->idOwner;
  conn->ids[0] = id;
  conn->state = RdmaConn::Connected;
  // The peer's confirmation and this event may come in either order; whichever is second counts
  // the connection, here or in ApplyPeerRdmaAccessInfo.
  if (conn->peerHasRkey) conn->CountAsUsable();
  RdmaEndPoint* ep = conn->ep;
  RdmaServer* server = ep->rdmaServer;
  // The device of the local address; through an alias, the one the connection was bound to.
  const RdmaDevice* device = conn->dev;
  const uint32_t local = GetIP(&id->route.addr.src_addr);
  for (const RdmaDevice& candidate : server->dev) {
    if (candidate.pd != nullptr && candidate.ip == local) {
      device = &candidate;
      break;
    }
  }
  const ibv_mr* registration = conn->map->curr;
  {
    // The thread that formats headers takes and clears rdmaAccessInfo under this lock, so finding
    // the segment, filling it and asking for a send must be one step.
    std::lock_guard lock(ep->rdmaAccessLock);
    RdmaSegmentInfo* segment = nullptr;
    for (RdmaSegmentInfo& candidate : *ep->rdmaAccessInfo.mutable_rsi()) {
      if (candidate.devid() == device->devId) {
        segment = &candidate;
        break;
      }
    }
    if (segment == nullptr) segment = ep->rdmaAccessInfo.add_rsi();
    // A fresh segment has no devid yet and so asks for a new series of headers. One found with the
    // same key has not been taken yet, as HeaderRdmaAccessInfo clears what it takes, so updating
    // it in place is enough.
    if (!segment->has_devid() || segment->rkey() != registration->rkey) {
      ep->sendAccessInfo = RdmaEndPoint::kSendAccessInfo;
    }
    segment->set_devid(device->devId);
    segment->set_rkey(registration->rkey);
    segment->set_baseaddr(reinterpret_cast<uintptr_t>(registration->addr));
    segment->set_sessionid(conn->myInfo.sessionid());
  }
  ServerStats(server->iid)->rpc.rdma.numConnects++;
  RdmaTrace(Debug,
            "connection established %d id %llx conn %llx state %d peerHasRkey %d ep %llx "
            "binding %llx",
            static_cast<int>(conn->numReaders + conn->numWriters), Hex(id), Hex(conn),
            static_cast<int>(conn->state), static_cast<int>(conn->peerHasRkey), Hex(ep),
            Hex(ep->binding));
  wa->id = nullptr;
  RdmaEPModifyDone(wa, 0);
}

// The peer must already be known: a request is accepted only for a connection found under the
// peer's address, port and host id that is not yet Connected. Each refusal or failure destroys the
// id, which no connection holds until ids[0] takes it.
void RdmaHandleConnectRequest(RdmaServer* server, const RdmaConnectInfo& peer, rdma_cm_id* id) {
  // The id of a request starts with the listening id's context, which must not be taken for the
  // owner of this connection.
  id->context = nullptr;
  const uint32_t local = GetIP(&id->route.addr.src_addr);
  const IpAddr localIp = IpAddr::FromIpv4(local);
  if (!SubnetList::FromEnvironment().Admits(localIp)) {
    char text[64];
    localIp.toString(text, sizeof(text));
    RdmaTrace(Err, "RdmaHandleConnectRequest rejects request on ip [%s]:%u not in VEKT_SUBNETS",
              text, static_cast<unsigned>(server->rdmaPort));
    _rdma_reject(id, nullptr, 0);
    return RdmaDestroyId(id);
  }
  RdmaConn key;
  key.peerInfo.set_ipaddr(peer.ipaddr());
  key.peerInfo.set_rdmaport(peer.rdmaport());
  key.peerInfo.set_hostid(peer.hostid());
  RdmaConnHashTable* table = rdmaConnHashTable[server->iid][server->serverId];
  RdmaConn* conn = table != nullptr ? table->Find(key) : nullptr;
  if (conn == nullptr || conn->state == RdmaConn::Connected) {
    const int ret = _rdma_reject(id, nullptr, 0);
    ServerStats(server->iid)->rpc.rdma.numRejects++;
    const char* what = ret == 0 ? "Rejected" : "Ignored(couldn't reject)";
    const auto host = static_cast<unsigned long long>(peer.hostid());
    if (conn == nullptr) {
      RdmaTrace(Err, "%s connection request from %u.%u.%u.%u:%u hostid 0x%llx ret = %d", what,
                VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(), host, ret);
    } else {
      RdmaTrace(Err, "%s duplicate connection request from %u.%u.%u.%u:%u hostid 0x%llx ret = %d",
                what, VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(), host, ret);
    }
    return RdmaDestroyId(id);
  }
  // A request that replaces one still being authenticated: the earlier id and its queue pair go.
  if (conn->ids[0] != nullptr) conn->RdmaDisconnect();
  // The whole message replaces what was known, including the devid by which
  // ApplyPeerRdmaAccessInfo later finds this connection.
  conn->peerInfo.CopyFrom(peer);
  RdmaDevice* device = RdmaDeviceForId(server, id);
  if (device == nullptr) {
    RdmaTrace(Err, "no rdma device for connection request from %u.%u.%u.%u:%u on %u.%u.%u.%u",
              VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(), VEKT_RDMA_IP4(local));
    _rdma_reject(id, nullptr, 0);
    return RdmaDestroyId(id);
  }
  conn->SetDevice(device);
  if (_rdma_create_qp(id, device->pd, device->qp_init_attr) != 0) {
    RdmaTrace(Err,
              "qp creation failed in RDMA_CM_EVENT_CONNECT_REQUEST for %u.%u.%u.%u:%u hostid "
              "0x%llx id 0x%llx",
              VEKT_RDMA_IP4(peer.ipaddr()), peer.rdmaport(),
              static_cast<unsigned long long>(peer.hostid()), Hex(id));
    // The new id is not in ids[0] yet, so it is destroyed separately. Unusable does not bar a
    // later request, as only a Connected connection is refused above.
    conn->RdmaDisconnect();
    conn->state = RdmaConn::Unusable;
    return RdmaDestroyId(id);
  }
  RdmaTrace(Debug, "QP created qp_num %d", static_cast<int>(id->qp->qp_num));
  AllocateQpContext(id);
  FillMyInfo(server, *device, &conn->myInfo);
  PrivateData data(conn->myInfo);
  id->context = &conn->idOwner;
  if (_rdma_accept(id, &data.param) != 0) {
    RdmaDestroyId(id);
    RdmaTrace(Err, "rdma_accept statechange failed");
    conn->RdmaDisconnect();
    conn->state = RdmaConn::Unusable;
    return;
  }
  conn->ids[0] = id;
  if (conn->state != RdmaConn::Authenticating && conn->state != RdmaConn::Connected) {
    conn->state = RdmaConn::Authenticating;
  }
  RdmaEndPoint* ep = conn->ep;
  // If the peer's key is already here, SetRdmaConnectInfo runs now; otherwise
  // ApplyPeerRdmaAccessInfo calls it when the key arrives and finds the connection Authenticating.
  if (conn->peerMemInfo.has_rkey()) ep->SetRdmaConnectInfo(conn);
  ServerStats(server->iid)->rpc.rdma.numConnects++;
  RdmaTrace(Debug,
            "connection established %d id %llx conn %llx state %d hasPeerRkey %d peerHasRkey %d "
            "ep %llx binding %llx",
            static_cast<int>(conn->numReaders + conn->numWriters), Hex(id), Hex(conn),
            static_cast<int>(conn->state), static_cast<int>(conn->peerMemInfo.has_rkey()),
            static_cast<int>(conn->peerHasRkey), Hex(ep), Hex(ep->binding));
}

// The two lambdas only adapt signatures: RdmaCMConnectOne takes a void* so that ExecuteAt can
// queue it, and OncRdmaSend also takes an error, passed as 0 for a first call.
void InstallRdmaSetupSteps() {
  g_RdmaSetupSteps.connectOne = [](RdmaWA* wa, int err) { RdmaCMConnectOne(wa, err); };
  g_RdmaSetupSteps.establishConnection = RdmaEstablishConnection;
  g_RdmaSetupSteps.postProcessEstablished = RdmaPostProcessEstablishedConnection;
  g_RdmaSetupSteps.handleConnectRequest = RdmaHandleConnectRequest;
  g_RdmaSetupSteps.setRdmaAccessInfo = ApplyPeerRdmaAccessInfo;
  g_RdmaSetupSteps.oncHandleConnectRequest = OncRdmaHandleConnectRequest;
  g_RdmaSetupSteps.oncRead = OncRdmaRead;
  g_RdmaSetupSteps.oncWrite = OncRdmaWrite;
  g_RdmaSetupSteps.oncSend = [](RdmaWA* wa) { OncRdmaSend(wa, 0); };
  g_RdmaSetupSteps.oncDisconnected = OncRdmaDisconnected;
}

}  // namespace vekt::fs

#include "rdma/admin/server_dump.h"

#include <infiniband/verbs.h>

#include "dispatch/dispatch.h"
#include "proto/rpcadmin.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/rdma_server.h"
#include "rpc/admin/admin_wa.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {

void FillRdmaServerInfo(const RdmaServer& server, const RdmaDumpServerInfoRequest& request,
                        RdmaDumpServerInfoResponse* response) {
  response->set_isserver(server.isServer);
  response->set_rdmaport(server.rdmaPort);
  response->set_rdmaepoch(server.rdmaEpoch);
  response->set_rdmasessionid(server.rdmaSessionId);
  response->set_memoryregionstart(reinterpret_cast<uintptr_t>(server.mr.start));
  response->set_memoryregionsize(server.mr.len);
  const bool verbose = request.has_verbose() && request.verbose();
  if (verbose) {
    response->set_iid(static_cast<uint32_t>(server.iid));
    response->set_serverid(static_cast<uint32_t>(server.serverId));
    response->set_hostid(server.hostId);
    response->set_qid(server.qid);
    response->set_bytesrecd(server.inBytes);
    response->set_bytessent(server.outBytes);
    response->set_callsmade(server.totalSubmits);
    response->set_numconnects(server.numConnects);
    response->set_numdisconnects(server.numDisconnects);
    response->set_evaddrresolved(server.numAddrResolved);
    response->set_evrouteresolved(server.numRouteResolved);
    response->set_evconnectrequest(server.numConnectRequest);
    response->set_evconnectestablished(server.numConnectEstablished);
  }
  for (const RdmaDevice& device : server.dev) {
    if (device.pd == nullptr) continue;
    RdmaDevInfo* info = response->add_devinfos();
    info->set_id(device.devId);
    info->set_ip(device.ip);
    if (!verbose) continue;
    for (const MemoryMap& map : server.mr.maps) {
      if (map.pd == nullptr || map.devId != device.devId || map.curr == nullptr) continue;
      info->set_rkey(map.curr->rkey);
      info->set_lkey(map.curr->lkey);
      break;
    }
  }
}

void FillRdmaEndPointList(const RdmaConnHashTable* list, RdmaListEndPointResponse* response) {
  if (list == nullptr) return;
  list->ForEach([response](const RdmaConn* conn) {
    if (conn->conn == nullptr || conn->myInfo.sessionid() == 0) return;
    // The source is the side that opened the connection.
    const RdmaConnectInfo& src = conn->sender ? conn->peerInfo : conn->myInfo;
    const RdmaConnectInfo& dst = conn->sender ? conn->myInfo : conn->peerInfo;
    RdmaConnectionInfo* info = response->add_conninfos();
    info->set_srcip(src.ipaddr());
    info->set_srcport(src.rdmaport());
    info->set_dstip(dst.ipaddr());
    info->set_dstport(dst.rdmaport());
    info->set_state(conn->state);
    info->set_sessionid(conn->myInfo.sessionid());
    const RdmaEndPoint* ep = conn->ep;
    info->set_epoch(static_cast<uint32_t>(ep->epoch));
    info->set_connection(reinterpret_cast<uintptr_t>(conn->conn));
    info->set_binding(reinterpret_cast<uintptr_t>(ep->binding));
    info->set_endpoint(reinterpret_cast<uintptr_t>(ep));
    info->set_waiters(static_cast<uint32_t>(ep->Waiters()));
    if (conn->peerMemInfo.has_rkey()) info->set_peerrkey(conn->peerMemInfo.rkey());
    if (conn->peerMemInfo.has_baseaddr()) info->set_peerbaseaddr(conn->peerMemInfo.baseaddr());
    if (conn->peerInfo.has_sessionid()) info->set_peersessionid(conn->peerInfo.sessionid());
  });
}

namespace {

// The administration call completes on the requester's own queue, with the error it was queued
// with.
void Complete(RpcWorkArea& call, int err) {
  GlobalDispatch::ExecuteAt(call.srcCpuQid_, call.doneCB_, call.cbarg_, err, 0, &call.globalWA);
}

}  // namespace

void RdmaServer::DumpServerInfo(void* arg, int err) {
  auto* wa = static_cast<RpcAdminWA*>(arg);
  RpcWorkArea& call = wa->rpcWA();
  if (const RdmaServer* server = g_RdmaServer[call.iid_][wa->binding()->moduleIdx()]) {
    FillRdmaServerInfo(*server, wa->rdmaDumpServerInfoReq, &wa->rdmaDumpServerInfoResp);
  }
  Complete(call, err);
}

void RdmaServer::ListEndPoint(void* arg, int err) {
  auto* wa = static_cast<RpcAdminWA*>(arg);
  RpcWorkArea& call = wa->rpcWA();
  FillRdmaEndPointList(rdmaListConnHashTable[call.iid_][wa->binding()->moduleIdx()],
                       &wa->rdmaListEndPointResp);
  Complete(call, err);
}

}  // namespace vekt::fs

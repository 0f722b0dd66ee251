#include "rdma/admin/server_dump.h"

#include <infiniband/verbs.h>

#include "proto/rpcadmin.pb.h"
#include "rdma/server/rdma_server.h"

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

}  // namespace vekt::fs

/*
 * Sorts commands from ZIVU into those answered by a flag to the caller and those forwarded to a
 * monitor process on the same host. Forwarded commands, and a server key if there is one, travel
 * in a single request. A successful answer is stored as the outcome, which the caller adds to a
 * heartbeat and clears once that has been delivered. A failed call leaves the stored outcome
 * alone.
 */
#include "cluster/posix/nfs_monitor.h"

#include <netinet/in.h>

#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {

int NfsMonitor::HandleFileServerCmds(const Commands& commands, const Key* serverKey,
                                     bool isNfsServer, bool* reRegister) {
  if (commands.empty() && serverKey == nullptr) {
    VEKT_TRACE(Cidcache, Debug, "No commands are sent in the heartbeat");
    return 0;
  }
  VirtualIPMonitorRequest request;
  for (const zivu::FileServerCommand& command : commands) {
    switch (command.work()) {
      case zivu::SERVER_REGISTRATION:
        VEKT_TRACE(Cidcache, Info, "ZIVU asked to reregister");
        *reRegister = true;
        break;
      // This one has two halves: the caller must register again, and the monitor must give up the
      // addresses. Hence the flag is set and the case falls through to the copying below.
      case zivu::RELINQUISH_ALL_VIPS_REREG:
        VEKT_TRACE(Cidcache, Info, "ZIVU asked to relinquish all ips and reregister");
        *reRegister = true;
        [[fallthrough]];
      case zivu::TAKEOVER_VIRTUAL_IP:
      case zivu::RELINQUISH_VIRTUAL_IP:
      case zivu::RELINQUISH_ALL_VIRTUAL_IPS:
        *request.add_fileservercmds() = command;
        break;
      // Known but without effect here; listed so that they do not raise the warning for unknown
      // commands.
      case zivu::NO_WORK:
      case zivu::VOLUME_PROPERTIES:
        break;
      default:
        VEKT_TRACE(Cidcache, Warn, "Unknown command received from ZIVU %d", command.work());
    }
  }
  if (serverKey != nullptr) {
    VEKT_TRACE(Cidcache, Debug, "Pushing the key information to nfs monitor");
    *request.mutable_serverkey() = *serverKey;
  }
  // A batch with nothing but SERVER_REGISTRATION sets the flag yet leaves the request empty, so no
  // call is made. A key alone is reason enough to send.
  const bool hasNews = serverKey != nullptr || !request.fileservercmds().empty();
  return isNfsServer && hasNews ? SendReqToNfsMon(request) : 0;
}

int NfsMonitor::RelinquishAllVirtualIps() {
  VirtualIPMonitorRequest request;
  request.add_fileservercmds()->set_work(zivu::RELINQUISH_ALL_VIRTUAL_IPS);
  return SendReqToNfsMon(request);
}

int NfsMonitor::SendReqToNfsMon(const VirtualIPMonitorRequest& request) {
  RpcBindingRequest where;
  where.add_ip()->set_host(INADDR_LOOPBACK);
  where.set_port(kPort);
  where.set_clustername(clusterName_);
  where.set_keytype(FsrvUtilKey);
  RpcBinding* binding = RpcBinding::GetBindingTo(&where);

  VirtualIPMonitorResponse reply;
  // A missing binding is turned into EPIPE so that the test below handles it like a failed call.
  const int err = binding == nullptr ? EPIPE
                                     : RpcThr::SendRequest(binding, VirtualIPMonitorProgramId,
                                                           VirtualIPMonitorProc, &request, &reply);
  // The answer is received in a local and moved to the member only after both checks. A transport
  // error takes precedence over the monitor's status as the result.
  if (err != 0 || reply.status() != 0) {
    VEKT_TRACE(Cidcache, Err, "VirtualIPMonitorProc failed with status %lld, err %lld",
               reply.status(), err);
    return err != 0 ? err : reply.status();
  }
  savedMonResp_ = std::move(reply);
  return 0;
}

void NfsMonitor::AddOutcome(zivu::FileServerHeartbeatRequest* heartbeat) const {
  *heartbeat->mutable_failedvips() = savedMonResp_.failedvips();
  // Calling the mutable accessor would mark the field as present, so an empty acknowledgement is
  // left out entirely.
  if (savedMonResp_.vipack().ByteSizeLong() > 0) {
    *heartbeat->mutable_vipack() = savedMonResp_.vipack();
  }
}

}  // namespace vekt::fs

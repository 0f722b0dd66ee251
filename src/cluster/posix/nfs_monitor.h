#pragma once

#include <string>

#include "proto/nfsmon.pb.h"

namespace vekt::fs {

// Carries out ZIVU's commands: those about virtual addresses through the local NFS monitor, whose
// answer it keeps until a heartbeat has delivered it. Blocks; one thread at a time.
class NfsMonitor {
 public:
  using Commands = google::protobuf::RepeatedPtrField<zivu::FileServerCommand>;

  static constexpr uint16_t kPort = 9995;

  explicit NfsMonitor(std::string clusterName) : clusterName_(std::move(clusterName)) {}

  // Sets `*reRegister` if ZIVU asks for that. Only an NFS gateway has a monitor to pass the rest
  // to; the result is that request's.
  int HandleFileServerCmds(const Commands& commands, const Key* serverKey, bool isNfsServer,
                           bool* reRegister);

  int RelinquishAllVirtualIps();

  void AddOutcome(zivu::FileServerHeartbeatRequest* heartbeat) const;
  void ForgetOutcome() { savedMonResp_.Clear(); }

 private:
  int SendReqToNfsMon(const VirtualIPMonitorRequest& request);

  const std::string clusterName_;
  VirtualIPMonitorResponse savedMonResp_;
};

}  // namespace vekt::fs

#include "cluster/zivu/hoststats_binding.h"

#include <netinet/in.h>

#include "proto/common.pb.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {

RpcBinding* LocalHoststatsBinding(const std::string& clusterName) {
  RpcBindingRequest request;
  request.add_ip()->set_host(INADDR_LOOPBACK);
  request.set_port(kHoststatsPort);
  request.set_clustername(clusterName);
  return RpcBinding::GetBindingTo(&request);
}

}  // namespace vekt::fs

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

RpcBinding* HoststatsBindingTo(const std::string& clusterName, std::span<const IpAddr> ips) {
  constexpr int kServerBindingFlags = 8;  // As for a file server.
  RpcBindingRequest request;
  for (const IpAddr& ip : ips) ip.toIPAddress(request.add_ip());
  request.set_port(kHoststatsPort);
  request.set_clustername(clusterName);
  request.set_flags(kServerBindingFlags);
  return RpcBinding::GetBindingTo(&request);
}

}  // namespace vekt::fs

/*
 * Starts the echo server as a child process and makes bindings to its ports over loopback.
 */
#include "tests/rpc/echo/echo_peer.h"

#include <netinet/in.h>

#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "tests/support/sandbox/paths.h"

namespace vekt::fs {
namespace {

std::vector<std::string> CommandLine(std::vector<std::string> options) {
  options.insert(options.begin(), test::BuildDir() + "/bin/rpc_echo_peer");
  return options;
}

}  // namespace

RpcBinding* BindToPort(uint16_t port, int serverIdx, const char* clusterName) {
  RpcBindingRequest request;
  request.add_ip()->set_host(INADDR_LOOPBACK);
  request.set_port(port);
  request.set_serverid(serverIdx);
  request.set_flags(kBindingNotLocal);
  if (clusterName != nullptr) request.set_clustername(clusterName);
  return RpcBinding::GetBindingTo(&request);
}

EchoPeer::EchoPeer(std::vector<std::string> options) : process_(CommandLine(std::move(options))) {
  // The child prints its ports in index order and flushes them after the last index is set up, so
  // all four are serving when the constructor returns.
  for (uint16_t& port : ports_) port = std::stoi(process_.ReadLine());
}

}  // namespace vekt::fs

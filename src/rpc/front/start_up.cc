// The operations of RpcThr that start its servers and ask them about the host.

#include <algorithm>
#include <cerrno>

#include "base/check.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/front/server_index.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// Index 0 answers for the whole host in the queries below. Null until that index listens.
RpcServer* FirstServer() { return ServerIndex::Get(0).server(); }

}  // namespace

// The range check comes first because ServerIndex::Get takes only valid indexes.
int RpcThr::InitializeIndex(int serverIdx, const RpcStartOptions& options) {
  if (serverIdx < 0 || serverIdx >= MAX_RPC_THREADS_PER_INSTANCE) return -EINVAL;
  return ServerIndex::Get(serverIdx).Start(options);
}

// Starts from the highest index down and stops at the first negative result, leaving the indexes
// already started as they are. With a limit of 4, asking for 6 starts 3, 2, 1 and 0. Index 0 comes
// last, so FirstServer finds a server only after the others have started. Zero or fewer threads
// start nothing and give 0.
int RpcThr::Initialize(int numRpcThreads, const RpcStartOptions& options) {
  int result = 0;
  for (int i = std::min(numRpcThreads, MAX_RPC_THREADS_PER_INSTANCE); i > 0 && result >= 0; --i) {
    result = InitializeIndex(i - 1, options);
  }
  return result;
}

uint16_t RpcThr::numRpcThrServers() {
  uint16_t count = 0;
  // Each started index adds 1, as its bool converts to a number.
  for (int i = 0; i < MAX_RPC_THREADS_PER_INSTANCE; ++i) count += ServerIndex::Get(i).started();
  return count;
}

void RpcThr::ExportProgram(RpcProgram* program, int serverIdx) {
  RpcServer* server = ServerIndex::Get(serverIdx).server();
  // A program can be exported only after its index has begun to listen.
  VEKT_CHECK(server != nullptr);
  ServerIndex::Export(program, *server);
}

void RpcThr::set_upCall(RpcThrUpCallFunc* fn) { ServerIndex::set_upCall(fn); }

// Before index 0 listens this gives 0 and leaves `ips` untouched, just like a host without
// addresses.
int RpcThr::GetLocalIpAddresses(IpAddr* ips, int len) {
  const RpcServer* server = FirstServer();
  return server != nullptr ? server->GetLocalIpAddresses(ips, len) : 0;
}

int RpcThr::GetExternalIPAddresses(IpAddr* ips, int len) {
  const RpcServer* server = FirstServer();
  return server != nullptr ? server->GetExternalIPAddresses(ips, len) : 0;
}

// Before index 0 listens the caller gets a record with no ports and `ipset` false.
void RpcThr::GetExternalPorts(externalPorts_t* ports) {
  const RpcServer* server = FirstServer();
  *ports = server != nullptr ? server->GetExternalPorts() : externalPorts_t{};
}

std::span<const std::string> RpcThr::GetLocalHostnames() {
  const RpcServer* server = FirstServer();
  return server != nullptr ? server->GetLocalHostnames() : std::span<const std::string>();
}

}  // namespace vekt::fs

#include "rpc/binding/binding.h"

#include <algorithm>

#include "proto/common.pb.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

RpcServer* ListeningServer(int moduleIdx) {
  RpcServer* server = RpcServer::Find(GetMyInstanceId(), moduleIdx);
  return server != nullptr && server->ListenPort() != 0 ? server : nullptr;
}

IpAddr AddressIn(const IPAddress& message) {
  IpAddr ip;
  ip.CopyFrom(&message);
  return ip;
}

PeerDescription Describe(const RpcBindingRequest& request, uint16_t defaultListenPort) {
  const auto srcPort = static_cast<uint16_t>(request.srcport());
  PeerDescription peer = {
      .port = static_cast<uint16_t>(request.port()),
      .listenPort = srcPort != 0 ? srcPort : defaultListenPort,
      .natIp = AddressIn(request.natip()),
      .flags = request.flags(),
      .peerId = request.peerid(),
      .isAnon = request.isanon(),
      .isSecure = request.issecure(),
      .keyType = request.keytype(),
  };
  for (const IPAddress& address : request.ip()) peer.AddAddress(AddressIn(address));
  if (request.has_clustername()) peer.clusterName = request.clustername();
  return peer;
}

}  // namespace

RpcBinding::RpcBinding(RpcBindingInstance& instance)
    : instance_(instance), iid_(instance.iid()), moduleIdx_(instance.serverId()) {
  for (RpcConnection& conn : peer_) conn.binding_ = this;
}

RpcServer& RpcBinding::server() const { return *instance_.server(); }

RpcBinding* RpcBinding::GetBindingTo(const RpcBindingRequest* request) {
  RpcServer* server = ListeningServer(request->serverid());
  if (server == nullptr || request->ip().empty()) return nullptr;
  const PeerDescription peer = Describe(*request, server->ListenPort());
  BindingDirectory& directory = server->bindings().directory();

  const auto isLocal = [server](const IPAddress& ip) { return server->IsLocalIP(AddressIn(ip)); };
  if (!(peer.flags & kBindingNotLocal) && peer.port == peer.listenPort &&
      peer.port == server->ListenPort() && std::ranges::any_of(request->ip(), isLocal)) {
    RpcBinding* local = directory.localBinding();
    VEKT_RPC_LOG(*server, 5,
                 "GetBindingTo returned local binding %p of rpc module idx:%d for port %d", local,
                 server->moduleIdx(), peer.port);
    return local;
  }
  if (server->fsrv() && peer.peerId == 0) {
    VEKT_RPC_LOG(*server, 3, "GetBindingTo: got peerId 0 for callerId %llx",
                 __builtin_return_address(0));
  }
  return directory.FindOrCreate(peer);
}

RpcBinding* RpcBinding::GetLocalBindingTo() {
  RpcServer* server = ListeningServer(0);
  return server != nullptr ? server->bindings().directory().CreateInProcess() : nullptr;
}

uint32_t RpcBinding::LowestPeerIp() const {
  uint32_t lowest = 0;
  for (int position = 0; position < std::max(ipsConnected(), 1); ++position) {
    const IpAddr ip = AddressAt(position);
    if (!ip.has_ipv4()) return 0;
    if (ip.ipv4() != 0 && (lowest == 0 || ip.ipv4() < lowest)) lowest = ip.ipv4();
  }
  return lowest;
}

}  // namespace vekt::fs

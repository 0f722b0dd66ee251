// The cluster's ZIVU nodes as a root-lookup reply lists them. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ip_addr.h"

namespace vekt::fs {

class IPPort;
class RpcBinding;
namespace zivu {
class ContainerRootLookupResponse;
}

inline constexpr size_t ZivuTabSz = 50;  // The most bindings to ZIVU that a client keeps.
inline constexpr size_t kMaxIpsPerZivu = 32;

// One port of one node.
struct ZivuEndpoint {
  std::vector<IpAddr> ips;
  int port = 0;
  uint32_t zivuIndex = 0;  // Shared by the ports of a node, which fail together.
  bool isValid = true;     // False for a node that should be tried last.
};

struct ZivuList {
  std::vector<ZivuEndpoint> host;  // At most ZivuTabSz, reachable ones first.
  int numAdditionalIpPorts = 0;    // Ports that every node serves after its own.
};

// The first kMaxIpsPerZivu addresses of a node.
std::vector<IpAddr> AddressesOf(const IPPort& node);

// The endpoints that a client of `ipClass` (an IPType) can use. Lists that contradict each other
// give none.
ZivuList ZivuListOf(const zivu::ContainerRootLookupResponse& reply, int ipClass);

// Which addresses of the cluster this client uses, as an IPType: the kinds of which `isConfigured`
// recognises one, or the internal ones if it recognises none.
int GetClientClass(const zivu::ContainerRootLookupResponse& reply,
                   const std::function<bool(const IpAddr& ip, int port)>& isConfigured);

// "address:port" of the binding's peer, for traces; empty for null.
std::string PeerText(const RpcBinding* binding);

}  // namespace vekt::fs

#include "cluster/zivu/zivu_list.h"

#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Nodes = google::protobuf::RepeatedPtrField<IPPort>;

IpAddr FromMessage(const IpAddrMsg& message) {
  IpAddr ip;
  ip.CopyFrom(&message);
  return ip;
}

class ListBuilder {
 public:
  void AddInternal(const Nodes& nodes, int first, int end, bool reachable) {
    for (int i = first; i < end; ++i, ++zivuIndex_) {
      for (const int port : nodes[i].additionalports()) {
        Add(nodes[i], port, reachable);
        if (reachable) {
          VEKT_TRACE(Cidcache, Debug, "Additional ZIVU Port received:%d ", port);
        } else {
          VEKT_TRACE(Cidcache, Debug, "Additional Unreachable ZIVU Port received:%d ", port);
        }
      }
      const int port = nodes[i].port();
      Add(nodes[i], port, reachable);
      if (reachable) {
        VEKT_TRACE(Cidcache, Debug, "ZIVU Default Port received:%d ", port);
      } else {
        VEKT_TRACE(Cidcache, Debug, "ZIVU Unreachable Default Port received:%d ", port);
      }
    }
  }

  // From outside, a node is reached only on its default port.
  void AddExternal(const Nodes& nodes, int first, int end, bool reachable) {
    for (int i = first; i < end; ++i, ++zivuIndex_) Add(nodes[i], nodes[i].port(), reachable);
  }

  ZivuList list;

 private:
  void Add(const IPPort& node, int port, bool reachable) {
    if (list.host.size() < ZivuTabSz) {
      list.host.push_back({AddressesOf(node), port, zivuIndex_, reachable});
    }
  }

  uint32_t zivuIndex_ = 0;
};

template <typename Visit>
void ForEachAddress(const Nodes& nodes, Visit visit) {
  for (const IPPort& node : nodes) {
    for (const int32_t host : node.hosts()) visit(IpAddr::FromIpv4(host), node.port(), true);
    for (const IpAddrMsg& ip : node.hostipaddrs()) visit(FromMessage(ip), node.port(), false);
  }
}

}  // namespace

std::vector<IpAddr> AddressesOf(const IPPort& node) {
  std::vector<IpAddr> ips;
  for (const int32_t host : node.hosts()) ips.push_back(IpAddr::FromIpv4(host));
  for (const IpAddrMsg& address : node.hostipaddrs()) ips.push_back(FromMessage(address));
  if (ips.size() > kMaxIpsPerZivu) ips.resize(kMaxIpsPerZivu);
  return ips;
}

ZivuList ZivuListOf(const zivu::ContainerRootLookupResponse& reply, int ipClass) {
  const bool internal = ipClass & INTERNAL_ONLY, external = ipClass & EXTERNAL_ONLY;
  const Nodes &inside = reply.ipports(), &outside = reply.externalipports();
  const int insideUp = inside.size() - reply.unreachableipports_size();
  const int outsideUp = outside.size() - reply.unreachableextipports_size();
  if ((internal && insideUp < 0) || (external && outsideUp < 0)) return {};

  ListBuilder builder;
  if (internal) builder.AddInternal(inside, 0, insideUp, true);
  if (external) builder.AddExternal(outside, 0, outsideUp, true);
  if (internal) builder.AddInternal(inside, insideUp, inside.size(), false);
  if (external) builder.AddExternal(outside, outsideUp, outside.size(), false);
  for (const IPPort& node : inside) {
    if (node.additionalports_size() == 0) continue;
    builder.list.numAdditionalIpPorts = std::min<int>(node.additionalports_size(), ZivuTabSz - 1);
    break;
  }
  return std::move(builder.list);
}

int GetClientClass(const zivu::ContainerRootLookupResponse& reply,
                   const std::function<bool(const IpAddr& ip, int port)>& isConfigured) {
  constexpr char kName[] = "GetClientClass";
  int flags = 0;
  ForEachAddress(reply.ipports(), [&](const IpAddr& ip, int port, bool plainIpv4) {
    if (plainIpv4) {
      VEKT_TRACE(Cidcache, Info, "%s ip %s(internal ipv4) port %d ", kName, ip, port);
    } else {
      VEKT_TRACE(Cidcache, Info, "%s: ip %s (internal ipv%d) port %d ", kName, ip,
                 ip.has_ipv4() ? 4 : 6, port);
    }
    if (isConfigured(ip, port)) flags |= INTERNAL_ONLY;
  });
  ForEachAddress(reply.externalipports(), [&](const IpAddr& ip, int port, bool plainIpv4) {
    if (plainIpv4) {
      VEKT_TRACE(Cidcache, Info, "%s ip %s (external ipv4) port %d ", kName, ip, port);
    } else {
      VEKT_TRACE(Cidcache, Info, "%s: ip %s (external ipv%d) port %d ", kName, ip,
                 ip.has_ipv4() ? 4 : 6, port);
    }
    if (isConfigured(ip, port)) flags |= EXTERNAL_ONLY;
  });
  return flags != 0 ? flags : INTERNAL_ONLY;
}

std::string PeerText(const RpcBinding* binding) {
  return binding != nullptr ? binding->GetPeerSockAddr() : std::string();
}

}  // namespace vekt::fs

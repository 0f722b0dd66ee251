#include "cluster/settings/zivu_addresses.h"

namespace vekt::fs {

ZivuIpPortInfo ZivuIpPortInfo::PopulateOneIpPortInfoOfZivu(const IpAddr& ip, uint16_t port) {
  return {.zivus = {Node{{ip}, port}}};
}

ZivuIpPortInfo ZivuIpPortInfo::PopulateZivuIpPortInfo(std::span<const ZIVUHost> hosts) {
  ZivuIpPortInfo info;
  for (const ZIVUHost& host : hosts) {
    if (info.zivus.size() == kMaxZivus) break;
    const std::span<const IpAddr> ips = host.GetIPs();
    if (ips.empty() || info.NumAddresses() + ips.size() > kMaxAddresses) continue;
    info.zivus.push_back({{ips.begin(), ips.end()}, static_cast<uint16_t>(host.GetPort())});
  }
  return info;
}

size_t ZivuIpPortInfo::NumAddresses() const {
  size_t count = 0;
  for (const Node& node : zivus) count += node.ips.size();
  return count;
}

}  // namespace vekt::fs

/*
 * Turns comma-separated text into a small fixed array of subnets and tests addresses against it.
 * The environment variable and the white list both go through ExtractSubnets, so they share its
 * limits.
 */
#include "rpc/net/subnet_list.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "rpc/net/list_text.h"
#include "trace/log.h"

namespace vekt::fs {

bool Subnet::Contains(const IpAddr& ip) const { return ip.inSubnetRange(&address, prefixLength); }

SubnetList SubnetList::ExtractSubnets(std::string_view text) {
  SubnetList list;
  const std::string compact = CompactListText(text);
  for (std::string_view entry : SplitTokens(compact, ",")) {
    Subnet subnet;
    // A malformed entry takes up no slot, because count_ moves only after a successful parse.
    if (!subnet.address.parseSubnet(entry, &subnet.prefixLength)) continue;
    list.subnets_[list.count_++] = subnet;
    if (list.count_ == MaxSubnets) {
      VEKT_LOG("RpcServer: reached max number of subnets:%d", MaxSubnets);
      break;
    }
  }
  return list;
}

SubnetList SubnetList::FromEnvironment() {
  const char* text = std::getenv("VEKT_SUBNETS");
  return text != nullptr ? ExtractSubnets(text) : SubnetList();
}

SubnetList SubnetList::WhiteList(std::string_view extra) {
  return ExtractSubnets(std::string("127.0.0.1/8,::1/8").append(extra));
}

bool SubnetList::Admits(const IpAddr& ip) const {
  return empty() ||
         std::ranges::any_of(subnets(), [&](const Subnet& subnet) { return subnet.Contains(ip); });
}

}  // namespace vekt::fs

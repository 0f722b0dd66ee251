/*
 * Builds a server's picture of its host from the interface list, environment settings and name
 * lookups, and answers queries from it. DiscoverAddresses stores the subnets, walks the interfaces
 * and then takes the external addresses; each step tests against what the earlier ones stored. The
 * queries read the members without a lock, so discovery must be over before other threads ask.
 * `ips_` and `devnames_` run in parallel, and IndexOf gives the position that serves for both.
 */
#include "rpc/net/host_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/host.h"
#include "base/random.h"
#include "base/strings.h"
#include "rpc/net/socket_address.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// An alias that carries a virtual address, which may move to another host at any time.
bool IsVektVirtualInterface(std::string_view name) {
  // The marker may stand anywhere in the name, as in "eth0:~v1".
  return name.find(":~v") != std::string_view::npos;
}

const char* TrueOrFalse(bool value) { return value ? "true" : "false"; }

// Empty when the address has no name.
std::string LookUpHostName(const IpAddr& ip) {
  const SocketAddress address(ip, 0);
  char name[255];
  // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return the
  // address as text, and that would pass for a host name.
  const int err =
      getnameinfo(address.get(), address.size(), name, sizeof(name), nullptr, 0, NI_NAMEREQD);
  return err == 0 ? name : "";
}

// A number no other picture taken in this process has had.
uint32_t NextGeneration() {
  static std::atomic<uint32_t> taken = 0;
  // The increment is atomic, so two servers that start at once get different numbers. The first is
  // 1, which leaves 0 for an object that has not looked yet.
  return ++taken;
}

}  // namespace

void HostAddresses::DiscoverAddresses(bool populateHostNames, int instanceId, int moduleIdx) {
  // Only the exact text "true" turns this on; "1" or "TRUE" does not.
  const char* honour = std::getenv("VEKT_SOURCE_HONOUR_SUBNETS");
  const Settings settings = {
      .subnets = SubnetList::FromEnvironment(),
      .honourSubnets = honour != nullptr && std::string_view(honour) == "true",
      .external = std::getenv("VEKT_EXTERNAL"),
      .populateHostNames = populateHostNames,
      .instanceId = instanceId,
      .moduleIdx = moduleIdx,
  };
  ifaddrs* interfaces = nullptr;
  // Not fatal: the server goes on without local addresses, but the subnets and external addresses
  // still take effect.
  if (getifaddrs(&interfaces) != 0) {
    std::fprintf(CurrentLogStream(), "getifaddrs: %s\n", ErrnoText(errno).c_str());
    generation_ = NextGeneration();
    Configure(settings);
    TakeExternal(settings);
    return;
  }
  DiscoverAddresses(interfaces, settings);
  // The list can go now, since the interface names were copied into `devnames_`.
  freeifaddrs(interfaces);
}

// The order matters. IsUsable needs the subnets that Configure stores, and TakeExternal needs the
// finished `ips_` to recognise the host's own addresses.
void HostAddresses::DiscoverAddresses(const ifaddrs* interfaces, const Settings& settings) {
  generation_ = NextGeneration();
  Configure(settings);
  WalkInterfaces(interfaces, settings.populateHostNames);
  TakeExternal(settings);
}

void HostAddresses::Configure(const Settings& settings) {
  subnets_ = settings.subnets;
  honourSubnets_ = settings.honourSubnets;
  // Everything below only logs.
  if (!Traces(3)) return;

  int index = 0;
  for (const Subnet& subnet : subnets_.subnets()) {
    VEKT_LOG("SUBNET[%d]: subnet %s, prefix %d", index++, subnet.address, subnet.prefixLength);
  }
  if (subnets_.empty()) VEKT_LOG("RpcServer: No VEKT_SUBNETS defined, all subnets allowed");
  VEKT_LOG("RpcServer: VEKT_SOURCE_HONOUR_SUBNETS: %s", TrueOrFalse(honourSubnets_));
  VEKT_LOG("RpcServer: Filter local sources based on subnets: %s",
           TrueOrFalse(honourSourceSubnets()));
  VEKT_LOG("RpcServer: Native IP address family supported: %s",
           GetNativeIpAddrFamily() == AF_INET6 ? "IPv6/IPv4" : "IPv4-Only");
}

void HostAddresses::WalkInterfaces(const ifaddrs* interfaces, bool populateHostNames) {
  // The walk stops at MaxSupportedIps, so on a host with more usable addresses the ones listed
  // last are left out.
  for (const ifaddrs* entry = interfaces; entry != nullptr && ips_.size() < MaxSupportedIps;
       entry = entry->ifa_next) {
    IpAddr ip;
    if (!IsUsable(*entry, &ip)) continue;
    // Goes in together with the push to `ips_` below; one without the other would pair addresses
    // with the wrong interfaces. The name is cut to what fits an interface request.
    devnames_.emplace_back(std::string_view(entry->ifa_name).substr(0, IFNAMSIZ - 1));
    if (Traces(3)) {
      VEKT_LOG("RpcServer: Added IP Address[%u]: %s, Interface: %s", ips_.size(), ip,
               devnames_.back());
    }
    ips_.push_back(ip);
    // Loopback addresses stay in `ips_` but are not counted here, so the warning below can appear
    // although `ips_` is not empty.
    if (!ip.isLoopBack()) ++numLocalIps_;
    AddHostName(ip, populateHostNames);
  }
  if (numLocalIps_ == 0) {
    VEKT_LOG("RpcServer: NO Local IPs. Is VEKT_SUBNETS set correctly?");
  } else if (Traces(3)) {
    VEKT_LOG("RpcServer: Found %u IPs with %d hostnames, %d local", ips_.size(), hostnames_.size(),
             numLocalIps_);
  }
}

// Decides whether WalkInterfaces keeps an entry. `ip` is written before the last tests, so it
// means something only when the result is true.
bool HostAddresses::IsUsable(const ifaddrs& entry, IpAddr* ip) const {
  // An interface can be listed without an address, and the family below is read through that
  // pointer.
  if ((entry.ifa_flags & IFF_UP) == 0 || entry.ifa_addr == nullptr) return false;
  const char* name = entry.ifa_name;
  const int family = entry.ifa_addr->sa_family;
  const bool verbose = Traces(5);
  if (family != AF_INET && family != AF_INET6) {
    if (verbose) {
      VEKT_LOG("RpcServer: Skipping interface %s with unsupported address family: %d", name,
               family);
    }
    return false;
  }
  // Such an address may move away, so it must not count as the host's own.
  if (IsVektVirtualInterface(name)) {
    if (verbose) {
      VEKT_LOG("RpcServer: Skipping virtual interface %s with address family: %d", name, family);
    }
    return false;
  }

  ip->CopyFrom(entry.ifa_addr);
  if (verbose) {
    VEKT_LOG("RpcServer: Adding interface %s with address: %s", name, *ip);
    char details[1024];
    ip->debugString(details, sizeof(details));
    VEKT_LOG("\nIP: %s\nDetails:\n%s\n", *ip, details);
  }
  const char* reason = nullptr;
  // Loopback addresses are exempt from the subnet test, so IsLocalIP knows them whatever
  // VEKT_SUBNETS says. The tests for link-local and repeated addresses apply to them too.
  if (!ip->isLoopBack() && !IpInAllowedSubnets(*ip)) {
    reason = "subnet not allowed or loopback address";
  } else if (ip->isLinkLocal()) {
    // Refusing repeats keeps each address at one position, which IndexOf relies on to find its
    // interface.
    reason = "link-local address";
  } else if (IndexOf(*ip) < ips_.size()) {
    reason = "IP address already added";
  }
  if (reason != nullptr && verbose) VEKT_LOG("RpcServer: Skipping interface %s, %s", name, reason);
  return reason == nullptr;
}

void HostAddresses::AddHostName(const IpAddr& ip, bool populateHostNames) {
  if (!populateHostNames || ip.isLoopBack()) {
    if (Traces(5)) {
      VEKT_LOG("RpcServer: Skipping IP: %s, do not populate hostnames or loopback address", ip);
    }
    return;
  }
  // This may ask a name server and block, which is why loopback addresses and unwanted lookups are
  // turned away first.
  std::string name = LookUpHostName(ip);
  // Several addresses may resolve to one name, which is kept once. `hostnames_` can thus be
  // shorter than `ips_`, and its positions do not match.
  if (name.empty() || std::ranges::count(hostnames_, name) != 0) {
    if (Traces(5)) VEKT_LOG("RpcServer: Skipping IP: %s hostnames already exists", ip);
    return;
  }
  if (Traces(3)) VEKT_LOG("RpcServer: Adding IP: %s to hostnames", ip);
  hostnames_.push_back(std::move(name));
}

// Runs last in discovery. Without VEKT_EXTERNAL the members keep their defaults: no addresses and
// port 0.
void HostAddresses::TakeExternal(const Settings& settings) {
  if (settings.external == nullptr) return;
  // A parse error anywhere, even in the ports, discards all external addresses, and the listen
  // port stays 0.
  if (!ExtractExternalIPs(settings.external, MaxSupportedIps, &external_)) {
    external_.addresses.clear();
    external_.ports.ipset = false;
    return;
  }
  // An address that an interface carries is not external. `ipset` is then set again, because this
  // may have removed the last one.
  std::erase_if(external_.addresses, [&](const IpAddr& ip) { return IndexOf(ip) < ips_.size(); });
  external_.ports.ipset = isExternalIPConfigured();
  const auto& instances = external_.ports.instances;
  // The instance must be below 32 and the server index below 4, the sizes of the arrays. A port
  // that was not configured reads as 0.
  extListenPort_ = instances[settings.instanceId].ports[settings.moduleIdx];
  if (!Traces(1)) return;

  for (const IpAddr& ip : external_.addresses) VEKT_LOG("External Ips: %s ", ip);
  for (size_t instance = 0; instance < std::size(instances); ++instance) {
    for (int i = 0; i < instances[instance].numPorts; ++i) {
      VEKT_LOG("External Ports: instance %d port %u ", instance, instances[instance].ports[i]);
    }
  }
  VEKT_LOG("External port for instance %d server %d : %u ", settings.instanceId, settings.moduleIdx,
           extListenPort_);
}

// Gives `ips_.size()` when the address is absent, so callers compare with the size before they use
// the index.
size_t HostAddresses::IndexOf(const IpAddr& ip) const {
  return std::ranges::find(ips_, ip) - ips_.begin();
}

// Stops after `len` addresses; zero or less writes nothing. IPUNSPEC lets both families through.
int HostAddresses::GetLocalIpAddresses(IpAddr* ips, int len, IpFamily family) const {
  const bool verbose = Traces(3);
  int count = 0;
  for (const IpAddr& ip : ips_) {
    if (count >= len) break;
    if (ip.isLoopBack()) {
      if (verbose) VEKT_LOG("GetLocalIpAddresses: Skipping Loopback IP %s", ip);
    } else if (family != IPUNSPEC && family != ip.get_ipfamily()) {
      if (verbose)
        VEKT_LOG("GetLocalIpAddresses: Skipping IP %s filtered by family %d", ip, family);
    } else {
      if (verbose) VEKT_LOG("GetLocalIpAddresses: Adding IP[%d]: %s", count, ip);
      ips[count++] = ip;
    }
  }
  return count;
}

int HostAddresses::GetExternalIPAddresses(IpAddr* ips, int len) const {
  // The clamp turns a negative `len` into 0 and keeps the copy within the addresses there are.
  const int count = std::clamp(len, 0, static_cast<int>(external_.addresses.size()));
  std::copy_n(external_.addresses.begin(), count, ips);
  return count;
}

bool HostAddresses::IsLocalIP(const IpAddr& ip) const {
  const bool found = IndexOf(ip) < ips_.size();
  if (Traces(3)) VEKT_LOG("IsLocalIP: %s %sfound in Local IPs", ip, found ? "" : "NOT ");
  return found;
}

bool HostAddresses::IsIpOperational(const IpAddr& ip) const {
  // An invalid address is down, whereas a valid one that no interface here carries counts as up.
  if (!ip.isValid()) return false;
  const size_t index = IndexOf(ip);
  if (index == ips_.size()) {
    if (Traces(3)) VEKT_LOG("No interface found for IP %s, assuming status: up", ip);
    return true;
  }
  // Asks about the interface on each call, as its state may have changed since discovery.
  const bool up = IsOperational(devnames_[index]);
  if (Traces(3)) {
    VEKT_LOG("Found IP %s with interface %s status: %s", ip, devnames_[index], up ? "up" : "down");
  }
  return up;
}

std::vector<IpAddr> HostAddresses::GetLocalIpSources(const IpAddr& target) const {
  if (!target.isValid()) {
    VEKT_LOG("GetLocalIpSources: Invalid remote target cannot find local sources");
    return {};
  }
  // Sized for the most addresses that can be kept, then cut to the number written.
  std::vector<IpAddr> sources(MaxSupportedIps);
  sources.resize(GetLocalIpAddresses(sources.data(), MaxSupportedIps, target.get_ipfamily()));
  if (sources.empty()) {
    VEKT_LOG("GetLocalIpSources: No valid local sources found");
    return {};
  }

  // Shuffling first and partitioning stably keeps both groups in random order. If B and C share a
  // subnet with the target and the shuffle gives C, A, B, the result is C, B, A. Without
  // configured subnets the partition changes nothing.
  std::ranges::shuffle(sources, ThreadRandom());
  std::ranges::stable_partition(sources, [&](const IpAddr& source) {
    return std::ranges::any_of(subnets_.subnets(), [&](const Subnet& subnet) {
      return subnet.Contains(target) && subnet.Contains(source);
    });
  });
  if (Traces(5)) {
    VEKT_LOG("GetLocalIpSources: For remote target %s local sources: %u", target, sources.size());
    for (size_t i = 0; i < sources.size(); ++i) VEKT_LOG("Local Source IP[%u]: %s", i, sources[i]);
  }
  return sources;
}

}  // namespace vekt::fs

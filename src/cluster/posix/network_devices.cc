/*
 * Turns the kernel's list of interface addresses into device records and compares two such lists.
 * Each IPv4 or IPv6 entry is described separately, so a device with several addresses can yield
 * several records. Entries that are disconnected, lack a hardware address or have an unsuitable
 * address are dropped with a trace. The caller's server id and host name are stamped on the
 * records that remain.
 */
#include "cluster/posix/network_devices.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "base/address_messages.h"
#include "base/host.h"
#include "base/scope_exit.h"
#include "rpc/net/subnet_list.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Empty, which admits every address, unless both settings ask for it.
SubnetList DeviceFilter() {
  const char* honour = getenv("NFS_LOOPBACK_HONOUR_SUBNETS");
  const char* subnets = getenv("VEKT_SUBNETS");
  if (honour == nullptr || subnets == nullptr) return {};
  // The comparison is exact: "TRUE" or "1" is traced as invalid and filters nothing, just as
  // "false" does.
  if (strcmp(honour, "true") == 0) return SubnetList::ExtractSubnets(subnets);
  if (strcmp(honour, "false") != 0) {
    VEKT_TRACE(Cidcache, Err, "Invalid value specified for NFS_LOOPBACK_HONOUR_SUBNETS: %s",
               honour);
  }
  return {};
}

// Returns nullopt for an entry to skip. The cheap tests on the device come before those on its
// address, and the record is built only after all of them pass.
std::optional<InterfaceInfo> Describe(const ifaddrs& entry, const SubnetList& filter) {
  const char* name = entry.ifa_name;
  if (!IsConnected(name)) {
    VEKT_TRACE(Cidcache, Debug, "Device %s is not connected, skipped", name);
    return std::nullopt;
  }
  char mac[64] = {};
  if (const int err = GetMacAddress(name, mac, sizeof(mac))) {
    VEKT_TRACE(Cidcache, Debug, "Device %s does not have MAC address, err %d, skipped", name, err);
    return std::nullopt;
  }
  // One letter case keeps the textual comparison of addresses in SameDevice reliable. The cast
  // matters because tolower is undefined for negative values other than EOF.
  for (char& c : mac) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  VEKT_TRACE(Cidcache, Debug, "Device %s found mac address %s", name, mac);

  IpAddr ip, netmask;
  ip.CopyFrom(entry.ifa_addr);
  if (!ip.isValid() || ip.isLoopBack() || ip.isLinkLocal() || (entry.ifa_flags & IFF_SLAVE)) {
    VEKT_TRACE(
        Cidcache, Debug,
        "Device %s (%s) with invalid, loopback, linklocal address or slave of load-balancer, "
        "skipped",
        name, ip);
    return std::nullopt;
  }
  if (!filter.empty() && !filter.Admits(ip)) {
    VEKT_TRACE(Cidcache, Debug,
               "Device %s (%s) filtered by subnet prefix range VEKT_SUBNETS, skipped", name, ip);
    return std::nullopt;
  }
  // getifaddrs may leave the netmask null, so it must be tested before it is copied.
  if (entry.ifa_netmask != nullptr) netmask.CopyFrom(entry.ifa_netmask);

  InterfaceInfo device;
  device.set_devicename(name);
  device.set_macaddress(mac);
  // Each family has its own pair of fields: IPv4 values are stored directly, IPv6 values as
  // address messages.
  if (ip.has_ipv4()) device.set_ip(ip.ipv4());
  if (ip.has_ipv6()) ip.toIpAddrMsg(device.mutable_hostipaddr());
  if (netmask.has_ipv4()) device.set_netmask(netmask.ipv4());
  if (netmask.has_ipv6()) netmask.toIpAddrMsg(device.mutable_netmaskipaddr());
  return device;
}

// An address that only one of the two has is no difference.
bool SameDevice(const InterfaceInfo& a, const InterfaceInfo& b) {
  // Device name, hardware address and host name must match exactly. The server id takes no part.
  return (!a.has_ip() || !b.has_ip() || a.ip() == b.ip()) &&
         (!a.has_netmask() || !b.has_netmask() || a.netmask() == b.netmask()) &&
         (!a.has_hostipaddr() || !b.has_hostipaddr() ||
          IsEqualIpAddrMsgProto(&a.hostipaddr(), &b.hostipaddr())) &&
         (!a.has_netmaskipaddr() || !b.has_netmaskipaddr() ||
          IsEqualIpAddrMsgProto(&a.netmaskipaddr(), &b.netmaskipaddr())) &&
         a.macaddress() == b.macaddress() && a.devicename() == b.devicename() &&
         a.hostname() == b.hostname();
}

}  // namespace

std::vector<InterfaceInfo> PopulateDeviceInfo(uint64_t serverId, const std::string& hostname) {
  const SubnetList filter = DeviceFilter();
  ifaddrs* first = nullptr;
  if (const int result = getifaddrs(&first)) {
    VEKT_TRACE(Cidcache, Err, "Devices not found: %d", result);
    return {};
  }
  // The entries and the names they point to belong to this list, so it is released only when the
  // loop is done. The guard is set after the error return, when there is a list to free.
  const ScopeExit release([&] { freeifaddrs(first); });

  std::vector<InterfaceInfo> devices;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null pointer here, and the list also holds entries of
    // other families, such as link-layer ones.
    const int family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    if (family != AF_INET && family != AF_INET6) continue;
    if (std::optional<InterfaceInfo> device = Describe(*entry, filter)) {
      device->set_serverid(serverId);
      device->set_hostname(hostname);
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

bool ChangeInDeviceInfo(const std::vector<InterfaceInfo>& before,
                        const std::vector<InterfaceInfo>& now) {
  // Comparing {A, B} with {B, A} finds a match for each record and reports no change; {A, B} with
  // {A, C} fails at C. A different count settles it without a search.
  return before.size() != now.size() || std::ranges::any_of(now, [&](const InterfaceInfo& device) {
           return std::ranges::none_of(before, [&](auto& old) { return SameDevice(device, old); });
         });
}

}  // namespace vekt::fs

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "rpc/net/external_config.h"
#include "rpc/net/subnet_list.h"

struct ifaddrs;

namespace vekt::fs {

// Local addresses, external addresses and host names that one server keeps, each.
inline constexpr size_t MaxSupportedIps = 16;

// A server's picture of its host: the addresses of the interfaces, their host names and the
// external addresses. Taken once, before the server's threads start, and never refreshed; after
// that any thread may read it.
class HostAddresses {
 public:
  struct Settings {
    SubnetList subnets;          // Addresses outside them are not used, except loopback ones.
    bool honourSubnets = false;  // Outgoing connections choose their source by subnet.
    const char* external = nullptr;
    bool populateHostNames = false;
    int instanceId = 0;
    int moduleIdx = 0;
  };

  // `traceLevel` is the owning server's, and outlives this object.
  explicit HostAddresses(const std::atomic<uint16_t>& traceLevel) : traceLevel_(traceLevel) {}

  // Looks at this host, as VEKT_SUBNETS, VEKT_SOURCE_HONOUR_SUBNETS and VEKT_EXTERNAL direct.
  void DiscoverAddresses(bool populateHostNames, int instanceId, int moduleIdx);

  // The same for a given list of interfaces.
  void DiscoverAddresses(const ifaddrs* interfaces, const Settings& settings);

  // Tells apart, for those that keep what they made of them, the pictures that the objects of a
  // process have taken: no two are the same, so a new server's differs from the one before.
  uint32_t generation() const { return generation_; }

  // Every address kept, loopback ones included, in the order in which the host lists them.
  std::span<const IpAddr> allLocalIps() const { return ips_; }

  // The addresses to give to peers: no loopback ones. Returns the number written.
  int GetLocalIpAddresses(IpAddr* ips, int len, IpFamily family = IPUNSPEC) const;
  int GetNumLocalIpAddresses() const { return numLocalIps_; }

  // Whether `ip` is the host's own. Loopback addresses count, external ones do not.
  bool IsLocalIP(const IpAddr& ip) const;

  // Whether the interface that carries `ip` is up now. An unknown address counts as up.
  bool IsIpOperational(const IpAddr& ip) const;

  std::span<const IpAddr> externalIps() const { return external_.addresses; }
  int GetExternalIPAddresses(IpAddr* ips, int len) const;
  bool isExternalIPConfigured() const { return !external_.addresses.empty(); }
  const externalPorts_t& GetExternalPorts() const { return external_.ports; }
  uint16_t extListenPort() const { return extListenPort_; }

  std::span<const std::string> GetLocalHostnames() const { return hostnames_; }

  bool IpInAllowedSubnets(const IpAddr& ip) const { return subnets_.Admits(ip); }
  bool honourSourceSubnets() const { return honourSubnets_ && !subnets_.empty(); }

  // The source addresses to try for a connection to `target`: those that share a configured subnet
  // with it in random order, then the others of its family in random order.
  std::vector<IpAddr> GetLocalIpSources(const IpAddr& target) const;

 private:
  bool Traces(int level) const { return traceLevel_.load(std::memory_order_relaxed) >= level; }
  void Configure(const Settings& settings);
  void WalkInterfaces(const ifaddrs* interfaces, bool populateHostNames);
  bool IsUsable(const ifaddrs& entry, IpAddr* ip) const;
  void AddHostName(const IpAddr& ip, bool populateHostNames);
  void TakeExternal(const Settings& settings);
  size_t IndexOf(const IpAddr& ip) const;

  const std::atomic<uint16_t>& traceLevel_;
  SubnetList subnets_;
  bool honourSubnets_ = false;
  std::vector<IpAddr> ips_;
  std::vector<std::string> devnames_;  // The interface of each of `ips_`.
  int numLocalIps_ = 0;
  std::vector<std::string> hostnames_;
  ExternalConfig external_;
  uint16_t extListenPort_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace vekt::fs

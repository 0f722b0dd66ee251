#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.h"

namespace vekt::fs {

class ContainerSource;
class GatewayInfo;
class RpcBinding;
class ZivuClient;
class ZivuQueries;

struct HostPort {
  std::string hostname;
  uint16_t port = 0;
};

// What the cache knows about a container. Thread-safe.
class ContainerQueries {
 public:
  ContainerQueries(ContainerSource& source, ZivuClient& zivu, ZivuQueries& queries)
      : source_(source), zivu_(zivu), queries_(queries) {}

  // These look only at what is cached, and never block.

  int ValidNumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  void SetVolIdForCid(uint32_t cid, uint64_t volId);
  void setNoDelete(uint32_t cid, bool pinned);
  void DumpCidInfo(uint32_t cid);  // Traces the record at ERROR.

  // The container's volume if its record is cached and knows it, else 0. Never waits.
  uint64_t LookupVolIdForCid(uint32_t cid);

  // These ask ZIVU on a miss.

  // The servers that have a name, nearest first, and the master; either output may be null. Returns
  // 0 or a negated errno.
  [[nodiscard]] int GetHostsPortsForCid(uint32_t cid, std::vector<HostPort>* hosts,
                                        HostPort* master = nullptr);

  // Returns 0 or a negated errno.
  [[nodiscard]] int GetIpPortsForCid(uint32_t cid, std::vector<IpAddr>* ips,
                                     std::vector<int>* ports);

  bool IsMirror(uint32_t cid, int* err);

  // 0 when it cannot be had; `*err` says why.
  uint64_t GetVolIdForCid(uint32_t cid, int* err);

  // The tiering gateways of the container's servers. Returns 0, EINVAL, or EFAULT when the
  // container cannot be looked up.
  [[nodiscard]] int GetFerryGatewayInfo(uint32_t cid, size_t maxNumGateways,
                                        std::vector<GatewayInfo>* gateways);

  // Null with `*err` 0 when none of the container's servers has that gateway.
  RpcBinding* GetFerryGwBinding(uint32_t cid, uint64_t gwId, int* serverId, int* err);

  // A binding to a gateway that the caller has learnt of elsewhere, or null. Never blocks.
  RpcBinding* GetNewFerryGatewayBindingLocked(const GatewayInfo& gateway);

 private:
  ContainerSource& source_;
  ZivuClient& zivu_;
  ZivuQueries& queries_;
};

}  // namespace vekt::fs

// Which of a server's addresses and ports this client uses, and the bindings to them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.h"

namespace vekt::fs {

class GatewayInfo;
class RpcBinding;
class Server;

inline constexpr size_t kMaxServerBindings = 4;

// The addresses that share one port and one kind.
struct AddressBucket {
  static constexpr size_t kMaxIps = 16;

  uint16_t port = 0;
  uint16_t rdmaPort = 0;
  int type = 0;  // An IPType: internal, external, or external ones merged into internal ones.
  std::vector<IpAddr> ips;
};

// What the plan depends on besides the server.
struct AddressPolicy {
  int ipClass = 1;  // An IPType.
  bool useSingleFsrvPort = false;
  int numRpcThreads = 1;
};

// At most four buckets, primary port first. Addresses and ports that do not fit are dropped.
std::vector<AddressBucket> bucketIps(const Server& server, const AddressPolicy& policy);

// One binding per bucket, then more over the same buckets until every RPC thread has one; at most
// four. A slot that the RPC layer refused is covered as CoverRefusedSlots says. Empty if the first
// could not be made.
std::vector<RpcBinding*> BindingsToServer(uint32_t cid, const Server& server,
                                          const std::string& clusterName,
                                          const AddressPolicy& policy);

// One binding per bucket, refused ones covered. Empty if none could be made.
std::vector<RpcBinding*> BindingsToGateway(const GatewayInfo& gateway,
                                           const std::string& clusterName,
                                           const AddressPolicy& policy);

// A container picks its connection by its number among the slots, so a slot whose binding was
// refused keeps its place: it is served by the next binding after it that was made, from the
// first again past the last. Empty if none was made.
std::vector<RpcBinding*> CoverRefusedSlots(std::vector<RpcBinding*> slots);

void PrintServerInfo(uint32_t cid, const Server& server, const AddressPolicy& policy);

// The address of a server record, which prefers the form that can hold IPv6.
IpAddr AddressOf(const IPAddress& address);

}  // namespace vekt::fs

/*
 * Sorts a server's addresses into buckets by port and kind, then asks the RPC layer for bindings
 * to those buckets. bucketIps is the shared planning step: it fills one local Buckets, internal
 * addresses before external ones, and both binding functions and the debug print work from its
 * result. A gateway is first recast as a Server so that the same plan serves it. The binding
 * functions keep a null for a refused slot until CoverRefusedSlots fills the gaps, because a
 * slot's position matters to callers. Nothing here is kept between calls.
 */
#include "cluster/containers/address_plan.h"

#include <algorithm>

#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Both flags are ORed into one word with the bucket's IPType in RequestFor, so they must stay
// clear of the type's bits.
constexpr int kServerBindingFlag = 8;
constexpr int kGatewayBindingFlag = 256;

// Buckets keep the order in which their ports were first asked for. A pointer from For lasts until
// the next bucket is added, since the vector may then move.
class Buckets {
 public:
  // The bucket of this port and kind, made if there is room; null otherwise.
  AddressBucket* For(int port, int type) {
    // The port is narrowed before the test, so 65536 counts as 0 and gets no bucket.
    if (static_cast<uint16_t>(port) == 0) return nullptr;
    for (AddressBucket& bucket : all) {
      if (bucket.port == static_cast<uint16_t>(port) && bucket.type == type) return &bucket;
    }
    // Checked after the search, so a full table still takes more addresses for the ports it
    // already has.
    if (all.size() == kMaxServerBindings) return nullptr;
    return &all.emplace_back(AddressBucket{.port = static_cast<uint16_t>(port), .type = type});
  }

  std::vector<AddressBucket> all;
};

IpAddr Add(AddressBucket* bucket, const IPAddress& address) {
  const IpAddr ip = AddressOf(address);
  // A seventeenth address is dropped, but still returned for the caller's trace.
  if (bucket->ips.size() < AddressBucket::kMaxIps) bucket->ips.push_back(ip);
  return ip;
}

// Every address serves its own port and all secondary ones; the RDMA ports run parallel to those.
void AddInternal(Buckets* buckets, const Server& server, const AddressPolicy& policy) {
  // With an external-only policy this runs just for a server that lists no external addresses; its
  // ordinary ones then stand in and are labelled external.
  const int type = policy.ipClass == EXTERNAL_ONLY ? EXTERNAL_ONLY : INTERNAL_ONLY;
  const auto add = [&](const IPAddress& address, int port, int portOrdinal) {
    AddressBucket* bucket = buckets->For(port, type);
    if (bucket == nullptr) return;
    // Ordinal 0 is the address's own port and j + 1 is secondary port j. With two RDMA ports, the
    // second secondary port has ordinal 2, finds no partner and gets 0, meaning none.
    bucket->rdmaPort = portOrdinal < server.rdmaports_size() ? server.rdmaports(portOrdinal) : 0;
    const IpAddr ip = Add(bucket, address);
    VEKT_TRACE(Cidcache, Debug, "%s ip %s port %u rdmaport %u",
               type == EXTERNAL_ONLY ? "bucketIps: external" : "bucketIps: internal", ip,
               bucket->port, bucket->rdmaPort);
  };
  // Own ports go first, so they claim buckets before secondary ports can use up the four.
  for (const IPAddress& address : server.ips()) add(address, address.port(), 0);
  if (policy.useSingleFsrvPort) return;
  for (int j = 0; j < server.secondaryports_size(); ++j) {
    for (const IPAddress& address : server.ips()) add(address, server.secondaryports(j), j + 1);
  }
}

// A client of both kinds reaches the external addresses on the internal ports.
void AddExternal(Buckets* buckets, const Server& server, const AddressPolicy& policy) {
  const bool merge = policy.ipClass & INTERNAL_ONLY;
  std::vector<int> ports(server.externalports().begin(), server.externalports().end());
  // Counted before a merge replaces the list, so the number of external ports limits the merged
  // one too: two external ports and four internal ones leave the first two internal ports.
  const size_t passes = policy.useSingleFsrvPort ? 1 : ports.size();
  if (merge) {
    // The last internal address supplies the primary port. Without internal addresses it is 0,
    // which For refuses and the loop skips.
    ports = {server.ips().empty() ? 0 : server.ips().rbegin()->port()};
    ports.insert(ports.end(), server.secondaryports().begin(), server.secondaryports().end());
  }
  ports.resize(std::min(ports.size(), passes));

  for (const int port : ports) {
    // In a merge this finds the bucket AddInternal made for the port, whose type is still
    // INTERNAL_ONLY.
    AddressBucket* bucket = buckets->For(port, merge ? INTERNAL_ONLY : EXTERNAL_ONLY);
    if (bucket == nullptr) continue;
    for (const IPAddress& address : server.externalips()) {
      const IpAddr ip = Add(bucket, address);
      VEKT_TRACE(Cidcache, Debug, "%s: external ip %s port %u ", "bucketIps", ip, bucket->port);
    }
    // Set after the addresses are in; from here on a search for INTERNAL_ONLY no longer matches
    // this bucket.
    bucket->type |= EXTERNAL_ONLY;
  }
}

RpcBindingRequest RequestFor(const AddressBucket& bucket, const std::string& clusterName,
                             uint64_t peerId, int flags) {
  RpcBindingRequest request;
  for (const IpAddr& ip : bucket.ips) ip.toIPAddress(request.add_ip());
  request.set_port(bucket.port);
  request.set_clustername(clusterName);
  request.set_flags(bucket.type | flags);
  request.set_peerid(peerId);
  return request;
}

}  // namespace

IpAddr AddressOf(const IPAddress& address) {
  if (!address.has_hostipaddr()) return IpAddr::FromIpv4(address.host());
  IpAddr ip;
  ip.CopyFrom(&address.hostipaddr());
  return ip;
}

std::vector<AddressBucket> bucketIps(const Server& server, const AddressPolicy& policy) {
  const bool hasExternal = server.externalips_size() > 0;
  Buckets buckets;
  // Internal buckets must exist before AddExternal can merge into them. A server without external
  // addresses is planned from its ordinary ones whatever the policy says.
  if (!hasExternal || (policy.ipClass & INTERNAL_ONLY)) AddInternal(&buckets, server, policy);
  if (hasExternal && (policy.ipClass & EXTERNAL_ONLY)) AddExternal(&buckets, server, policy);
  // The move is needed because a member of a local object would otherwise be copied on return.
  return std::move(buckets.all);
}

std::vector<RpcBinding*> BindingsToServer(uint32_t cid, const Server& server,
                                          const std::string& clusterName,
                                          const AddressPolicy& policy) {
  const std::vector<AddressBucket> buckets = bucketIps(server, policy);
  if (buckets.empty()) {
    VEKT_TRACE(Cidcache, Debug, "No ports to cid %u ip %s", cid, IpAddr());
    return {};
  }
  // At least one, as the count is a divisor below.
  const size_t threads = std::max(policy.numRpcThreads, 1);
  // Rounds up to whole passes over the buckets: 3 threads on 2 buckets give (3 + 2 - 1) / 2 = 2
  // rounds, so 4 slots. With 3 buckets and 4 threads the 6 slots are cut to 4, on buckets 0, 1, 2,
  // 0.
  const size_t rounds = (threads + buckets.size() - 1) / buckets.size();

  std::vector<RpcBinding*> slots;
  for (size_t n = 0; n < std::min(rounds * buckets.size(), kMaxServerBindings); ++n) {
    const AddressBucket& bucket = buckets[n % buckets.size()];
    for (const IpAddr& ip : bucket.ips) {
      VEKT_TRACE(Cidcache, Debug, "GetBindingTo: add ip [%s]:%u", ip, bucket.port);
    }
    RpcBindingRequest request =
        RequestFor(bucket, clusterName, server.serverid(), kServerBindingFlag);
    // Carries the slot number modulo the thread count; the server's own id travels as the peer id.
    // Four slots for 3 threads get 0, 1, 2, 0.
    request.set_serverid(static_cast<int>(n % threads));
    RpcBinding* binding = RpcBinding::GetBindingTo(&request);
    // Without its first connection the server is not used at all.
    if (binding == nullptr && n == 0) return {};
    if (binding != nullptr && bucket.rdmaPort != 0) binding->SetRdmaPort(bucket.rdmaPort);
    // A null is stored as well, to keep the later slots at their numbers.
    slots.push_back(binding);
  }
  return CoverRefusedSlots(std::move(slots));
}

std::vector<RpcBinding*> BindingsToGateway(const GatewayInfo& gateway,
                                           const std::string& clusterName,
                                           const AddressPolicy& policy) {
  // RDMA ports are left empty, so the buckets of a gateway have rdmaPort 0.
  Server server;
  *server.mutable_ips() = gateway.serveraddresses();
  *server.mutable_secondaryports() = gateway.secondaryports();
  *server.mutable_externalips() = gateway.externalips();
  *server.mutable_externalports() = gateway.externalports();

  std::vector<RpcBinding*> slots;
  for (const AddressBucket& bucket : bucketIps(server, policy)) {
    for (const IpAddr& ip : bucket.ips) {
      VEKT_TRACE(Cidcache, Debug, "FGW:%s Creating binding for ip [%s]:%u binding(%d)",
                 "GetBindingToFerryGw", ip, bucket.port, slots.size());
    }
    const RpcBindingRequest request = RequestFor(bucket, clusterName, gateway.gatewayid(),
                                                 kServerBindingFlag | kGatewayBindingFlag);
    // One slot per bucket, whatever numRpcThreads is, and a refused first slot does not end the
    // loop as it does for a server.
    slots.push_back(RpcBinding::GetBindingTo(&request));
  }
  return CoverRefusedSlots(std::move(slots));
}

std::vector<RpcBinding*> CoverRefusedSlots(std::vector<RpcBinding*> slots) {
  const size_t count = slots.size();
  const auto made = [&](size_t i) { return slots[i % count] != nullptr; };
  size_t first = 0;
  while (first < count && !made(first)) ++first;
  // Covers an empty list as well as one that was refused throughout; past this point the modulo
  // has a nonzero count.
  if (first == count) return {};
  // From the back, so that each refused slot finds the binding after it already in place.
  for (size_t i = first + count; i > first; --i) {
    // With {null, A, null, B}, first is 1 and i runs from 5 to 2: slot 0 takes A from slot 1, slot
    // 2 takes B from slot 3, giving {A, A, B, B}.
    if (!made(i - 1)) slots[(i - 1) % count] = slots[i % count];
  }
  return slots;
}

void PrintServerInfo(uint32_t cid, const Server& server, const AddressPolicy& policy) {
  // Leaves early so that the plan is not computed just to be thrown away.
  if (!VEKT_TRACE_ON(Cidcache, Debug)) return;
  VEKT_TRACE(Cidcache, Debug,
             "cid %u serverid 0x%x ips_size %d secondaryports_size %d externalips_size %d", cid,
             server.serverid(), server.ips_size(), server.secondaryports_size(),
             server.externalips_size());
  int index = 0;
  for (const AddressBucket& bucket : bucketIps(server, policy)) {
    // front() relies on no bucket being empty: AddInternal adds an address as soon as it has a
    // bucket, and AddExternal runs only when there are external addresses.
    VEKT_TRACE(Cidcache, Debug, "cid %u ips_idx %d ipsCount %d port %d ip %s", cid, index++,
               bucket.ips.size(), bucket.port, bucket.ips.front());
  }
}

}  // namespace vekt::fs

/*
 * Answers questions about a container from its cached record and the server table, both read under
 * the table's lock. One group of methods takes whatever is cached and otherwise falls back to 0,
 * false or no action. The other goes through AllocateAndFillEntry, which asks ZIVU on a miss with
 * the table unlocked meanwhile. Records hold only server indices, so addresses, names and gateways
 * are read from table.servers() and copied out before the lock is released.
 */
#include "cluster/containers/container_queries.h"

#include "cluster/client_core.h"
#include "cluster/containers/container_source.h"
#include "cluster/zivu/zivu_client.h"
#include "cluster/zivu/zivu_queries.h"
#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Locked = ContainerTable::Locked;

// needFerryGwInfo goes into the lookup request and also sets its needsMaster retry rule. quiet
// lowers the trace of a failed RPC or an ENOENT from Err to Debug.
constexpr ContainerSource::Want kWithGateways{.needFerryGwInfo = true, .quiet = true};

// Takes the address from the first connection, so the server must have at least one binding.
std::pair<IpAddr, uint16_t> PeerOf(const FServer& server) {
  std::pair<IpAddr, uint16_t> peer;
  server.bindings[0]->GetPeer(&peer.first, &peer.second);
  return peer;
}

HostPort HostPortOf(const FServer& server) {
  return {server.hostname.value_or(""), PeerOf(server).second};
}

// Accepts only an id above 0: a null pointer, an absent id, 0 and -1 all give false. Addresses are
// not required; the first is only traced.
bool NamesGateway(const GatewayInfo* gateway) {
  if (gateway == nullptr || !gateway->has_gatewayid()) {
    VEKT_TRACE(Cidcache, Debug, "FGW:has no gwId");
    return false;
  }
  if (gateway->gatewayid() <= 0) {
    VEKT_TRACE(Cidcache, Debug, "FGW:has gwId: %d", gateway->gatewayid());
    return false;
  }
  if (!gateway->serveraddresses().empty()) {
    const IPAddress& first = gateway->serveraddresses(0);
    VEKT_TRACE(Cidcache, Debug, "FGW:gwIp: %s port: %u gwId: %lld", AddressOf(first), first.port(),
               gateway->gatewayid());
  }
  return true;
}

}  // namespace

int ContainerQueries::ValidNumFileServers(uint32_t cid) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = table.Lookup(cid);
  return entry != nullptr ? entry->ValidNumFileServers(table.servers()) : 0;
}

bool ContainerQueries::IsSnapOrMirror(uint32_t cid) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = table.Lookup(cid);
  return entry != nullptr && (entry->isSnap || entry->isMirror);
}

void ContainerQueries::SetVolIdForCid(uint32_t cid, uint64_t volId) {
  Locked table = source_.LockTable();
  if (CidCacheEntry* entry = table.Lookup(cid)) entry->volId = volId;
}

// While the pin is set, RemoveEntryForCid leaves the record and its volume entry in place. The pin
// lives in the record, so pinning an uncached cid does nothing for a record made later.
void ContainerQueries::setNoDelete(uint32_t cid, bool pinned) {
  Locked table = source_.LockTable();
  if (CidCacheEntry* entry = table.Lookup(cid)) entry->noDelete = pinned;
}

void ContainerQueries::DumpCidInfo(uint32_t cid) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = table.Lookup(cid);
  if (entry == nullptr) {
    VEKT_TRACE(Cidcache, Err, "No entries found for cid %u in the cidcache", cid);
    return;
  }
  VEKT_TRACE(Cidcache, Err, "cid %u numservers %u ", cid, entry->numServers);
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    const FServer& server = table.servers()[replica.server];
    VEKT_TRACE(Cidcache, Err, "serverIdx %d valid %d alive %d", replica.server, server.valid,
               server.markedDownAt == 0);
    for (const RpcBinding* binding : server.bindings) {
      VEKT_TRACE(Cidcache, Err, "peer %s cid %u", PeerText(binding), cid);
      VEKT_TRACE(Cidcache, Err, "cid %u binding 0x%llu serverIdx %d", cid, binding,
                 binding->cookie());
    }
  }
}

// Hosts are appended without clearing the vector, and servers with no name are skipped. The master
// is not filtered so: it may come back with an empty hostname and a port.
int ContainerQueries::GetHostsPortsForCid(uint32_t cid, std::vector<HostPort>* hosts,
                                          HostPort* master) {
  cid = source_.ServingCid(cid);
  int err;
  Locked table = source_.LockTable();
  // Asking for the master makes this an update lookup: a cached record without one is dropped and
  // fetched again, where a plain host list would accept it.
  const CidCacheEntry* entry =
      source_.AllocateAndFillEntry(table, cid, {.isUpdate = master != nullptr}, &err);
  if (entry == nullptr) return -err;
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    const FServer& server = table.servers()[replica.server];
    if (hosts != nullptr && server.hostname) hosts->push_back(HostPortOf(server));
  }
  if (master != nullptr && entry->master != 0) *master = HostPortOf(table.servers()[entry->master]);
  return 0;
}

// Appends one address and one port per replica, so ips[i] and ports[i] belong together if both
// vectors start at equal length. Unlike the host list, it keeps unnamed servers and uses the cid
// as given, without ServingCid.
int ContainerQueries::GetIpPortsForCid(uint32_t cid, std::vector<IpAddr>* ips,
                                       std::vector<int>* ports) {
  int err;
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = source_.AllocateAndFillEntry(table, cid, {}, &err);
  if (entry == nullptr) return -err;
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    const auto [ip, port] = PeerOf(table.servers()[replica.server]);
    ips->push_back(ip);
    ports->push_back(port);
  }
  return 0;
}

// False means either not a mirror or no record; only *err, which is 0 after a successful lookup,
// tells them apart.
bool ContainerQueries::IsMirror(uint32_t cid, int* err) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = source_.AllocateAndFillEntry(table, cid, {}, err);
  if (entry == nullptr) {
    VEKT_TRACE(Cidcache, Err, "IsMirror failed, could not allocate entry for cid %llu, in cidcache",
               cid);
  }
  return entry != nullptr && entry->isMirror;
}

uint64_t ContainerQueries::LookupVolIdForCid(uint32_t cid) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = table.Use(cid);
  return entry != nullptr ? entry->volId : 0;
}

uint64_t ContainerQueries::GetVolIdForCid(uint32_t cid, int* err) {
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = source_.AllocateAndFillEntry(table, cid, {}, err);
  if (entry == nullptr) {
    VEKT_TRACE(Cidcache, Err,
               "GetBinding failed, could not allocate entry for cid %llu, in cidcache", cid);
    return 0;
  }
  if (entry->volId != 0) return entry->volId;
  // The request may block, so the lock is given up first, and entry must not be touched from here
  // on, as the record can change or go meanwhile. SetVolIdForCid locks and looks up again; if the
  // record has gone, the volume is still returned, just not cached.
  table.Unlock();

  // The record was seeded by a caller, who knew only its servers.
  zivu::ContainerLookupResponse reply;
  *err = queries_.getContainerInfo({&cid, 1}, &reply);
  // A successful reply that lists no container becomes ENODEV, which also keeps containers(0)
  // below within range.
  if (*err == 0 && reply.containers().empty()) *err = ENODEV;
  if (*err != 0) {
    VEKT_TRACE(Cidcache, Err, "Getting VolId for cid %u err %d", cid, *err);
    return 0;
  }
  const uint64_t volId = static_cast<int64_t>(reply.containers(0).volumeid());
  SetVolIdForCid(cid, volId);
  return volId;
}

// Failures return before gateways is cleared, so the caller's vector changes only on success. An
// empty vector with 0 means that no replica named a gateway, or that maxNumGateways was 0.
int ContainerQueries::GetFerryGatewayInfo(uint32_t cid, size_t maxNumGateways,
                                          std::vector<GatewayInfo>* gateways) {
  VEKT_TRACE(Cidcache, Debug, "FGW:GetFerryGatewayInfo: for cid %lld", cid);
  if (cid == 0) {
    VEKT_TRACE(Cidcache, Err, "GetFerryGatewayInfo failed, req for invalid cid 0");
    return EINVAL;
  }
  cid = source_.ServingCid(cid);
  int err;
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = source_.AllocateAndFillEntry(table, cid, kWithGateways, &err);
  if (entry == nullptr) {
    VEKT_TRACE(Cidcache, Err,
               "GetFerryGatewayInfo failed, could not allocate entry for cid %llu, in cidcache",
               cid);
    return EFAULT;
  }
  VEKT_TRACE(Cidcache, Debug, "FGW:For cid:%u, numServesrs: %d, ferry gws: ", cid,
             entry->numServers);
  gateways->clear();
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    const GatewayInfo* gateway = table.servers()[replica.server].ferryGwInfo.get();
    // With a limit of 2 and replicas whose gateway ids are 7, 0, 9 and 12, the result is 7 and 9:
    // the 0 is rejected, and 12 comes after the limit is reached.
    if (gateways->size() < maxNumGateways && NamesGateway(gateway)) gateways->push_back(*gateway);
  }
  return 0;
}

// Takes the first replica whose gateway id equals gwId. *serverId becomes the index of the file
// server that the gateway is recorded under, and is left alone when none matches.
RpcBinding* ContainerQueries::GetFerryGwBinding(uint32_t cid, uint64_t gwId, int* serverId,
                                                int* err) {
  VEKT_TRACE(Cidcache, Debug, "FGW:GetFerryGwBinding: for cid %lld", cid);
  if (cid == 0) {
    VEKT_TRACE(Cidcache, Err, "GetFerryGwBinding failed, req for invalid cid 0");
    *err = EINVAL;
    return nullptr;
  }
  cid = source_.ServingCid(cid);
  Locked table = source_.LockTable();
  const CidCacheEntry* entry = source_.AllocateAndFillEntry(table, cid, kWithGateways, err);
  if (entry == nullptr) {
    VEKT_TRACE(Cidcache, Err,
               "GetFerryGwBinding failed, could not allocate entry for cid %llu, in cidcache", cid);
    return nullptr;
  }
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    const GatewayInfo* gateway = table.servers()[replica.server].ferryGwInfo.get();
    if (gateway == nullptr || static_cast<uint64_t>(gateway->gatewayid()) != gwId) continue;
    *serverId = replica.server;
    return table.servers().GatewayConnection(replica.server, cid);
  }
  VEKT_TRACE(Cidcache, Debug, "FGW:NO ferry gw binding for cid: %u.", cid);
  return nullptr;
}

// Goes from the gateway's description to bindings without locking or changing the table, so no
// server index comes with the result. When there are several bindings, the first is used.
RpcBinding* ContainerQueries::GetNewFerryGatewayBindingLocked(const GatewayInfo& gateway) {
  const std::vector<RpcBinding*> bindings =
      BindingsToGateway(gateway, zivu_.client().clusterName(), source_.addressPolicy());
  RpcBinding* first = bindings.empty() ? nullptr : bindings[0];
  VEKT_TRACE(Cidcache, Debug, "Binding Info: %lx", first);
  if (first != nullptr) {
    VEKT_TRACE(Cidcache, Debug, "Binding Info:  peerId:%lu flag:%lu", first->peerId(),
               first->flags());
  }
  return first;
}

}  // namespace vekt::fs

#include "cluster/containers/entry_builder.h"

#include <algorithm>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "base/topology.h"
#include "cluster/containers/container_entry.h"
#include "cluster/containers/server_table.h"
#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_list.h"
#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kMaxReplicas = CidCacheEntry::MaxReplicas;

enum class Distance { kLocal, kRemote, kUnreachable };

struct Placed {
  int server;
  Distance distance;
};

// A record has room for seven servers, and the master must be one of them.
void CheckAndPopulateMaster(zivu::ContainerInfo* cinfo) {
  if (!cinfo->has_mserver()) return;
  auto& servers = *cinfo->mutable_aservers();
  const auto master = std::ranges::find(servers, cinfo->mserver().serverid(), &Server::serverid);
  if (master == servers.end() || master - servers.begin() < kMaxReplicas) return;
  *master = servers[kMaxReplicas - 1];
  servers[kMaxReplicas - 1] = cinfo->mserver();
  VEKT_TRACE(Cidcache, Debug,
             "Master Server is swapped with last server present in Container Info list");
}

std::optional<std::string> HostnameOf(const Server& server) {
  std::optional<std::string> name;
  for (const IPAddress& address : server.ips()) {
    if (address.has_hostname() && name.value_or("").empty()) name = address.hostname();
  }
  return name;
}

int FindOrAddServer(ServerTable* servers, std::vector<RpcBinding*> bindings,
                    const PopulateContext& context) {
  const int known = servers->Find(bindings);
  if (known != 0) {
    VEKT_TRACE(Cidcache, Debug, "PopulateEntry: Matched binding %p with index %lld and host IP %s",
               bindings[0], known, PeerText(bindings[0]));
    if (!context.compareServerBindings || (*servers)[known].bindings == bindings) return known;
    servers->InvalidateServersInBindings(bindings, context.sparedServer);
  } else {
    VEKT_TRACE(Cidcache, Info,
               "PopulateEntry: Mismatch of server index %d of binding %p,for peer %s",
               bindings[0]->cookie(), bindings[0], PeerText(bindings[0]));
  }
  for (RpcBinding* binding : bindings) {
    VEKT_TRACE(
        Cidcache, Info,
        "PopulateEntry(%s): Adding binding %p with server index %lld for peer with %lld IPs:",
        context.caller, binding, servers->size(), binding->numIps());
    VEKT_TRACE(Cidcache, Info, "PopulateEntry: binding <%p> IP address: %s", binding,
               PeerText(binding));
  }
  return servers->AddServer(std::move(bindings));
}

// The server's slot, or 0 if it cannot be reached at all.
int Register(ServerTable* servers, uint32_t cid, const Server& server,
             const PopulateContext& context) {
  if (server.ips().empty()) {
    VEKT_TRACE(Cidcache, Err, "ContainerInfo reported with a server with no ips for cid: %llu",
               cid);
    return 0;
  }
  for (const IPAddress& address : server.ips()) {
    VEKT_TRACE(Cidcache, Debug, "%s: the received host IP %s for CID %u", "PopulateEntry",
               AddressOf(address), cid);
  }
  PrintServerInfo(cid, server, context.addresses);
  std::vector<RpcBinding*> bindings =
      BindingsToServer(cid, server, context.clusterName, context.addresses);
  if (bindings.empty()) return 0;

  const int index = FindOrAddServer(servers, std::move(bindings), context);
  if (auto hostname = HostnameOf(server)) (*servers)[index].hostname = std::move(hostname);
  if (server.has_ferrygwinfo()) {
    auto gateway = BindingsToGateway(server.ferrygwinfo(), context.clusterName, context.addresses);
    VEKT_TRACE(Cidcache, Debug, "FGW:Got %d ferrygw bindings for cid: %d", gateway.size(), cid);
    if (!gateway.empty())
      servers->UpdateFerryGwInfo(index, server.ferrygwinfo(), std::move(gateway));
  }
  return index;
}

Distance NoteReachable(FServer& server) {
  const RpcBinding* binding = server.bindings[0];
  if (server.needsRenew(CoarseMonotonicSeconds())) {
    VEKT_TRACE(Cidcache, Debug, "PopulateEntry: marking %s alive", PeerText(binding));
    server.markedDownAt = 0;
  }
  const bool local = !(binding->flags() & EXTERNAL_ONLY) && binding->IsPeerOnSameHost();
  return local ? Distance::kLocal : Distance::kRemote;
}

void SetReplicas(CidCacheEntry* entry, const ServerTable& servers, std::vector<Placed> placed) {
  std::ranges::stable_sort(placed, {}, &Placed::distance);
  const auto count = [&](Distance d) { return std::ranges::count(placed, d, &Placed::distance); };
  VEKT_TRACE(Cidcache, Debug,
             "PopulateEntry: for CID:%llu local:%lld remote:%lld unreachable:%lld ", entry->cid,
             count(Distance::kLocal), count(Distance::kRemote), count(Distance::kUnreachable));

  decltype(entry->replica) replicas;
  for (size_t i = 0; i < placed.size(); ++i) {
    const int index = placed[i].server;
    const CidCacheEntry::Replica* before = entry->Find(index);
    replicas[i] = {index, before != nullptr ? before->lastEnodev : 0};
    VEKT_TRACE(Cidcache, Debug,
               "PopulateEntry: for CID:%u server order:%d actual serverIdx:%u server Ip[%u]: %s",
               entry->cid, i, index, 0, PeerText(servers[index].bindings[0]));
  }
  entry->replica = replicas;
  entry->numServers = static_cast<int>(placed.size());
}

}  // namespace

bool checkCInfoSanity(uint32_t cid, const zivu::ContainerInfo& cinfo, bool isUpdate) {
  if (cinfo.aservers().empty()) {
    VEKT_TRACE(Cidcache, Err, "No servers found for cid %lld in received cInfo", cid);
  } else if (isUpdate && !cinfo.has_mserver()) {
    VEKT_TRACE(Cidcache, Err, "No master found for cid %llu in received cInfo", cid);
  } else if (std::ranges::all_of(cinfo.aservers(), [](auto& s) { return s.ips().empty(); })) {
    VEKT_TRACE(Cidcache, Err, "Received cInfo has %d aservers with no ips for cid: %llu",
               cinfo.aservers_size(), cid);
  } else {
    return true;
  }
  return false;
}

void PopulateEntry(CidCacheEntry* entry, ServerTable* servers, const zivu::ContainerInfo& rawCinfo,
                   const PopulateContext& context) {
  const uint32_t cid = entry->cid;
  zivu::ContainerInfo cinfo = rawCinfo;
  entry->isSnap = cinfo.has_snapshotid();
  entry->isMirror = cinfo.mirrorcontainer() != 0;
  entry->volId = static_cast<int64_t>(entry->isSnap ? cinfo.rwvolumeid() : cinfo.volumeid());
  entry->addedTime = CoarseMonotonicSeconds();
  entry->stale = false;
  if (entry->isMirror) {
    VEKT_TRACE(Cidcache, Debug, "PopulateEntry: cid %llu, isMirror 1, mirrorcid %llu", cid,
               cinfo.mirrorcontainer());
  }

  Topology::SortActiveServers(&cinfo, context.topology);
  CheckAndPopulateMaster(&cinfo);
  const int reachable = cinfo.aservers_size() - cinfo.unreachableservers_size();
  std::vector<Placed> placed;
  for (int i = 0; i < std::min(cinfo.aservers_size(), kMaxReplicas); ++i) {
    const int index = Register(servers, cid, cinfo.aservers(i), context);
    if (index == 0) continue;
    placed.push_back(
        {index, i < reachable ? NoteReachable((*servers)[index]) : Distance::kUnreachable});
  }
  SetReplicas(entry, *servers, std::move(placed));

  // ZIVU vouches for the record, so one server gets another chance rather than none.
  if (entry->numServers > 0 && entry->GetServerIndex(*servers, /*isUpdate=*/false) == 0) {
    (*servers)[entry->master != 0 ? entry->master : entry->replica[0].server].markedDownAt = 0;
  }

  if (cinfo.has_mserver()) {
    const auto master =
        BindingsToServer(cid, cinfo.mserver(), context.clusterName, context.addresses);
    entry->master = master.empty() ? 0 : servers->OwnerOf(master[0]);
  } else {
    VEKT_TRACE(Cidcache, Err, "ZIVU did not return master for the cid:%llu", cid);
  }
}

}  // namespace vekt::fs

/*
 * Fills the container cache, either from ZIVU or from what callers already know.
 * AllocateAndFillEntry returns a suitable cached record at once; otherwise it unlocks the table,
 * has LookUp run the RPC, relocks and passes the reply to Populate, which builds the entry and
 * publishes it. AddContainerInfo ends in the same step without an RPC, and AddEntryForCid and
 * AddEntriesForCid feed it records made from bare addresses. The table's lock guards records and
 * servers, while the client's topology has its own mutex.
 */
#include "cluster/containers/container_source.h"

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "base/random.h"
#include "cluster/client_core.h"
#include "cluster/containers/entry_builder.h"
#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_client.h"
#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A key-value store client is seeded with the server of its store, which so takes the first slot.
constexpr int kRootCidServerTabIdx = 1;

void TraceLookupFailure(TraceLevel::Value level, const ZivuTry& t, uint32_t cid) {
  VEKT_TRACE_AT(Module::Cidcache, level,
                "ZIVU %s ContainerLookup RPC failed with error %s(%d) for cid %u", t.peer(),
                STRERROR(t.cause()), t.cause(), cid);
}

// Chooses how loudly one try is traced. Failed RPCs and ENOENT use the caller's level, so a quiet
// lookup has them at Debug; ticket problems and other statuses go to Err even then, while ESRCH
// and EROFS leave just the Debug line.
void TraceLookupTry(TraceLevel::Value level, const ZivuTry& t, uint32_t cid) {
  VEKT_TRACE(Cidcache, Debug, "Lookup proc to ZIVU %s cid %u hardmnt %d return %d", t.peer(), cid,
             t.hardMount, t.err);
  if (t.ticketProblem()) {
    VEKT_TRACE(
        Cidcache, Err,
        "ContainerLookup RPC failed since there is %s to reach ZIVU. Use vektlogin to obtain "
        "a ticket and retry",
        t.ticketProblem());
  } else if (t.err != 0 || t.status == ENOENT) {
    TraceLookupFailure(level, t, cid);
  } else if (t.status != 0 && t.status != ESRCH && t.status != EROFS) {
    TraceLookupFailure(TraceLevel::Err, t, cid);
  }
}

}  // namespace

void ContainerSource::ConfigureAddresses(bool useSingleFsrvPort) {
  useSingleFsrvPort_ = useSingleFsrvPort;
  IpAddr local;
  const bool found = RpcThr::GetLocalIpAddresses(&local, 1) > 0;
  if (!found) {
    VEKT_TRACE(Cidcache, Err,
               "CidCache::CreateCache No local IP addresses found, check VEKT_SUBNETS");
  }
  // The temporary from LockTable keeps the table locked until the end of this statement. Without a
  // local address the first key is 0, and only the random one sets this client apart.
  LockTable().servers().SetConnectionKeys(found ? local.hash() : 0, RandomU64());
}

AddressPolicy ContainerSource::addressPolicy() const {
  return {zivu_.client().ipClass(), useSingleFsrvPort_, RpcThr::numRpcThrServers()};
}

std::string ContainerSource::topology() const {
  std::lock_guard lock(topologyMutex_);
  return myTopology_;
}

// Due when never set, or once more than the lifetime has passed: with a lifetime of 300 and a
// refresh at second 1000, second 1300 is not due and 1301 is. With a lifetime of 0, a topology
// once set does not expire.
bool ContainerSource::TopologyIsDue() const {
  const uint32_t lifetime = g_settings.expireCidCacheInSecs;
  std::lock_guard lock(topologyMutex_);
  return myTopologyLastRefreshed_ == 0 ||
         (lifetime != 0 && myTopologyLastRefreshed_ + lifetime < CoarseMonotonicSeconds());
}

void ContainerSource::SetTopology(const std::string& topology) {
  VEKT_TRACE(Cidcache, Debug, "Setting myTopology to %s ", topology);
  std::lock_guard lock(topologyMutex_);
  myTopology_ = topology;
  myTopologyLastRefreshed_ = CoarseMonotonicSeconds();
}

CidCacheEntry* ContainerSource::AllocateAndFillEntry(ContainerTable::Locked& table, uint32_t cid,
                                                     Want want, int* err) {
  VEKT_TRACE(Cidcache, Debug, ">allocate and fill for cid %llu, isUpd %lld", cid, want.isUpdate);
  *err = 0;
  CidCacheEntry* entry = table.AllocateEntry(cid);
  // A read takes any valid record, an update only one with a master. A record without one is
  // dropped and the entry allocated afresh; if that is invalid, the loop ends and the lookup
  // follows. If it is valid but again has no master, the second drop ends in ENODEV.
  for (bool retried = false; entry->valid; retried = true) {
    if (!want.isUpdate || entry->master != 0) return entry;
    table.Drop(entry);
    if (retried) {
      VEKT_TRACE(Cidcache, Err, "No master found for cid %llu even after retry", cid);
      *err = ENODEV;
      return nullptr;
    }
    VEKT_TRACE(Cidcache, Debug,
               "No master found for cid %llu in the cached centry, retry container lookup", cid);
    entry = table.AllocateEntry(cid);
  }

  // The lookup can block, so other threads must be able to use the table meanwhile. The pointer to
  // the invalid entry is kept and used again after Relock, so nothing may free that entry in
  // between.
  table.Unlock();
  zivu::ContainerInfo cinfo;
  *err = LookUp(cid, want, &cinfo);
  table.Relock();
  if (*err != 0) {
    table.Drop(entry);
    return nullptr;
  }
  Populate(table, entry, cinfo, /*compareServerBindings=*/true, "ContainerLookup");
  return entry;
}

// Call with the table unlocked. *cinfo is usable only when 0 is returned; it then lists at least
// one server and, for an update, a master.
int ContainerSource::LookUp(uint32_t cid, Want want, zivu::ContainerInfo* cinfo) {
  zivu::ContainerLookupRequest request;
  request.add_containerid(static_cast<int32_t>(cid));
  request.set_iptype(zivu_.client().getIPType());
  request.set_needferrygwinfo(want.needFerryGwInfo);
  request.set_ipv6support(true);
  if (const int err = zivu_.client().AddCredentials(request.mutable_creds())) return err;

  const ZivuRetryRules rules{.name = "AllocateAndFillEntry",
                             .needsMaster = want.needFerryGwInfo,
                             .giveUpAfterRpcError = EAGAIN,
                             .giveUpAfterBusy = EAGAIN,
                             .busyCounts = ZivuRetryRules::BusyCounts::kAlways,
                             .softMountLimitsBusy = true};
  const TraceLevel::Value level = want.quiet ? TraceLevel::Debug : TraceLevel::Err;
  zivu::ContainerLookupResponse reply;
  const ZivuOutcome outcome = zivu_.Run(rules, zivu::ContainerLookupProc, request, &reply,
                                        [&](const ZivuTry& t) { TraceLookupTry(level, t, cid); });
  // ZIVU does not know the container, so the volume entry held for it is removed as well.
  if (outcome.result() == ENOENT) RemoveVolumeEntryForCid(cid);
  if (outcome.result() != 0) return outcome.result();

  if (!reply.containers().empty()) *cinfo = std::move(*reply.mutable_containers(0));
  // An empty reply skips this test and fails below on the empty server list. A missing master is
  // an error only for updates, since reads can use the copies.
  if (want.isUpdate && !reply.containers().empty() && !cinfo->has_mserver()) {
    TraceLookupFailure(level, outcome.last, cid);
    return ENODEV;
  }
  if (cinfo->aservers().empty()) {
    VEKT_TRACE_AT(
        Module::Cidcache, level,
        "ContainerLookup failed, zivu returned empty list, no servers found for cid %u, ZIVU: %s",
        cid, outcome.last.peer());
    return ENODEV;
  }
  VEKT_TRACE(Cidcache, Debug, "ContainerLookup: ZIVU returned %llu servers for cid %llu",
             cinfo->aservers_size(), cid);
  return 0;
}

// The table must be locked. topology() takes its mutex under that lock, so code that holds
// topologyMutex_ must not lock the table, or the two could deadlock. Publish comes last, once the
// entry is filled.
void ContainerSource::Populate(ContainerTable::Locked& table, CidCacheEntry* entry,
                               const zivu::ContainerInfo& cinfo, bool compareServerBindings,
                               const char* caller) {
  const ClientCore& client = zivu_.client();
  const std::string where = topology();
  PopulateEntry(entry, &table.servers(), cinfo,
                {.clusterName = client.clusterName(),
                 .addresses = addressPolicy(),
                 .topology = where,
                 .sparedServer = client.IsKvStoreClient() ? kRootCidServerTabIdx : 0,
                 .compareServerBindings = compareServerBindings,
                 .caller = caller});
  table.Publish(entry);
}

// Returns the first connection of the master for an update, else of the first replica. Null from
// the sanity check means that the table was not touched; null at the end leaves the changed record
// in place.
RpcBinding* ContainerSource::AddContainerInfo(uint32_t cid, const zivu::ContainerInfo& cinfo,
                                              const AddContainerOptions& options) {
  if (!checkCInfoSanity(cid, cinfo, options.isUpdate)) return nullptr;
  ContainerTable::Locked table = LockTable();
  CidCacheEntry* entry = table.AllocateEntry(cid);
  // With updateGwInfo set, an entry that is already valid keeps its servers and srcCluster, and
  // only the flags below are applied. Otherwise cinfo is used to fill it.
  if (!entry->valid || !options.updateGwInfo) {
    Populate(table, entry, cinfo, options.compareServerBindings, options.ctx);
    if (options.srcClusterName != nullptr) {
      VEKT_TRACE(Cidcache, Debug, "Setting srcCluster %s, Cid %llu", options.srcClusterName, cid);
      entry->srcCluster = options.srcClusterName;
    }
  }
  if (!options.isMirror) {
    VEKT_TRACE(Cidcache, Debug, "ismirror unset for cid %llu", cid);
    entry->isMirror = false;
  }
  if (options.onMasterFailover) {
    VEKT_TRACE(Cidcache, Debug, "Setting OnMasterFailover for Cid: %llu", cid);
    entry->onMasterFailover = true;
  }
  if (options.allowImpersonation) {
    // The flag sits on the servers' bindings, not in the record, so it holds for other containers
    // on those servers too.
    for (const CidCacheEntry::Replica& replica : entry->replicas()) {
      for (RpcBinding* binding : table.servers()[replica.server].bindings) {
        binding->allowImpersonation_ = true;
      }
    }
  }
  // Index 0 stands for no server, so a missing master gives null rather than a connection from
  // slot 0.
  const int index = options.isUpdate ? entry->master : entry->replica[0].server;
  return index != 0 && entry->numServers > 0 ? table.servers()[index].bindings[0] : nullptr;
}

// Describes one server as both the master and the sole copy, so reads and updates resolve to the
// same place. Only addresses and ports are carried over from rootCidServer.
RpcBinding* ContainerSource::AddEntryForCid(uint32_t cid, uint64_t volumeId,
                                            const Server& rootCidServer, bool isUpdate) {
  zivu::ContainerInfo cinfo;
  cinfo.set_volumeid(static_cast<int32_t>(volumeId));
  Server& server = *cinfo.mutable_mserver();
  *server.mutable_ips() = rootCidServer.ips();
  *server.mutable_secondaryports() = rootCidServer.secondaryports();
  *server.mutable_externalips() = rootCidServer.externalips();
  *server.mutable_externalports() = rootCidServer.externalports();
  *cinfo.add_aservers() = server;
  if (!server.ips().empty()) {
    VEKT_TRACE(Cidcache, Debug, "%s: ip: %s port: %u for cid: %u", "AddEntryForCid",
               AddressOf(server.ips(0)), server.ips(0).port(), cid);
  }
  return AddContainerInfo(cid, cinfo,
                          {.ctx = "cidCacheInit",
                           .isUpdate = isUpdate,
                           .allowImpersonation = true,
                           .compareServerBindings = false});
}

// Each address and port pair becomes a server of its own, the first also the master. Surplus
// elements are ignored: 3 ips with 2 ports give 2 servers. If either span is empty, the result is
// null and the table stays unchanged. No volume is supplied, so GetVolIdForCid may have to ask
// ZIVU for it.
RpcBinding* ContainerSource::AddEntriesForCid(uint32_t cid, std::span<const IpAddr> ips,
                                              std::span<const uint16_t> ports, bool isUpdate,
                                              const char* ctx) {
  zivu::ContainerInfo cinfo;
  for (size_t i = 0; i < std::min(ips.size(), ports.size()); ++i) {
    VEKT_TRACE(Cidcache, Debug, "%s: ip %s port %u for cid %u", "AddEntriesForCid", ips[i],
               ports[i], cid);
    IPAddress* address = cinfo.add_aservers()->add_ips();
    ips[i].toIPAddress(address);
    address->set_port(ports[i]);
  }
  if (cinfo.aservers().empty()) return nullptr;
  *cinfo.mutable_mserver() = cinfo.aservers(0);
  return AddContainerInfo(cid, cinfo,
                          {.ctx = ctx, .isUpdate = isUpdate, .compareServerBindings = false});
}

void ContainerSource::RemoveEntryForCid(uint32_t cid) {
  ContainerTable::Locked table = LockTable();
  CidCacheEntry* entry = table.Peek(cid);
  if (entry != nullptr && entry->noDelete) return;
  // An invalid entry may belong to a lookup under way in another thread, which will come back to
  // its pointer, so it is not dropped here.
  if (entry != nullptr && entry->valid) table.Drop(entry);
  // The volume entry goes even when no record was cached; as in LookUp, that happens with the
  // table unlocked.
  table.Unlock();
  RemoveVolumeEntryForCid(cid);
}

}  // namespace vekt::fs

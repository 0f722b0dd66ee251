/*
 * Finds the connection for a request on a container and corrects the cache when a server fails.
 * GetBinding first tries the cached record; failing that, ChooseServer has the record filled and,
 * between tries, AwaitServer reports the master or drops the record and pauses. RemoveServer and
 * HandleEnodevForCid edit a record after a failure, and ReportNodeFailure tells ZIVU and stores
 * the master it answers with. All of them share the container table under its lock, which
 * AwaitServer releases before it reports or sleeps. Server index 0 means none throughout.
 */
#include "cluster/containers/container_locator.h"

#include <algorithm>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/call/backoff.h"
#include "cluster/client_core.h"
#include "cluster/containers/container_source.h"
#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_client.h"
#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using FailReply = zivu::ContainerOnFileServerFailResponse;

// Tries 0, 1 and 2 run in full, each with its wait; the next pass gives up.
constexpr int kSoftMountAttempts = 3;
constexpr int kBackoffCycle = 15;
constexpr uint64_t kMinFailoverPauseMillis = 100;
constexpr uint64_t kMaxFailoverPauseMillis = 500;

// The copy at `position` of the record, for a caller that wants that one or none.
int TargetedServer(const CidCacheEntry& entry, const ServerTable& servers, int position, int* err) {
  // ChooseServer keeps -1, which means any copy, away from here; other negative positions are
  // errors.
  if (position < 0 || position >= entry.numServers) {
    VEKT_TRACE(Cidcache, Err, "ServerIndex %d is invalid Number of servers %d", position,
               entry.numServers);
    *err = EINVAL;
    return 0;
  }
  const int index = entry.replica[position].server;
  // A dead copy fails at once, without a wait or a switch to another one, since the caller asked
  // for this one.
  if (!servers.IsGood(index)) {
    VEKT_TRACE(Cidcache, Err, "Server with index: %d is not alive", position);
    *err = ENODEV;
    return 0;
  }
  VEKT_TRACE(Cidcache, Debug, "Index in server tab is: %d", index);
  return index;
}

// Null unless the record is filled, not pinned, and names the server.
CidCacheEntry::Replica* BlamableReplica(CidCacheEntry* entry, int serverId) {
  // Both failure handlers go through this test, so neither edits a record that another thread is
  // filling or that is pinned.
  return entry != nullptr && entry->valid && !entry->noDelete ? entry->Find(serverId) : nullptr;
}

// The order of the tests matters: a ticket problem is named before a missing binding, and the peer
// is printed only in branches where a binding exists. ESRCH and other refusals by ZIVU are traced
// at debug level, EROFS and failed calls as errors.
void TraceReportTry(const ZivuTry& t, const std::string& server, uint32_t cid) {
  const int e = t.cause();
  if (t.ticketProblem()) {
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure RPC failed since there is %s to reach ZIVU. Use vektlogin to "
               "obtain a ticket and retry",
               t.ticketProblem());
  } else if (t.binding == nullptr) {
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure failed for server: %s, error %s(%lld) for cid %llu", server,
               STRERROR(e), e, cid);
  } else if (t.err != 0 || t.status == EROFS) {
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure failed for server: %s ZIVU: %s with error %lld for cid %llu",
               server, t.peer(), e, cid);
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure failed for server: %s, error  %s(%lld) for cid %llu", server,
               STRERROR(e), e, cid);
  } else if (t.status == ESRCH) {
    VEKT_TRACE(Cidcache, Debug,
               "ReportNodeFailure failed for server: %s ZIVU %s, error: ESRCH for cid: %llu",
               server, t.peer(), cid);
  } else {
    VEKT_TRACE(Cidcache, Debug,
               "ReportNodeFailure failed for server: %s ZIVU: %s, error: %lld for cid: %llu",
               server, t.peer(), t.status, cid);
  }
}

ZivuOutcome SendFailureReport(ZivuClient& zivu, uint32_t cid, const RpcBinding& binding,
                              const IpAddr& ip, uint16_t port, FailReply* reply) {
  zivu::ContainerOnFileServerFailRequest request;
  request.set_containerid(static_cast<int32_t>(cid));
  ip.toIPAddress(request.mutable_fileserver());
  request.mutable_fileserver()->set_port(port);
  request.set_serverid(static_cast<int64_t>(binding.peerId()));
  request.set_iptype(zivu.client().getIPType());
  request.set_ipv6support(true);
  // Without credentials nothing is sent, and the error comes back in the outcome.
  if (const int err = zivu.client().AddCredentials(request.mutable_creds())) return {err};

  constexpr ZivuRetryRules kRules{.name = "ReportNodeFailure",
                                  .needsMaster = true,
                                  .giveUpAfterRpcError = EAGAIN,
                                  .giveUpAfterNotMaster = EAGAIN,
                                  .stopWithoutBinding = true,
                                  .busyCounts = ZivuRetryRules::BusyCounts::kAlways,
                                  .softMountLimitsBusy = true};
  return zivu.Run(kRules, zivu::ContainerOnFileServerFailProc, request, reply,
                  [&](const ZivuTry& t) { TraceReportTry(t, PeerText(&binding), cid); });
}

}  // namespace

// Inlined into GetBinding, where most hits are.
[[gnu::always_inline]] inline RpcBinding* ContainerLocator::CachedBinding(uint32_t cid,
                                                                          bool isUpdate,
                                                                          int* serverId,
                                                                          bool ofOriginal) {
  // Kept because ServingCid may replace cid with another container, while the snapshot and mirror
  // flags are wanted from the container the caller named.
  const uint32_t named = cid;
  cid = source_.ServingCid(cid);
  const uint64_t now = CoarseMonotonicSeconds();
  ContainerTable::Locked table = source_.LockTable();
  // The record of the container named, as IsSnapOrMirror reads it, not of the one serving it.
  if (ofOriginal) {
    const CidCacheEntry* record = table.Lookup(named);
    // A missing record does not stop the lookup; only one known to be a snapshot or mirror does.
    if (record != nullptr && (record->isSnap || record->isMirror)) return nullptr;
  }
  CidCacheEntry* entry = table.Use(cid, now);
  int index = 0;
  if (entry != nullptr) {
    // Reads take the inline variant, which skips the failover and denial checks on an untroubled
    // record.
    index = isUpdate ? entry->GetServerIndex(table.servers(), true)
                     : entry->GetReadServerIndex(table.servers());
  }
  // No record and no usable server look the same to the caller, and serverId is left untouched.
  if (index == 0) return nullptr;
  *serverId = index;
  return table.servers().Connection(index, cid);
}

RpcBinding* ContainerLocator::GetCachedBinding(uint32_t cid, bool isUpdate, int* serverId) {
  return CachedBinding(cid, isUpdate, serverId);
}

RpcBinding* ContainerLocator::GetCachedBindingOfOriginal(uint32_t cid, bool isUpdate,
                                                         int* serverId) {
  return CachedBinding(cid, isUpdate, serverId, /*ofOriginal=*/true);
}

RpcBinding* ContainerLocator::GetBinding(uint32_t cid, bool isUpdate, int* serverId, int* err,
                                         bool forceSoftMount, int position) {
  VEKT_TRACE(Cidcache, Debug, "GetBinding: for cid %lld isUpd %lld", cid, isUpdate);
  *err = 0;
  // A request for a particular copy skips the cached path, which would settle for whichever server
  // comes first.
  RpcBinding* binding = position == -1 ? CachedBinding(cid, isUpdate, serverId) : nullptr;
  if (binding == nullptr) {
    if (zivu_.zivuTable().size() == 0 && !zivu_.client().IsKvStoreClient()) {
      VEKT_TRACE(Cidcache, Err, "GetBinding failed, numZivuBindings_ is 0");
      *err = EPERM;
      // The pause slows down callers that would retry at once. The node list is reread only if
      // Pause returns true.
      if (zivu_.Pause(5s)) zivu_.zivuList().rereadZivuInfo();
      return nullptr;
    }
    // CachedBinding translated its own copy of the number, so the slow path has to do it again.
    cid = source_.ServingCid(cid);
    ContainerTable::Locked table = source_.LockTable();
    const int index =
        ChooseServer(table, {"GetBinding", cid, isUpdate, forceSoftMount, position}, err);
    if (index == 0) return nullptr;
    *serverId = index;
    // Still under the lock that covered the choice, so the index refers to the same table.
    binding = table.servers().Connection(index, cid);
  }
  VEKT_TRACE(Cidcache, Debug, "binding: %s is being used for cid:%u", PeerText(binding), cid);
  return binding;
}

std::span<RpcBinding* const> ContainerLocator::GetAllBindings(uint32_t cid, bool isUpdate,
                                                              int* err) {
  VEKT_TRACE(Cidcache, Debug, "GetAllBindings: for cid %lld isUpd %lld", cid, isUpdate);
  ContainerTable::Locked table = source_.LockTable();
  // The number is used as given, without the ServingCid step of GetBinding. On failure the index
  // is 0 and err holds the reason.
  const int index = ChooseServer(table, {"GetAllBindings", cid, isUpdate, false, -1}, err);
  return table.servers()[index].bindings;
}

std::span<RpcBinding* const> ContainerLocator::GetCachedAllBindings(uint32_t cid, bool isUpdate) {
  if (cid == 0) return {};
  const uint64_t now = CoarseMonotonicSeconds();
  ContainerTable::Locked table = source_.LockTable();
  CidCacheEntry* entry = table.Use(cid, now);
  // As GetAllBindings would choose without a lookup: an update needs the master.
  if (entry == nullptr || (isUpdate && entry->master == 0)) return {};
  const int index = entry->GetServerIndex(table.servers(), isUpdate);
  // Nothing is fetched or waited for here; an empty span tells the caller to take another way.
  if (index == 0) return {};
  return table.servers()[index].bindings;
}

uint32_t ContainerLocator::ConnectionHashKey(uint32_t cid) {
  return source_.LockTable().servers().GetHashKey(cid);
}

// Returns a server index with the lock held, or 0 with err set. A hard mount keeps trying until a
// server turns up, the record cannot be filled, or the client closes.
int ContainerLocator::ChooseServer(ContainerTable::Locked& table, const Request& request,
                                   int* err) {
  if (request.cid == 0) {
    VEKT_TRACE(Cidcache, Err, "%s failed, req for invalid cid 0", request.caller);
    *err = EINVAL;
    return 0;
  }
  for (int tries = 0;; ++tries) {
    // The mount kind is read again on each pass, so a change during a wait takes effect.
    if (tries >= kSoftMountAttempts && (request.forceSoftMount || !zivu_.isHardMount())) {
      *err = ENODEV;
      return 0;
    }
    // The record is fetched anew each time, because AwaitServer lets go of the lock and may have
    // dropped the old one.
    CidCacheEntry* entry = source_.AllocateAndFillEntry(
        table, request.cid, {.isUpdate = request.isUpdate, .quiet = request.forceSoftMount}, err);
    if (entry == nullptr) {
      VEKT_TRACE(Cidcache, Err, "%s failed, could not allocate entry for cid %llu, in cidcache",
                 request.caller, request.cid);
      return 0;
    }
    if (request.position != -1)
      return TargetedServer(*entry, table.servers(), request.position, err);
    if (const int index = entry->GetServerIndex(table.servers(), request.isUpdate)) return index;
    if (request.forceSoftMount) {
      VEKT_TRACE(Cidcache, Debug, "No server found! Trying master %u", entry->master);
      // A forced soft mount prefers a master that is marked down but still has a valid slot to
      // waiting.
      if (table.servers()[entry->master].valid) return entry->master;
    }
    AwaitServer(table, entry, request, tries);
    // Checked after the wait, so that closing the client ends even a hard mount's loop.
    if (zivu_.client().closeInProgress()) {
      *err = ECANCELED;
      return 0;
    }
  }
}

// Gives the cluster a reason, and time, to come up with a usable server. Lets go of the lock.
void ContainerLocator::AwaitServer(ContainerTable::Locked& table, CidCacheEntry* entry,
                                   const Request& request, int tries) {
  // Copied out because the record may not be used once the lock is released.
  const int master = entry->master;
  if (request.isUpdate && master != 0) {
    RpcBinding* binding = table.servers().Connection(master, request.cid);
    // ReportNodeFailure takes the table lock itself and makes a remote call, so it cannot run
    // while this one is held.
    table.Unlock();
    ReportNodeFailure(request.cid, binding, master);
    VEKT_TRACE(Cidcache, Info, "RandomMilliBackoff in function %s at %d min %llu max %llu",
               request.caller, __LINE__, kMinFailoverPauseMillis, kMaxFailoverPauseMillis);
    zivu_.Pause(std::chrono::milliseconds(
        ZivuRandomBackoffMillis(kMinFailoverPauseMillis, kMaxFailoverPauseMillis)));
  } else {
    // Without the record, the next pass has to fetch the container's locations again.
    table.Drop(entry);
    table.Unlock();
    // Rounds run from 1 to 15 and start over: try 14 is round 15, try 15 is round 1.
    const int round = tries % kBackoffCycle + 1;
    const bool hardMount = !request.forceSoftMount && zivu_.isHardMount();
    VEKT_TRACE(Cidcache, Info, "Backoff in function %s at %d numTries %d hardMount %d",
               request.caller, __LINE__, round, hardMount);
    zivu_.Pause(std::chrono::seconds(ZivuBackoffSecs(round, hardMount)));
  }
  // ChooseServer goes on using the table and expects it locked, as it was on entry.
  table.Relock();
}

RpcBinding* ContainerLocator::GetBindingAt(int serverId) {
  ContainerTable::Locked table = source_.LockTable();
  const int count = table.servers().size();
  // Index 0 is refused along with those past the end, since it stands for no server.
  if (serverId > 0 && serverId < count) return table.servers()[serverId].bindings[0];
  VEKT_TRACE(Cidcache, Err, "GetBindingAt called with idx %d number of servers is %d-%d", serverId,
             count, count);
  return nullptr;
}

bool ContainerLocator::IsServerAlive(int serverId) {
  // A key-value store client is told yes without a look at the table or its lock.
  return zivu_.client().IsKvStoreClient() || source_.LockTable().servers().IsGood(serverId);
}

// Returns how many replicas the record still has, or 0 if it is gone. A record that may not be
// blamed, or does not list the server, is left as it is and its count returned.
int ContainerLocator::RemoveServer(uint32_t cid, bool isUpdate, int serverId) {
  VEKT_TRACE(Cidcache, Debug, "RemoveServer: cid %u isUpd %d serverId %d", cid, isUpdate, serverId);
  const uint32_t rwCid = source_.GetRWCid(cid);
  ContainerTable::Locked table = source_.LockTable();
  CidCacheEntry* entry = table.Peek(cid);
  // A mapped snapshot got its server from the record of its read-write container.
  if (rwCid != 0 && (entry == nullptr || entry->Find(serverId) == nullptr)) {
    entry = table.Peek(rwCid);
  }
  CidCacheEntry::Replica* replica = BlamableReplica(entry, serverId);
  if (replica == nullptr) return entry != nullptr ? entry->numServers : 0;

  // Has to come before ShouldRemoveEntry, which drops a record whose list has become empty.
  entry->Remove(replica);
  FServer& server = table.servers()[serverId];
  // 0 would read as alive.
  if (server.markedDownAt == 0) {
    server.markedDownAt = std::max<uint64_t>(CoarseMonotonicSeconds(), 1);
  }
  if (!entry->ShouldRemoveEntry(table.servers(), isUpdate, serverId)) return entry->numServers;
  table.Drop(entry);
  return 0;
}

// The server did answer, so it is neither marked down nor taken off the list; the denial is noted
// on this container's replica alone.
void ContainerLocator::HandleEnodevForCid(uint32_t cid, const RpcBinding* binding, bool isUpdate,
                                          int serverId) {
  VEKT_TRACE(Cidcache, Debug, "HandleEnodevForCid: Server %s serverId %d cid %u isUpd %d",
             PeerText(binding), serverId, cid, isUpdate);
  source_.RemoveSnapMapEntry(cid);
  ContainerTable::Locked table = source_.LockTable();
  CidCacheEntry* entry = table.Lookup(cid);
  CidCacheEntry::Replica* replica = BlamableReplica(entry, serverId);
  if (replica == nullptr) return;

  replica->lastEnodev = std::max<uint64_t>(CoarseMonotonicSeconds(), 1);  // 0: never.
  // At the first denial receivedEnodev is still false, so a read leaves the record in place even
  // if this was its sole replica. A later one drops it once no good replica is free of denials. An
  // update drops it at once if the master denied it.
  if (entry->ShouldRemoveEntry(table.servers(), isUpdate, serverId)) {
    table.Drop(entry);
    VEKT_TRACE(Cidcache, Debug,
               "HandleEnodevForCid: removed cacheentry Server %s serverId %d cid %u",
               PeerText(binding), serverId, cid);
  } else {
    // Turns on the sixty-second avoidance and sends reads through the full GetServerIndex.
    entry->receivedEnodev = true;
    VEKT_TRACE(Cidcache, Debug,
               "HandleEnodevForCid: set ENODEV in cacheentry, Server %s serverId %d cid %u",
               PeerText(binding), serverId, cid);
  }
}

// Returns 0 once ZIVU has answered, even if it named no usable master. It is -1 if the binding has
// no valid peer address, else the error of the report, and in both cases the cache stays
// unchanged.
int ContainerLocator::ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId) {
  IpAddr ip;
  uint16_t port = 0;
  binding->GetPeer(&ip, &port);
  if (!ip.isValid()) {
    VEKT_TRACE(Cidcache, Err, "ReportNodeFailure failed, GetPeer error for cid: %llu", cid);
    return -1;
  }
  VEKT_TRACE(Cidcache, Debug, "%s: server: %s for cid: %u", "ReportNodeFailure", ip, cid);

  FailReply reply;
  const ZivuOutcome outcome = SendFailureReport(zivu_, cid, *binding, ip, port, &reply);
  // The call went through, but ZIVU answered EAGAIN: the server is taken to be alive after all, so
  // this status is not handled as an error below.
  const bool overruled = outcome.err == 0 && reply.status() == EAGAIN;
  if (const int err = outcome.result(); err != 0 && !overruled) {
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure failed to ZIVU: %s, error %s(%lld),Could not allocate new master "
               "for cid %llu",
               outcome.last.peer(), STRERROR(err), err, cid);
    return err;
  }

  const std::string server = PeerText(binding), zivu = outcome.last.peer();
  const zivu::ContainerInfo& cinfo = reply.container();
  const AddressPolicy policy = source_.addressPolicy();
  // Made before any lock is taken here; an empty result means that the answer holds no master this
  // client can connect to.
  const std::vector<RpcBinding*> master =
      BindingsToServer(cid, cinfo.mserver(), zivu_.client().clusterName(), policy);
  if (overruled) {
    // ZIVU's data replaces the record only if its master can be reached; otherwise the old record
    // stays.
    if (!master.empty()) {
      source_.AddContainerInfo(cid, cinfo,
                               {.ctx = "ReportNodeFailure(EAGAIN)", .onMasterFailover = true});
    } else if (cinfo.has_mserver()) {
      VEKT_TRACE(Cidcache, Info, "ReportNodeFailure: invalid cinfo.mserver received");
      PrintServerInfo(cid, cinfo.mserver(), policy);
    }
    VEKT_TRACE(Cidcache, Debug, "ReportNodeFailure: received EAGAIN marking %s alive has cinfo %d",
               server, reply.has_container());
    ContainerTable::Locked table = source_.LockTable();
    // The caller's index may be 0 or out of range, so it is checked before the down mark is
    // cleared.
    if (serverId > 0 && serverId < table.servers().size()) {
      table.servers()[serverId].markedDownAt = 0;
    }
  } else if (!reply.has_container()) {
    VEKT_TRACE(Cidcache, Err,
               "ReportNodeFailure: cid: %llu, server: %s, ZIVU: %s, no container info from zivu",
               cid, server, zivu);
  } else {
    // Removed as for an update, so that losing the master drops the whole record before the new
    // one is stored.
    RemoveServer(cid, /*isUpdate=*/true, serverId);
    if (!master.empty()) {
      VEKT_TRACE(Cidcache, Debug, "ReportNodeFailure of server: %s to ZIVU: %s for cid:%llu",
                 server, zivu, cid);
      VEKT_TRACE(Cidcache, Debug, "ReportNodeFailure: allocated new master: %s for cid:%llu",
                 PeerText(master[0]), cid);
    } else if (cinfo.has_mserver()) {
      VEKT_TRACE(Cidcache, Debug,
                 "ReportNodeFailure: server: %s, ZIVU: %s cid :%llu, cannot parse new master",
                 server, zivu, cid);
    }
    // Stored even when no binding to the master could be made, unlike in the overruled case.
    source_.AddContainerInfo(cid, cinfo, {.ctx = "ReportNodeFailure", .onMasterFailover = true});
  }
  return 0;
}

}  // namespace vekt::fs

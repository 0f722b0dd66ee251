/*
 * Decides which replica of a cached container serves a request and when the record has lost its
 * use. Reads take the first replica that is up and has not lately denied the container; updates,
 * and reads soon after a failover, go to the master. The caller holds the container table's lock,
 * as even choosing a server may clear the failover flag.
 */
#include "cluster/containers/container_entry.h"

#include <algorithm>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/containers/server_table.h"
#include "cluster/settings/settings.h"
#include "cluster/zivu/zivu_list.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Replica = CidCacheEntry::Replica;

// A replica that denied the container at second 1000 is passed over through 1059 and tried again
// from 1060.
constexpr uint64_t kEnodevAvoidSecs = 60;
constexpr uint64_t onMasterFailoverTimeout = 1800;

bool HasReceivedEnodevFromServer(const CidCacheEntry& entry, const Replica& replica) {
  return entry.receivedEnodev && replica.lastEnodev != 0 &&
         CoarseMonotonicSeconds() - replica.lastEnodev < kEnodevAvoidSecs;
}

bool ServesReads(const CidCacheEntry& entry, const ServerTable& servers, const Replica& replica) {
  return servers.IsGood(replica.server) && !HasReceivedEnodevFromServer(entry, replica);
}

// The other replicas may lag behind a new master for a while.
bool SticksToMaster(CidCacheEntry& entry, const ServerTable& servers) {
  // The master may have left the list. The first array element then stands in, which exists even
  // in an empty record.
  const Replica* master = entry.Find(entry.master);
  if (CoarseMonotonicSeconds() - entry.addedTime >= onMasterFailoverTimeout ||
      HasReceivedEnodevFromServer(entry, master != nullptr ? *master : entry.replica[0])) {
    VEKT_TRACE(Cidcache, Debug, "Reset onMasterFailover for cid: %llu", entry.cid);
    entry.onMasterFailover = false;
  } else if (entry.master != 0) {
    VEKT_TRACE(Cidcache, Debug, "OnMasterFailover set for cid: %u stick to master: %s", entry.cid,
               PeerText(servers[entry.master].bindings[0]));
  } else {
    VEKT_TRACE(Cidcache, Debug, "OnMasterFailover set for cid: %u stick to master", entry.cid);
  }
  return entry.onMasterFailover;
}

}  // namespace

Replica* CidCacheEntry::Find(int server) {
  const auto found = std::ranges::find(replicas(), server, &Replica::server);
  return found != replicas().end() ? &*found : nullptr;
}

void CidCacheEntry::Remove(Replica* which) {
  // Closes the gap without changing the order of preference: removing A from {A, B, C} leaves {B,
  // C} and a cleared third place.
  std::copy(which + 1, replica.data() + numServers, which);
  replica[--numServers] = {};
}

void CidCacheEntry::Reset() {
  // The link must survive, or the records behind this one would drop off the chain.
  CidCacheEntry* const next = hashNext;
  *this = CidCacheEntry();  // Copying a link leaves it as it was.
  hashNext = next;
}

bool CidCacheEntry::Expired() const { return Expired(CoarseMonotonicSeconds()); }

int CidCacheEntry::GetServerIndex(const ServerTable& servers, bool isUpdate) {
  const bool masterOnly = (onMasterFailover && SticksToMaster(*this, servers)) || isUpdate;
  if (!masterOnly) {
    for (const Replica& candidate : replicas()) {
      if (ServesReads(*this, servers, candidate)) return candidate.server;
    }
  }
  // Reads end here too when no replica qualifies, so a master that has just denied the container
  // can still be chosen.
  return servers.IsGood(master) ? master : 0;
}

int CidCacheEntry::ValidNumFileServers(const ServerTable& servers) const {
  return static_cast<int>(std::ranges::count_if(
      replicas(), [&](const Replica& each) { return ServesReads(*this, servers, each); }));
}

bool CidCacheEntry::ShouldRemoveEntry(const ServerTable& servers, bool isUpdate,
                                      int failedServer) const {
  if (numServers == 0) return true;
  if (isUpdate && (master == failedServer || !servers.IsGood(master))) return true;
  // A denial of any age counts here, unlike the sixty seconds in ServesReads.
  return receivedEnodev && std::ranges::none_of(replicas(), [&](const Replica& each) {
           return each.lastEnodev == 0 && servers.IsGood(each.server);
         });
}

}  // namespace vekt::fs

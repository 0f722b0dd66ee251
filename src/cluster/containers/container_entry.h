#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/intrusive_list.h"
#include "cluster/containers/server_table.h"
#include "cluster/settings/settings.h"

namespace vekt::fs {

// Where one container lives, as indexes into the server table. Guarded by the container table's
// lock. What a cached lookup reads comes first.
struct CidCacheEntry {
  static constexpr int MaxReplicas = 7;

  struct Replica {
    int server = 0;
    // When it last denied having the container, in CoarseMonotonicSeconds; 0: never.
    uint64_t lastEnodev = 0;
  };

  // Servers on this host first, then by distance, then the unreachable ones.
  std::span<Replica> replicas() { return std::span(replica).first(numServers); }
  std::span<const Replica> replicas() const { return std::span(replica).first(numServers); }

  // Null if the server is not one of them.
  Replica* Find(int server);
  void Remove(Replica* which);

  // Empties the record, which stays on whatever list it is on.
  void Reset();

  bool Expired() const;
  bool Expired(uint64_t now) const {
    const uint32_t lifetime = g_settings.expireCidCacheInSecs;
    return valid && !noDelete && lifetime != 0 && (stale || addedTime + lifetime < now);
  }

  // The server for a request, or 0 if none is usable: the master for an update and for half an hour
  // after a failover, else the first replica that is up and has not just denied the container.
  int GetServerIndex(const ServerTable& servers, bool isUpdate);
  // The same for a read of a record that nothing has happened to, which is what most reads see.
  int GetReadServerIndex(const ServerTable& servers) {
    if (onMasterFailover || receivedEnodev) return GetServerIndex(servers, false);
    for (const Replica& candidate : replicas()) {
      if (servers.IsGood(candidate.server)) return candidate.server;
    }
    return servers.IsGood(master) ? master : 0;
  }

  int ValidNumFileServers(const ServerTable& servers) const;

  // Whether the record is of no more use after `failedServer` has failed a request.
  bool ShouldRemoveEntry(const ServerTable& servers, bool isUpdate, int failedServer) const;

  uint32_t cid = 0;
  bool valid = false;     // False while a thread fills it.
  bool noDelete = false;  // Pinned: neither age nor failures drop it.
  bool isSnap = false;
  bool isMirror = false;
  bool receivedEnodev = false;
  bool onMasterFailover = false;
  bool recentlyUsed = false;  // Used since it last went to the back of the list.
  bool stale = false;         // Expired before its time, for a debugging client.
  int master = 0;
  int numServers = 0;
  uint64_t addedTime = 0;  // CoarseMonotonicSeconds when it was filled.
  CidCacheEntry* hashNext = nullptr;
  std::array<Replica, MaxReplicas> replica;
  uint64_t volId = 0;
  ListLink<CidCacheEntry> lruLink;
  std::string srcCluster;  // Of a mirror.
};

}  // namespace vekt::fs

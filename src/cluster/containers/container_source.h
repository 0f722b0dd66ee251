#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "cluster/containers/address_plan.h"
#include "cluster/containers/container_table.h"
#include "cluster/containers/snapshot_map.h"
#include "cluster/containers/volume_names.h"

namespace vekt::fs {

class ZivuClient;
struct PopulateContext;
namespace zivu {
class ContainerInfo;
}

// How a container record that came with some other reply enters the cache.
struct AddContainerOptions {
  const char* ctx = "";   // The caller, for traces.
  bool isUpdate = false;  // Insist on a master, and answer with its binding.
  bool isMirror = false;  // False clears the mirror flag, whatever the record says.
  const char* srcClusterName = nullptr;
  bool onMasterFailover = false;
  bool allowImpersonation = false;
  bool updateGwInfo = false;  // Leave the servers of an existing entry alone.
  bool compareServerBindings = true;
};

// The cached records of one cluster and the two ways in: a lookup at ZIVU, and a record handed
// over. Thread-safe; blocks on a miss.
class ContainerSource : public SnapshotMap, public VolumeNames {
 public:
  struct Want {
    bool isUpdate = false;
    bool needFerryGwInfo = false;
    bool quiet = false;  // The caller expects failures; they are traced at DEBUG.
  };

  explicit ContainerSource(ZivuClient& zivu) : zivu_(zivu) {}

  ContainerTable::Locked LockTable() { return ContainerTable::Locked(table_); }

  // The container's record, looked up if need be, which lets go of the lock meanwhile. A fresh one
  // may have no servers. Null with `*err` set on failure.
  CidCacheEntry* AllocateAndFillEntry(ContainerTable::Locked& table, uint32_t cid, Want want,
                                      int* err);

  // All three return the first binding of the master or of the nearest server; null if the record
  // is unusable.
  RpcBinding* AddContainerInfo(uint32_t cid, const zivu::ContainerInfo& cinfo,
                               const AddContainerOptions& options);
  RpcBinding* AddEntryForCid(uint32_t cid, uint64_t volumeId, const Server& rootCidServer,
                             bool isUpdate);
  // The first server is the master.
  RpcBinding* AddEntriesForCid(uint32_t cid, std::span<const IpAddr> ips,
                               std::span<const uint16_t> ports, bool isUpdate, const char* ctx);

  // Forgets the container and the volumes rooted in it, unless it is pinned.
  void RemoveEntryForCid(uint32_t cid);

  AddressPolicy addressPolicy() const;

  // The client's place in the network, as ZIVU last told it; empty when unknown.
  std::string topology() const;
  bool TopologyIsDue() const;
  void SetTopology(const std::string& topology);

 protected:
  // Before the first lookup.
  void ConfigureAddresses(bool useSingleFsrvPort);

 private:
  int LookUp(uint32_t cid, Want want, zivu::ContainerInfo* cinfo);
  void Populate(ContainerTable::Locked& table, CidCacheEntry* entry,
                const zivu::ContainerInfo& cinfo, bool compareServerBindings, const char* caller);

  ZivuClient& zivu_;
  bool useSingleFsrvPort_ = false;
  ContainerTable table_;

  mutable std::mutex topologyMutex_;  // Guards the two below; taken after the table's lock.
  std::string myTopology_;
  uint64_t myTopologyLastRefreshed_ = 0;  // CoarseMonotonicSeconds; 0: never.
};

}  // namespace vekt::fs

/*
 * Loads, saves and queries the records of the cluster, its nodes, volumes and containers, all
 * through the caller's transaction. Single records are found by a key built from their table and
 * their name or id, while queries by another property load a whole table and filter or sort it in
 * memory. Loaded records are separate values, so a change to one reaches the store only through
 * Save or MakeMaster.
 */
#include "minicluster/model/catalog.h"

#include <sys/time.h>

#include <algorithm>

#include "minicluster/model/file_data.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {

// A store without a cluster record reads as one with default fields, not as an error.
ClusterRecord LoadCluster(const Txn& txn) {
  return txn.Find<ClusterRecord>(KeyIn(Table::kCluster)).value_or(ClusterRecord());
}

void Save(Txn& txn, const ClusterRecord& cluster) { txn.Save(KeyIn(Table::kCluster), cluster); }

FileTimeMsg Now(const Txn& txn) {
  timeval now;
  gettimeofday(&now, nullptr);
  FileTimeMsg time;
  // Asked by nearly every call, often more than once: the kept record, not a copy of it.
  const auto cluster = txn.Shared<ClusterRecord>(KeyIn(Table::kCluster));
  // The offset is in whole seconds and moves only this field. Without a cluster record it counts
  // as 0.
  time.set_sec(now.tv_sec + (cluster ? cluster->clockoffset() : 0));
  // Counts units of 100 microseconds: 123456 microseconds become 1234.
  time.set_husec(now.tv_usec / 100);
  return time;
}

NodeRecord LoadNode(const Txn& txn, std::string_view name) {
  return txn.Load<NodeRecord>(KeyIn(Table::kNode, name), ENOENT);
}

void Save(Txn& txn, const NodeRecord& node) { txn.Save(KeyIn(Table::kNode, node.name()), node); }

std::vector<NodeRecord> AllNodes(const Txn& txn) {
  auto nodes = txn.LoadAll<NodeRecord>(KeyIn(Table::kNode));
  std::ranges::sort(nodes, {}, &NodeRecord::id);
  return nodes;
}

std::vector<NodeRecord> NodesServing(const Txn& txn, VektProgramId program) {
  auto nodes = AllNodes(txn);
  // Scripted nodes are left out even if they list the program. The rest stay in order of id.
  std::erase_if(nodes, [&](const NodeRecord& node) {
    return node.scripted() || std::ranges::count(node.programs(), program) == 0;
  });
  return nodes;
}

uint32_t AddressOf(const ClusterRecord& cluster, const NodeRecord& node) {
  constexpr uint32_t kThisMachine = 0x7f000001;
  const bool servesFiles = std::ranges::count(node.programs(), int{FileServerProgramId}) > 0;
  return cluster.local() && servesFiles ? kThisMachine : cluster.address();
}

bool ServesAtClusterAddressOnly(const NodeRecord& node) {
  if (node.port() == 0) return false;
  const bool hostStats = std::ranges::count(node.programs(), int{HoststatsProgramId}) > 0;
  // A scripted host-statistics node counts only if its record asks for the cluster's address.
  return node.atclusteraddress() || (hostStats && !node.scripted());
}

VolumeRecord LoadVolume(const Txn& txn, uint32_t id) {
  return txn.Load<VolumeRecord>(KeyIn(Table::kVolume, id), ENOENT);
}

VolumeRecord LoadVolume(const Txn& txn, std::string_view name) {
  // Volumes are keyed by id, so a lookup by name reads them all.
  const auto volumes = AllVolumes(txn);
  const auto found = std::ranges::find(volumes, name, &VolumeRecord::name);
  Require(found != volumes.end(), ENOENT);
  return *found;
}

// ENOENT can mean that either the container or its volume is absent.
VolumeRecord VolumeOf(const Txn& txn, uint32_t cid) {
  return LoadVolume(txn, LoadContainer(txn, cid).volume());
}

void Save(Txn& txn, const VolumeRecord& volume) {
  txn.Save(KeyIn(Table::kVolume, volume.id()), volume);
}

std::vector<VolumeRecord> AllVolumes(const Txn& txn) {
  return txn.LoadAll<VolumeRecord>(KeyIn(Table::kVolume));
}

ContainerRecord LoadContainer(const Txn& txn, uint32_t cid) {
  return txn.Load<ContainerRecord>(KeyIn(Table::kContainer, cid), ENOENT);
}

void Save(Txn& txn, const ContainerRecord& container) {
  txn.Save(KeyIn(Table::kContainer, container.id()), container);
}

void MakeMaster(Txn& txn, ContainerRecord& container, const std::string& server) {
  auto& servers = *container.mutable_servers();
  if (std::ranges::count(servers, server) == 0) container.add_servers(server);
  // Searched for only after the add, which may move the elements and invalidate iterators.
  const auto position = std::find(servers.begin(), servers.end(), server);
  // The master is the first server. Making c the master of a, b, c gives c, a, b, so the others
  // keep their order.
  std::rotate(servers.begin(), position, position + 1);
  container.clear_nomaster();
  Save(txn, container);
}

uint64_t BytesInContainer(const Txn& txn, uint32_t cid) {
  uint64_t bytes = 0;
  txn.Scan(MakeKey(cid), [&](std::string_view key, std::string_view value) {
    // The length check comes first, as a key may end before the facet byte. Block values go
    // through StoredBytes because a run holds entries of 10 bytes, not the blocks themselves.
    const bool isBlock = key.size() > kFacetOffset && key[kFacetOffset] == char(Facet::kBlock);
    bytes += key.size() + (isBlock ? StoredBytes(value) : value.size());
    return true;
  });
  return bytes;
}

uint64_t BytesInVolume(const Txn& txn, const VolumeRecord& volume) {
  uint64_t bytes = 0;
  // Scans every container of the volume in full, so the cost grows with the records they hold.
  for (const uint32_t cid : volume.containers()) bytes += BytesInContainer(txn, cid);
  return bytes;
}

}  // namespace vekt::fs::minicluster

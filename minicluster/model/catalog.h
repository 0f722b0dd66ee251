// What the cluster consists of: its nodes, volumes and containers.
#pragma once

#include <string_view>
#include <vector>

#include "minicluster/store/records.pb.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster {

ClusterRecord LoadCluster(const Txn& txn);
void Save(Txn& txn, const ClusterRecord& cluster);
FileTimeMsg Now(const Txn& txn);

// The Load functions refuse with ENOENT.

NodeRecord LoadNode(const Txn& txn, std::string_view name);
void Save(Txn& txn, const NodeRecord& node);
std::vector<NodeRecord> AllNodes(const Txn& txn);  // By id.
std::vector<NodeRecord> NodesServing(const Txn& txn, VektProgramId program);
// Where clients reach the node: at the cluster's address, or at 127.0.0.1 for a file server of a
// cluster that selects shared-memory I/O, which the client takes only for one of its own.
uint32_t AddressOf(const ClusterRecord& cluster, const NodeRecord& node);
// Whether the node serves its port at the cluster's address alone (node/port_relay.h), where the
// cluster's clients look for a service whose port is fixed: the host-statistics node, and a peer
// started so. Every other node listens at the wildcard address.
bool ServesAtClusterAddressOnly(const NodeRecord& node);

VolumeRecord LoadVolume(const Txn& txn, uint32_t id);
VolumeRecord LoadVolume(const Txn& txn, std::string_view name);
VolumeRecord VolumeOf(const Txn& txn, uint32_t cid);
void Save(Txn& txn, const VolumeRecord& volume);
std::vector<VolumeRecord> AllVolumes(const Txn& txn);

ContainerRecord LoadContainer(const Txn& txn, uint32_t cid);
void Save(Txn& txn, const ContainerRecord& container);
// Makes `server` the master, also of a container that had lost its master; it joins the replicas
// if it was none.
void MakeMaster(Txn& txn, ContainerRecord& container, const std::string& server);

// Counted afresh on each call.
uint64_t BytesInContainer(const Txn& txn, uint32_t cid);
uint64_t BytesInVolume(const Txn& txn, const VolumeRecord& volume);

}  // namespace vekt::fs::minicluster

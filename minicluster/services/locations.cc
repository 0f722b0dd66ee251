// ZIVU: where containers are, and what volumes there are.
#include <arpa/inet.h>

#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/model/volumes.h"
#include "minicluster/services/services.h"

namespace vekt::fs::minicluster {
namespace {

using namespace zivu;  // NOLINT: this file is all about its messages.

// Answers where containers and their servers are, what volumes exist and how full the cluster is,
// from the cluster, node, volume and container records in the transaction. Replies about
// containers go through DescribeContainer, which turns each server's node record into an address
// with DescribeServer. Volume replies are built from PropertiesOf and UsageOf, and cluster totals
// from FillCapacity. Only HandleServerFailure and DeleteSnapshot change records; the other
// procedures just read them.
constexpr char kTopology[] = "/data/default-rack/";
constexpr char kZkConnectString[] = "localhost:5181";
// Shifting right by 20 divides by 1,048,576 and rounds down: 1,572,864 bytes count as 1 MB.
constexpr int kMegabyteShift = 20;

// A file server of a cluster that serves RDMA is found at the address of its RDMA device, and
// names its RDMA port: a client connects to that port at the address by which it reaches the
// server.
Server DescribeServer(const ClusterRecord& cluster, const NodeRecord& node) {
  // Both halves are needed: without the cluster's RDMA address or the node's RDMA port, the server
  // is described by its ordinary address and lists no RDMA port.
  const bool rdma = cluster.rdmaaddress() != 0 && node.rdmaport() != 0;
  const uint32_t address = rdma ? cluster.rdmaaddress() : AddressOf(cluster, node);
  char text[INET_ADDRSTRLEN];
  const in_addr binary = {htonl(address)};
  Server server;
  server.set_serverid(node.id());
  server.set_hostname(inet_ntop(AF_INET, &binary, text, sizeof(text)));
  server.set_topology(kTopology + node.name());
  IPAddress& ip = *server.add_ips();
  ip.set_host(static_cast<int32_t>(address));
  ip.set_port(static_cast<int32_t>(node.port()));
  ip.set_hostname(server.hostname());
  if (rdma) server.add_rdmaports(node.rdmaport());
  return server;
}

// Lists all ZIVU nodes in `all`, with those that are down last and in `down` too.
void ListZivus(const Txn& txn, google::protobuf::RepeatedPtrField<IPPort>& all,
               google::protobuf::RepeatedPtrField<IPPort>& down) {
  const ClusterRecord cluster = LoadCluster(txn);
  for (const NodeRecord& node : NodesServing(txn, ZivuProgramId)) {
    // A pid of zero marks a node that is down. Such nodes are gathered in `down` first and
    // appended to `all` after the loop, which puts them behind the running ones.
    IPPort& entry = node.pid() ? *all.Add() : *down.Add();
    entry.add_hosts(static_cast<int32_t>(AddressOf(cluster, node)));
    entry.set_port(static_cast<int32_t>(node.port()));
  }
  all.MergeFrom(down);
}

VolumeProperties PropertiesOf(const VolumeRecord& volume) {
  VolumeProperties properties;
  properties.set_volumename(volume.name());
  properties.set_ismirrorvol(false);
  // The cluster's root volume counts as mounted even without a mount point; the mount directory is
  // then left unset.
  properties.set_mounted(volume.has_mountpoint() ||
                         volume.name() == VektClusterDefaults().clusterrootname());
  if (volume.has_mountpoint()) *properties.mutable_mountdirfid() = volume.mountpoint();
  AddTierProperties(volume, properties);
  return properties;
}

VolumeQuotaInfo UsageOf(const Txn& txn, const VolumeRecord& volume) {
  VolumeQuotaInfo usage;
  usage.set_volumeusedsizemb(static_cast<int64_t>(BytesInVolume(txn, volume) >> kMegabyteShift));
  return usage;
}

// A template because two unrelated reply messages carry the same capacity fields.
template <typename Reply>
void FillCapacity(const Txn& txn, Reply& reply) {
  uint64_t used = 0;
  // Summed in bytes and shifted once at the end, so that part-megabytes add up: two volumes of
  // 524,288 bytes give 1 MB here, though UsageOf reports 0 for each. Free space is taken from the
  // rounded figures, so occupied and free add up to the capacity.
  for (const VolumeRecord& volume : AllVolumes(txn)) used += BytesInVolume(txn, volume);
  reply.set_clustercapacitysizemb(Store::kCapacity >> kMegabyteShift);
  reply.set_clusteroccupiedsizemb(used >> kMegabyteShift);
  reply.set_clusterfreesizemb(reply.clustercapacitysizemb() - reply.clusteroccupiedsizemb());
}

void LookupContainers(Call& call, const ContainerLookupRequest& request,
                      ContainerLookupResponse& reply) {
  for (const int32_t cid : request.containerid()) {
    *reply.add_containers() = DescribeContainer(call.txn, cid);
  }
}

void LookupRoot(Call& call, const ContainerRootLookupRequest& request,
                ContainerRootLookupResponse& reply) {
  // The root path is used as a volume name, and the answer is that volume's first container, the
  // one DescribeContainer marks as the name container.
  const VolumeRecord volume = LoadVolume(call.txn, request.rootpath());
  *reply.mutable_container() = DescribeContainer(call.txn, volume.containers(0));
  if (request.needzkinfo()) reply.set_zkconnectstring(kZkConnectString);
  if (request.wantclienttopo()) reply.set_clienttopo(std::string(kTopology) + "client");
  if (request.wantzivuips()) {
    ListZivus(call.txn, *reply.mutable_ipports(), *reply.mutable_unreachableipports());
  }
}

// A master is replaced only if it is really down, or lost (DropMaster), and only when a client
// says so. A container without a master takes the first of its servers that runs.
void HandleServerFailure(Call& call, const ContainerOnFileServerFailRequest& request,
                         ContainerOnFileServerFailResponse& reply) {
  ContainerRecord container = LoadContainer(call.txn, request.containerid());
  *reply.mutable_container() = DescribeContainer(call.txn, container.id());
  const NodeRecord master = LoadNode(call.txn, container.servers(0));
  if (master.pid() && !container.nomaster()) {
    // A client that reports the running master is told to try again. One that reports another
    // server has an outdated view, and gets the container as described above, unchanged. With
    // servers a and b, a being the running master, reporting a gives EAGAIN and reporting b gives
    // the current layout.
    Require(master.id() != static_cast<uint64_t>(request.serverid()), EAGAIN);
    return;
  }
  // The search starts at the first server again, so a container that lost its master may get the
  // same server back if it runs.
  const auto successor = std::ranges::find_if(container.servers(), [&](const std::string& server) {
    return LoadNode(call.txn, server).pid() != 0;
  });
  Require(successor != container.servers().end(), EAGAIN);
  // The name is copied because the iterator points into `container`, which is handed over in the
  // same call. The description made earlier still shows the old state, so it is made again
  // afterwards.
  MakeMaster(call.txn, container, std::string(*successor));
  *reply.mutable_container() = DescribeContainer(call.txn, container.id());
}

void LookupVolume(Call& call, const VolumeLookupRequest& request, VolumeLookupResponse& reply) {
  // If several identifiers are given, the root container wins over the volume id, and that over
  // the name.
  const VolumeRecord volume = request.has_rootcid()    ? VolumeOf(call.txn, request.rootcid())
                              : request.has_volumeid() ? LoadVolume(call.txn, request.volumeid())
                                                       : LoadVolume(call.txn, request.volumename());
  *reply.mutable_volinfo()->mutable_volproperties() = PropertiesOf(volume);
  *reply.mutable_volinfo()->mutable_volquota() = UsageOf(call.txn, volume);
  reply.mutable_volinfo()->set_volumeid(static_cast<int32_t>(volume.id()));
  if (request.needclusterinfo()) FillCapacity(call.txn, reply);
}

void LookupProperties(Call& call, const VolumePropertiesLookupRequest& request,
                      VolumePropertiesLookupResponse& reply) {
  const VolumeRecord volume = LoadVolume(call.txn, request.volumeid());
  *reply.mutable_volproperties() = PropertiesOf(volume);
  *reply.mutable_volquota() = UsageOf(call.txn, volume);
}

void MapContainers(Call& call, const VolumeContainersMapRequest& request,
                   VolumeContainersMapResponse& reply) {
  const VolumeRecord volume = request.has_namecontainer()
                                  ? VolumeOf(call.txn, request.namecontainer())
                                  : LoadVolume(call.txn, request.volumeid());
  reply.set_hasmorecontainers(false);
  for (const uint32_t cid : volume.containers()) {
    if (static_cast<int32_t>(cid) < request.startcontainerid()) continue;
    // Tested after the skip, so more is promised only if another matching container exists. For
    // containers 10, 11 and 12 from 10 on, a limit of 2 gives 10 and 11 with the flag set; a limit
    // of 3 gives all without it. A limit of zero or less means none.
    if (request.numcontainers() > 0 && reply.containers_size() == request.numcontainers()) {
      return reply.set_hasmorecontainers(true);
    }
    *reply.add_containers() = DescribeContainer(call.txn, cid);
  }
}

void AssignContainers(Call& call, const ContainerAssignRequest& request,
                      ContainerAssignResponse& reply) {
  const VolumeRecord volume = LoadVolume(call.txn, request.volumeid());
  // Starts at 1 to leave out the name container. Nothing is created: the volume's other containers
  // are all offered, and a volume with just one gives an empty list.
  for (int i = 1; i < volume.containers_size(); ++i) {
    *reply.add_containers() = DescribeContainer(call.txn, volume.containers(i));
  }
}

void DeleteSnapshot(Call& call, const SnapshotRemoveRequest& request, SnapshotRemoveResponse&) {
  const auto id = static_cast<uint32_t>(request.snapshotid());
  for (VolumeRecord& volume : AllVolumes(call.txn)) {
    if (std::ranges::count(volume.snapshots(), id, &SnapshotRecord::id) == 0) continue;
    const Inode root = LoadInode(call.txn, WellKnownFid(volume.containers(0)));
    // The right to remove a snapshot comes from owning the root directory of its volume. An
    // unknown id gets ENOENT, as no volume is found to check.
    Require(ActsAsOwner(call.caller, root), EPERM);
    return RemoveSnapshot(call.txn, volume, id);
  }
  throw Refusal{ENOENT};
}

void GetClusterInfo(Call& call, const ClusterInfoRequest& request, ClusterInfoResponse& reply) {
  FillCapacity(call.txn, reply);
  if (!request.diskusageonly()) reply.set_zkconnectstring(kZkConnectString);
}

void GetZkConnectString(Call& call, const GetZkConnectStringRequest&,
                        GetZkConnectStringResponse& reply) {
  reply.set_zkconnectstring(kZkConnectString);
  google::protobuf::RepeatedPtrField<IPPort> down;
  ListZivus(call.txn, *reply.mutable_policyservers(), down);
  // The index of the first unreachable entry, as those come last: with 3 nodes up and 2 down it is
  // 5 - 2 = 3. With none down it equals the list's size.
  reply.set_policyserverunreachableidx(reply.policyservers_size() - down.size());
}

}  // namespace

ContainerInfo DescribeContainer(const Txn& txn, uint32_t cid) {
  const ContainerRecord container = LoadContainer(txn, cid);
  ContainerInfo info;
  info.set_containerid(static_cast<int32_t>(cid));
  // A snapshot's container names the container and volume it was taken from in the `rw` fields,
  // and leaves the plain volume id and the name container flag unset.
  if (container.has_snapshot()) {
    info.set_snapshotid(static_cast<int32_t>(container.snapshot()));
    info.set_rwcontainerid(static_cast<int32_t>(container.original()));
    info.set_rwvolumeid(static_cast<int32_t>(container.volume()));
  } else {
    info.set_volumeid(static_cast<int32_t>(container.volume()));
    info.set_namecontainer(LoadVolume(txn, container.volume()).containers(0) == cid);
  }
  const ClusterRecord cluster = LoadCluster(txn);
  for (const std::string& name : container.servers()) {
    const NodeRecord node = LoadNode(txn, name);
    const Server server = DescribeServer(cluster, node);
    // The first server is the master, even when it is down, unless the container is marked as
    // having none. The master is listed among the other servers as well: for a (down), b and c,
    // the master is a, the unreachable list is a, and `aservers` ends up as b, c, a.
    if (!info.has_mserver() && !container.nomaster()) *info.mutable_mserver() = server;
    *(node.pid() ? info.add_aservers() : info.add_unreachableservers()) = server;
  }
  info.mutable_aservers()->MergeFrom(info.unreachableservers());
  return info;
}

void AddLocationProcedures(Program& program) {
  program.Add(ContainerLookupProc, Access::kRead, LookupContainers);
  program.Add(ContainerRootLookupProc, Access::kRead, LookupRoot);
  program.Add(ContainerOnFileServerFailProc, Access::kUpdate, HandleServerFailure);
  program.Add(ContainerAssignProc, Access::kRead, AssignContainers);
  program.Add(VolumeLookupProc, Access::kRead, LookupVolume);
  program.Add(VolumePropertiesLookupProc, Access::kRead, LookupProperties);
  program.Add(VolumeContainersMapProc, Access::kRead, MapContainers);
  program.Add(SnapshotRemoveProc, Access::kUpdate, DeleteSnapshot);
  program.Add(ClusterInfoProc, Access::kRead, GetClusterInfo);
  program.Add(GetZkConnectStringProc, Access::kRead, GetZkConnectString);
}

}  // namespace vekt::fs::minicluster

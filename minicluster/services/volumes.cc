// The file server: volume links, snapshots and whole containers.
#include "minicluster/model/volumes.h"

#include <algorithm>

#include "minicluster/services/replies.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

// Small, so that a test needs little to see several pages.
constexpr int kSnapshotsPerPage = 4;
// The page size of GetInodeAttributes; GetInodes takes its limit from the request.
constexpr size_t kInodesPerPage = 64;

// Shares its path with AddVolumeLink: ServeNewEntry is given the step that makes the entry, and
// only that step differs, MountVolume here and MakeVolumeLink there.
void Mount(Call& call, const VolMountRequest& request, VolMountResponse& reply) {
  ServeNewEntry(call, request, reply, [&](Inode& directory) {
    return MountVolume(call.txn, call.caller, directory, request.name(), request.volname(),
                       request.sattr());
  });
}

void AddVolumeLink(Call& call, const VolLinkAddRequest& request, VolLinkAddResponse& reply) {
  ServeNewEntry(call, request, reply, [&](Inode& directory) {
    return MakeVolumeLink(call.txn, call.caller, directory, request.name(), request.volname(),
                          request.sattr());
  });
}

// A template because unmounting and removing a link have separate message types but do the same
// work on the directory.
template <typename Request, typename Reply>
void RemoveLink(Call& call, const Request& request, Reply& reply) {
  ChangeDirectory(call, request, reply, [&](Inode& directory) {
    RemoveVolumeLink(call.txn, call.caller, directory, request.name());
  });
}

// The caller must act as owner of the root container's well-known object, and volid must match the
// volume that container belongs to. A name already in use creates nothing.
void SnapVolume(Call& call, const SnapVolumeV2Request& request, SnapVolumeResponse& reply) {
  Require(ActsAsOwner(call.caller, call.Target(WellKnownFid(request.rwrootcid()))), EPERM);
  VolumeRecord volume = VolumeOf(call.txn, request.rwrootcid());
  Require(volume.id() == request.volid(), EINVAL);
  const auto& snapshots = volume.snapshots();
  const auto existing = std::ranges::find(snapshots, request.snapname(), &SnapshotRecord::name);
  const bool exists = existing != snapshots.end();
  const SnapshotRecord snapshot =
      exists ? *existing : CreateSnapshot(call.txn, volume, request.snapname(), request.verifier());
  // The reply is filled before the EEXIST check below, so for a name in use it describes the
  // snapshot that already has it.
  reply.mutable_snapshotinfo()->set_snapshotid(static_cast<int32_t>(snapshot.id()));
  reply.mutable_snapshotinfo()->set_verifier(snapshot.verifier());
  reply.mutable_snapshotinfo()->set_snapshotinprogress(false);
  Require(!exists, EEXIST);
}

void ListSnapshots(Call& call, const GetSnapshotListRequest& request,
                   GetSnapshotListResponse& reply) {
  const VolumeRecord volume = LoadVolume(call.txn, call.Container(request.cid()).volume());
  // The container's position in the volume is also its index in each snapshot's container list:
  // the third container is read as containers(2).
  const auto position = std::ranges::find(volume.containers(), request.cid());
  Require(position != volume.containers().end(), EINVAL);
  SnapshotList& list = *reply.mutable_snapshotlist();
  reply.set_eod(true);
  for (const SnapshotRecord& snapshot : volume.snapshots()) {
    // The cookie holds the last snapshot id already sent, which relies on snapshots being kept in
    // ascending order of id. With ids 1 to 6, the first call lists 1 to 4 and leaves the cookie at
    // 4; the next lists 5 and 6.
    if (snapshot.id() <= request.cookie().endsnapid()) continue;
    // Reached only when a further snapshot exists beyond a full page, so a last page of exactly
    // four still reports the end.
    if (list.snapshotinfo_size() == kSnapshotsPerPage) return reply.set_eod(false);
    SnapCidInfo& info = *list.add_snapshotinfo();
    info.set_snapid(snapshot.id());
    info.set_snapcid(snapshot.containers(static_cast<int>(position - volume.containers().begin())));
    reply.mutable_cookie()->set_endsnapid(snapshot.id());
  }
}

void StatContainer(Call& call, const ContainerStatRequest& request, ContainerStatResponse& reply) {
  const ContainerRecord container = call.Container(request.cid());
  // The block count is worked out for every request, the attributes only when needattr is set.
  reply.set_nblocks(BlocksInContainer(call.txn, request.cid()));
  if (!request.needattr()) return;
  reply.mutable_attr()->set_volumeid(container.volume());
  reply.mutable_attr()->set_issnapshot(container.has_snapshot());
}

// Up to `count` objects from inode number `first` on, and whether they are the last.
std::pair<std::vector<Inode>, bool> InodesOf(const Txn& txn, uint32_t cid, uint32_t first,
                                             size_t count) {
  std::vector<Inode> inodes;
  bool complete = true;
  const auto collect = [&](std::string_view key, std::string_view value) {
    // A container's keys hold other facets besides inodes; these are passed over without counting
    // towards the limit.
    if (static_cast<Facet>(key[kFacetOffset]) != Facet::kInode) return true;
    // The inode after the last one wanted is not stored; it only shows that more follow and ends
    // the scan. With a count of 2 and inodes 40, 41 and 42, the first two are returned and
    // complete is false. A count of 0 gives an empty list that is complete only if no inode is
    // found.
    complete = inodes.size() < count;
    if (complete) inodes.push_back(Txn::Parse<Inode>(value));
    return complete;
  };
  // The first key bounds the scan to the container, the last is where it starts.
  txn.Scan(MakeKey(cid), collect, MakeKey(cid, first));
  return {std::move(inodes), complete};
}

// Pages by inode number: the reply has no cookie set, so a client goes on by sending a startinum
// above the last cinum it received.
void GetInodes(Call& call, const ContainerGetInodesRequest& request,
               ContainerGetInodesResponse& reply) {
  const uint32_t cid = call.Container(request.containerfid().cid()).id();
  const auto [inodes, complete] = InodesOf(call.txn, cid, request.startinum(), request.count());
  reply.set_eof(complete);
  for (const Inode& inode : inodes) {
    const AttrMsg& attr = inode.attr();
    MiniInodeMsg& listed = *reply.add_inode();
    listed.set_cinum(inode.fid().cinum());
    listed.set_uniq(inode.fid().uniq());
    listed.set_itype(attr.type());
    listed.set_isubtype(attr.subtype());
    listed.set_size(attr.size());
    listed.set_perm(attr.mode());
    listed.set_uid(attr.uid());
    listed.set_gid(attr.gid());
    *listed.mutable_parent() = attr.parent();
    *listed.mutable_mtime() = attr.mtime();
  }
}

void GetInodeAttributes(Call& call, const GetInodeAttributesRequest& request,
                        GetInodeAttributesResponse& reply) {
  call.Container(request.cid());
  // A snapcid of 0 means the live container. Otherwise the inodes come from the snapshot's
  // container, which is looked up as well, while the reply still names both ids.
  const uint32_t cid = request.snapcid() ? request.snapcid() : request.cid();
  call.Container(cid);
  const auto [inodes, complete] = InodesOf(call.txn, cid, request.cookie().inum(), kInodesPerPage);
  reply.set_eod(complete);
  InodeListMsg& list = *reply.mutable_inodelist();
  list.set_cid(request.cid());
  list.set_snapcid(request.snapcid());
  for (const Inode& inode : inodes) {
    InodeMetadata& listed = *list.add_inodemetadata();
    listed.set_inum(inode.fid().cinum());
    listed.set_uniq(inode.fid().uniq());
    *listed.mutable_attributes() = WeakAttributes(inode);
    // The cookie is the inode number to start from next, not the last one sent: after inode 95 it
    // is 96. An empty page leaves it unset.
    reply.mutable_cookie()->set_inum(listed.inum() + 1);
  }
}

}  // namespace

// Unmount and link removal register the same template with their own message types. Listings and
// statistics need read access only; whatever changes a directory or makes a snapshot takes update
// access.
void AddVolumeProcedures(Program& program) {
  program.Add(VolMountProc, Access::kUpdate, Mount);
  program.Add(VolUnmountProc, Access::kUpdate, RemoveLink<VolUnmountRequest, VolUnmountResponse>);
  program.Add(VolLinkAddProc, Access::kUpdate, AddVolumeLink);
  program.Add(VolLinkRemoveProc, Access::kUpdate,
              RemoveLink<VolLinkRemoveRequest, VolLinkRemoveResponse>);
  program.Add(SnapVolumeV2Proc, Access::kUpdate, SnapVolume);
  program.Add(GetSnapshotListProc, Access::kRead, ListSnapshots);
  program.Add(ContainerStatProc, Access::kRead, StatContainer);
  program.Add(ContainerGetInodesProc, Access::kRead, GetInodes);
  program.Add(GetInodeAttributesProc, Access::kRead, GetInodeAttributes);
}

}  // namespace vekt::fs::minicluster

/*
 * Builds volumes out of containers, and snapshots out of copies of those containers, as records in
 * one transaction. A volume's first container holds its root and snapshot directory, at well-known
 * fids, so they are reached from the volume's record without a lookup. A mount is kept in three
 * places that have to agree: the link's inode, the volume's mount point and the parent of the
 * volume's root. New ids come from counters in the cluster's record, which is saved with what uses
 * them.
 */
#include "minicluster/model/volumes.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/tree.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr size_t kReplicas = 3;
constexpr uint64_t kDefaultChunkSize = 256 << 20;

using ContainerMap = std::map<uint32_t, uint32_t>;

// The allocated inode is moved to the well-known fid of a root. The root is its own parent, so
// ".." stays in the volume until a mount changes that. The snapshot directory is a copy with the
// root as parent, but is not attached, so it neither appears in the root's listing nor adds to its
// size.
void MakeRootDirectories(Txn& txn, uint32_t cid) {
  Inode root = AllocateInode(txn, cid, FTDirectory);
  *root.mutable_fid() = WellKnownFid(cid);
  SetattrMsg settings;
  settings.set_chunksize(kDefaultChunkSize);
  settings.set_datainprimaryfid(true);
  settings.set_cancompress(true);
  settings.set_compressortype(FCT_LZ4);
  settings.set_wiresecurityenabled(false);
  InitializeAttributes(root, Superuser(), Inode(), settings);
  *root.mutable_attr()->mutable_parent() = root.fid();
  Save(txn, root);

  Inode snapshots = root;
  *snapshots.mutable_fid() = WellKnownFid(cid, kSnapshotDirInode);
  snapshots.set_name(std::string(kSnapshotDirName));
  snapshots.mutable_attr()->set_mode(0555);
  Save(txn, snapshots);
}

void SetParentOfRoot(Txn& txn, const VolumeRecord& volume, const FidMsg& parent) {
  Inode root = LoadInode(txn, WellKnownFid(volume.containers(0)));
  *root.mutable_attr()->mutable_parent() = parent;
  Save(txn, root);
}

void RemoveContainer(Txn& txn, uint32_t cid) {
  txn.EraseAll(MakeKey(cid));
  txn.Erase(KeyIn(Table::kContainer, cid));
  // The blocks are dropped only once the transaction has committed, so that one that fails does
  // not lose data its records still name.
  txn.AfterCommit([&blocks = txn.blocks(), cid] { blocks.RemoveContainer(cid); });
}

// Rewrites the container numbers in a record from the originals to their copies: with copies {10:
// 21}, a fid in container 10 gets container 21 and keeps its other numbers. A fid in a container
// outside the map stays as it is. A facet whose records hold fids needs a case here, or a
// snapshot's records would lead into the live volume.
std::string Redirected(Facet facet, std::string_view value, const ContainerMap& copies) {
  const auto redirect = [&](FidMsg* fid) {
    if (copies.contains(fid->cid())) fid->set_cid(copies.at(fid->cid()));
  };
  switch (facet) {
    case Facet::kInode: {
      auto inode = Txn::Parse<Inode>(value);
      redirect(inode.mutable_fid());
      // Without this test, mutable_parent() would give an empty parent to an inode that has none.
      if (inode.attr().has_parent()) redirect(inode.mutable_attr()->mutable_parent());
      return inode.SerializeAsString();
    }
    case Facet::kName:
    case Facet::kListing: {
      auto entry = Txn::Parse<DirEntry>(value);
      redirect(entry.mutable_fid());
      return entry.SerializeAsString();
    }
    case Facet::kChunk:
    case Facet::kTablets: {
      auto fid = Txn::Parse<FidMsg>(value);
      redirect(&fid);
      return fid.SerializeAsString();
    }
    case Facet::kTable: {
      auto table = Txn::Parse<TableRecord>(value);
      redirect(table.mutable_fid());
      for (uint32_t& cid : *table.mutable_containers()) {
        if (copies.contains(cid)) cid = copies.at(cid);
      }
      return table.SerializeAsString();
    }
    case Facet::kTablet: {
      auto tablet = Txn::Parse<TabletRecord>(value);
      redirect(tablet.mutable_fid());
      redirect(tablet.mutable_table());
      for (AdoptedSpill& spill : *tablet.mutable_spills()) redirect(spill.mutable_file());
      return tablet.SerializeAsString();
    }
    default:
      return std::string(value);
  }
}

void CopyContainer(Txn& txn, uint32_t cid, uint32_t snapshot, const ContainerMap& copies) {
  ContainerRecord copy = LoadContainer(txn, cid);
  copy.set_id(copies.at(cid));
  copy.set_snapshot(snapshot);
  copy.set_original(cid);
  Save(txn, copy);

  std::vector<std::pair<std::string, std::string>> contents;
  // The records are gathered first and written after the scan, so that the scan does not run over
  // a store that is changing. A key starts with its container's number, which is replaced; the
  // rest is kept.
  txn.Scan(MakeKey(cid), [&](std::string_view key, std::string_view value) {
    contents.emplace_back(MakeKey(copy.id(), key.substr(sizeof(cid))),
                          Redirected(static_cast<Facet>(key[kFacetOffset]), value, copies));
    return true;
  });
  for (const auto& [key, value] : contents) txn.Put(key, value);
  // The copied snapshot directory, with its entries for earlier snapshots, is dropped: a snapshot
  // has none of its own.
  txn.EraseAll(MakeKey(copy.id(), kSnapshotDirInode));
  // The slots that records name stay as they are while this transaction lasts.
  txn.blocks().CopyContainer(cid, copy.id());
}

Inode SnapshotDirectory(const Txn& txn, const VolumeRecord& volume) {
  return LoadInode(txn, WellKnownFid(volume.containers(0), kSnapshotDirInode));
}

}  // namespace

VolumeRecord CreateVolume(Txn& txn, const std::string& name) {
  Require(std::ranges::count(AllVolumes(txn), name, &VolumeRecord::name) == 0, EEXIST);
  ClusterRecord cluster = LoadCluster(txn);
  VolumeRecord volume;
  volume.set_id(cluster.nextvolume());
  volume.set_name(name);
  cluster.set_nextvolume(volume.id() + 1);

  const auto servers = NodesServing(txn, FileServerProgramId);
  // Runs once more than there are servers, the first container being the one for names. With 5
  // servers it makes 6 containers: number 0 on servers 0, 1 and 2, number 4 on 4, 0 and 1. With 2
  // servers each container has 2 replicas.
  for (size_t i = 0; i <= servers.size(); ++i) {
    ContainerRecord container;
    container.set_id(cluster.nextcontainer());
    container.set_volume(volume.id());
    for (size_t replica = 0; replica < std::min(kReplicas, servers.size()); ++replica) {
      container.add_servers(servers[(i + replica) % servers.size()].name());
    }
    Save(txn, container);
    volume.add_containers(container.id());
    cluster.set_nextcontainer(container.id() + 1);
  }
  Save(txn, cluster);
  Save(txn, volume);
  MakeRootDirectories(txn, volume.containers(0));
  return volume;
}

void RemoveVolume(Txn& txn, VolumeRecord volume) {
  // A link names its volume, so one left at the mount point would lead to the next volume of the
  // name, wherever that is mounted. A mount point in a volume that has gone went with it.
  const uint32_t mountedIn = volume.mountpoint().cid();
  if (volume.has_mountpoint() &&
      txn.Find<ContainerRecord>(KeyIn(Table::kContainer, mountedIn)).has_value()) {
    Inode link = LoadInode(txn, volume.mountpoint());
    Inode directory = LoadInode(txn, link.attr().parent());
    RemoveEntry(txn, directory, link.name(), link);
  }
  while (!volume.snapshots().empty()) RemoveSnapshot(txn, volume, volume.snapshots(0).id());
  // Snapshots have to be gone by now, since RemoveSnapshot works in the first container. It also
  // saves the volume's record, so that is erased last.
  for (const uint32_t cid : volume.containers()) RemoveContainer(txn, cid);
  txn.Erase(KeyIn(Table::kVolume, volume.id()));
}

Inode ClusterRoot(const Txn& txn) {
  const VolumeRecord volume = LoadVolume(txn, VektClusterDefaults().clusterrootname());
  return LoadInode(txn, WellKnownFid(volume.containers(0)));
}

Inode MakeVolumeLink(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                     std::string_view name, const std::string& volume, const SetattrMsg& attrs) {
  Require(!volume.empty(), EINVAL);
  // The volume is not looked up, so a link may name one that does not exist. MakeEntry has saved
  // the link already; it is saved again with its target.
  Inode link = MakeEntry(txn, caller, directory, name, FTVolLink, attrs);
  link.mutable_attr()->set_volname(volume);
  *link.mutable_attr()->mutable_vollinkattr() = attrs.vollinkattr();
  Save(txn, link);
  return link;
}

Inode MountVolume(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
                  const std::string& volume, const SetattrMsg& attrs) {
  VolumeRecord record = LoadVolume(txn, volume);
  const Inode link = MakeVolumeLink(txn, caller, directory, name, volume, attrs);
  // Tested after the link is made, so a name that is taken answers EEXIST even if the volume is
  // already mounted.
  Require(!record.has_mountpoint(), EBUSY);
  *record.mutable_mountpoint() = link.fid();
  Save(txn, record);
  SetParentOfRoot(txn, record, directory.fid());
  return link;
}

void RemoveVolumeLink(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                      std::string_view name) {
  Inode link = LookupForRemoval(txn, caller, directory, name);
  Require(link.attr().type() == FTVolLink, EINVAL);
  RemoveEntry(txn, directory, name, link);
  for (VolumeRecord& volume : AllVolumes(txn)) {
    if (!SameObject(volume.mountpoint(), link.fid())) continue;
    volume.clear_mountpoint();
    Save(txn, volume);
    // The root becomes its own parent again, as it was before the mount.
    SetParentOfRoot(txn, volume, WellKnownFid(volume.containers(0)));
  }
}

SnapshotRecord CreateSnapshot(Txn& txn, VolumeRecord& volume, const std::string& name,
                              uint64_t verifier) {
  Inode directory = SnapshotDirectory(txn, volume);
  Require(!Lookup(txn, Superuser(), directory, name), EEXIST);

  ClusterRecord cluster = LoadCluster(txn);
  uint32_t next = cluster.nextsnapshot();
  SnapshotRecord& snapshot = *volume.add_snapshots();
  snapshot.set_id(next++);
  snapshot.set_name(name);
  snapshot.set_verifier(verifier);
  ContainerMap copies;
  // Every copy gets its number before the first container is copied, because a record in one
  // container may name a fid in another. With the counter at 100 and containers 5, 6 and 7, the
  // snapshot is 100, the copies are 101 to 103, and 104 is saved as the next.
  for (const uint32_t cid : volume.containers()) snapshot.add_containers(copies[cid] = next++);
  cluster.set_nextsnapshot(next);
  Save(txn, cluster);
  Save(txn, volume);

  for (const uint32_t cid : volume.containers()) CopyContainer(txn, cid, snapshot.id(), copies);
  // The copied root still has the parent of the live one. Attach gives it the snapshot's name and
  // the snapshot directory as parent.
  Inode root = LoadInode(txn, WellKnownFid(snapshot.containers(0)));
  Attach(txn, directory, name, root);
  return snapshot;
}

void RemoveSnapshot(Txn& txn, VolumeRecord& volume, uint32_t id) {
  auto& snapshots = *volume.mutable_snapshots();
  const auto snapshot = std::ranges::find(snapshots, id, &SnapshotRecord::id);
  Require(snapshot != snapshots.end(), ENOENT);
  Inode directory = SnapshotDirectory(txn, volume);
  // Detach serves here because RemoveEntry would refuse a root that is not empty. It needs the
  // copied root's inode, so it comes before the containers are removed; `snapshot` points into the
  // list, so its erasure comes last.
  Detach(txn, directory, snapshot->name(), LoadInode(txn, WellKnownFid(snapshot->containers(0))));
  for (const uint32_t cid : snapshot->containers()) RemoveContainer(txn, cid);
  snapshots.erase(snapshot);
  Save(txn, volume);
}

Place PlaceOf(Txn& txn, std::string_view path, bool makeDirectories) {
  std::vector<std::string_view> names = SplitTokens(path, "/");
  Require(!names.empty(), EINVAL);
  Place place = {ClusterRoot(txn), std::string(names.back())};
  names.pop_back();
  for (const std::string_view name : names) {
    // For "/a/b/c", a and b are made if missing, and c is only returned as the name. Resolve steps
    // through a volume link, so directories after one are made in the linked volume. Without
    // `makeDirectories` a missing one ends in ENOENT.
    if (makeDirectories && !Lookup(txn, Superuser(), place.directory, name)) {
      MakeEntry(txn, Superuser(), place.directory, name, FTDirectory, {});
    }
    place.directory = Resolve(txn, place.directory, name);
  }
  return place;
}

}  // namespace vekt::fs::minicluster

// Making, mounting and removing volumes and their snapshots.
#pragma once

#include <string>
#include <string_view>

#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

// A volume has one container for its names and one for chunks on each file server. Each is
// replicated on up to three servers.
VolumeRecord CreateVolume(Txn& txn, const std::string& name);
// Unmounts the volume, removing its mount point; other links to it are left leading nowhere.
void RemoveVolume(Txn& txn, VolumeRecord volume);

Inode ClusterRoot(const Txn& txn);

// An entry's directory and its name there, for a path from the cluster's root; with
// `makeDirectories` the directories on the way that are missing are made.
struct Place {
  Inode directory;
  std::string name;
};
Place PlaceOf(Txn& txn, std::string_view path, bool makeDirectories);

Inode MakeVolumeLink(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                     std::string_view name, const std::string& volume, const SetattrMsg& attrs);
// A mount point is the one link that a volume knows of, and where its ".." leads.
Inode MountVolume(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
                  const std::string& volume, const SetattrMsg& attrs);
// Removes a volume link, and unmounts the volume if it was its mount point.
void RemoveVolumeLink(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                      std::string_view name);

// A snapshot is a plain copy of each container, with the fids in it redirected to the copies.
SnapshotRecord CreateSnapshot(Txn& txn, VolumeRecord& volume, const std::string& name,
                              uint64_t verifier);
void RemoveSnapshot(Txn& txn, VolumeRecord& volume, uint32_t id);

}  // namespace vekt::fs::minicluster

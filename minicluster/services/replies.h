// Parts that many of the file server's replies have in common.
#pragma once

#include "minicluster/model/catalog.h"
#include "minicluster/model/file_data.h"
#include "minicluster/model/tree.h"
#include "minicluster/services/program.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs::minicluster {

inline AttrWeakMsg WeakAttributes(const Inode& inode) {
  const AttrMsg& attr = inode.attr();
  AttrWeakMsg weak;
  weak.set_size(attr.size());
  *weak.mutable_mtime() = attr.mtime();
  *weak.mutable_ctime() = attr.ctime();
  *weak.mutable_pfid() = attr.parent();
  weak.set_uid(attr.uid());
  weak.set_gid(attr.gid());
  weak.set_type(attr.type());
  return weak;
}

inline uint64_t BlocksInContainer(const Txn& txn, uint32_t cid) {
  return (BytesInContainer(txn, cid) + kBlockSize - 1) / kBlockSize;
}

// Empty unless the container is a snapshot's.
inline std::optional<SnapMapEntry> SnapMapOf(const Txn& txn, uint32_t cid) {
  const ContainerRecord container = LoadContainer(txn, cid);
  if (!container.has_snapshot()) return std::nullopt;
  SnapMapEntry entry;
  entry.set_snapcid(cid);
  entry.set_rwcid(container.original());
  return entry;
}

// Serves a request that changes the directory `parent`, by `change(directory)`.
template <typename Request, typename Reply, typename Change>
void ChangeDirectory(Call& call, const Request& request, Reply& reply, Change change) {
  Inode directory = call.Target(request.parent());
  const AttrWeakMsg before = WeakAttributes(directory);
  change(directory);
  if (!request.needrespattrs()) return;
  *reply.mutable_preparentattr() = before;
  *reply.mutable_postparentattr() = directory.attr();
}

// Serves a request for a new entry, which `make(directory)` makes and returns. The refusal of a
// name that is taken describes the entry that has it.
template <typename Request, typename Reply, typename Make>
void ServeNewEntry(Call& call, const Request& request, Reply& reply, Make make) {
  ChangeDirectory(call, request, reply, [&](Inode& directory) {
    const auto existing = Lookup(call.txn, call.caller, directory, request.name());
    const Inode child = existing ? *existing : make(directory);
    *reply.mutable_child() = child.fid();
    if (request.needrespattrs()) *reply.mutable_postchildattr() = child.attr();
    if constexpr (requires { request.needcontainersize(); }) {
      if (request.needcontainersize()) {
        reply.set_containernumblocks(BlocksInContainer(call.txn, directory.fid().cid()));
      }
    }
    Require(!existing, EEXIST);
  });
}

// Serves a SetattrMsg, its size included, and saves the object.
void ApplySetattr(Call& call, Inode& inode, const SetattrMsg& wanted, bool checkOwner);

}  // namespace vekt::fs::minicluster

/*
 * Turns changes of names into server requests and brings the caches in line with their outcome.
 * Fill puts the fids and names into the request, and removals take theirs from RemovedEntry. Apply
 * then gets the result: removed or moved names leave the dirent cache, and attributes in a rename
 * or link reply refresh the objects concerned.
 */
#include "file/namespace/name_ops.h"

#include "file/namespace/cache_upkeep.h"

namespace vekt::fs {

void UnlinkOp::Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "UnlinkProc File %s", name); }

void UnlinkOp::Apply(int err, const Reply&, FileCaches& caches) const {
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(err), err);
  } else {
    VEKT_TRACE(Client, Debug, "Unlink: File %s, Success", name);
  }
  // Done after an error too: an ENOENT can mean that the cached entry was stale, and a needless
  // removal costs no more than another lookup.
  caches.direntCache().Remove(parent, name);
}

void RmdirOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "RmdirProc pfid %llu.%llu.%llu Dir %s", VEKT_FID(parent), name);
}

void RmdirOp::Apply(int err, const Reply&, FileCaches& caches) const {
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(err), err);
  }
  caches.direntCache().Remove(parent, name);
  VEKT_TRACE(Client, Debug, "Rmdir: Dir %s, err %lld", name, err);
}

void RenameOp::Fill(Request& request) const {
  srcParent.CopyTo(request.mutable_srcparent());
  dstParent.CopyTo(request.mutable_dstparent());
  request.set_srcname(src.data(), src.size());
  request.set_dstname(dst.data(), dst.size());
  // Asks for the attributes with which Apply refreshes both parents.
  request.set_needrespattrs(true);
}

void RenameOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "RenameProc srcFid %llu.%llu.%llu dstFid %llu.%llu.%llu src %s dst %s",
                  VEKT_FID(srcParent), VEKT_FID(dstParent), src, dst);
}

void RenameOp::Apply(int err, const Reply& reply, FileCaches& caches) const {
  VEKT_TRACE(Client, Debug,
             "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu", src,
             dst, VEKT_FID(srcParent), VEKT_FID(dstParent), err);
  // Both names go before the error check, since a rename that reports failure may still have
  // happened. `dst` may also have been cached for an object that the rename replaced.
  caches.direntCache().Remove(srcParent, src);
  caches.direntCache().Remove(dstParent, dst);
  if (err != 0) return;
  RefreshOrForget(caches, srcParent, reply.has_postsrcparentattr(), reply.postsrcparentattr());
  RefreshOrForget(caches, dstParent, reply.has_postdstparentattr(), reply.postdstparentattr());
}

// `moved` is read only when `lookupErr` is 0. Otherwise the inode table is not told, and the
// failure is traced but not returned.
void RenameOp::NoteMoved(int lookupErr, Fid moved, FileCaches& caches) const {
  if (lookupErr == 0) {
    caches.GetInodeTable().NoteRenamed(moved, dstParent, dst);
  } else {
    VEKT_TRACE(Client, Err, "Rename successful but lookup failed. Unable to set new name.");
  }
}

void HardLinkOp::Fill(Request& request) const {
  source.CopyTo(request.mutable_sourcefid());
  directory.CopyTo(request.mutable_targetdirfid());
  request.set_linkname(name.data(), name.size());
  request.set_needrespattrs(true);
}

void HardLinkOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "HardlinkProc srcFid %llu.%llu.%llu targetDirFid %llu.%llu.%llu name %s",
                  VEKT_FID(source), VEKT_FID(directory), name);
}

void HardLinkOp::Apply(int err, const Reply& reply, FileCaches& caches) const {
  VEKT_TRACE(Client, Debug,
             "Hardlink: link name %s, srcFid %llu.%llu.%llu, targetDirFid %llu.%llu.%llu, err %llu",
             name, VEKT_FID(source), VEKT_FID(directory), err);
  if (err != 0) return;
  RefreshOrForget(caches, directory, reply.has_posttargetdirattr(), reply.posttargetdirattr());
  RefreshOrForget(caches, source, reply.has_postsourceattr(), reply.postsourceattr());
  // When the reply lacks them, `attrs` is not filled here although the link was made.
  if (reply.has_postsourceattr()) ReportAttributes(source, reply.postsourceattr(), attrs);
}

}  // namespace vekt::fs

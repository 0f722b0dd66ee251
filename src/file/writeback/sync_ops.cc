/*
 * Fills, traces and applies the two requests that sync one fid. Fill writes the request and Apply
 * takes the outcome of the call; an error is only traced here. What SyncAndConfirmOp asks for in
 * Fill has to match what Apply stores, through options->respAttr or chunkAttr.
 */
#include "file/writeback/sync_ops.h"

#include "file/inode/inode_tab.h"

namespace vekt::fs {

void SyncFileOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_node());
  request.set_invalcache(false);
  request.set_needrespattrs(false);
}

void SyncFileOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "SyncFileProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

// Fill asks for no attributes, so the reply is left unread.
void SyncFileOp::Apply(int err, const Reply& /*reply*/) const {
  if (err == 0) return;
  VEKT_TRACE(Client, Err, "SyncFileProc, failed for file, error %s(%lld)", STRERROR(err), err);
}

void SyncAndConfirmOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_fid());
  if (options == nullptr) {
    if (chunkAttr != nullptr) request.set_needrespattrs(true);
    return;
  }
  if (options->respAttr != nullptr || chunkAttr != nullptr) request.set_needrespattrs(true);
  if (options->verifyParent) options->verifyParent->CopyTo(request.mutable_verifyparent());
  if (options->verifyBlocks != 0) request.set_verifynumlogicalblocks(options->verifyBlocks);
  if (options->sattr != nullptr) *request.mutable_sattr() = *options->sattr;
  if (options->rangeSync) {
    request.set_minoff(options->minOff);
    request.set_maxoff(options->maxOff);
  }
  request.set_confirmcreate(options->confirmCreate);
}

void SyncAndConfirmOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "SyncFileAndConfirmProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

// On an error neither attribute target is written. If both are set, respAttr alone receives the
// attributes, and only on that path do they also go to the inode table's cache.
void SyncAndConfirmOp::Apply(int err, const Reply& reply, InodeTab& inodes) const {
  if (err != 0 && options == nullptr) {
    VEKT_TRACE(Client, Err, "SyncFileAndConfirmProc, failed for fid %llu.%llu.%llu, error %d(%s)",
               VEKT_FID(fid), err, STRERROR(err));
  } else if (err != 0) {
    VEKT_TRACE(Client, Err, "SyncFileAndConfirmProc, failed for file, error %s(%lld)",
               STRERROR(err), err);
  } else if (options != nullptr && options->respAttr != nullptr && reply.has_postopattr()) {
    *options->respAttr = reply.postopattr();
    inodes.CacheThisInode(fid, reply.postopattr());
  } else if (chunkAttr != nullptr && reply.has_postopattr()) {
    *chunkAttr = reply.postopattr();
  }
}

}  // namespace vekt::fs

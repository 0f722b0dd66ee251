/*
 * Builds the setattr and access-time requests and carries their replies into the inode table and
 * the fid map. SetattrOp checks the selected values, then copies only what `mask` selects; on
 * success its Apply marks what the change made stale before it caches the attributes from the
 * reply. The access-time request carries no time of its own.
 */
#include "file/namespace/attribute_ops.h"

#include <cerrno>

#include "file/namespace/cache_upkeep.h"

namespace vekt::fs {
namespace {

constexpr int kNoValue = -1;
// Who may read the file changes with these, so nothing that was read before is kept.
constexpr int kAccessBits = ModeBit | UserBit | GroupBit;

void SelectAttributes(const VekClntFileAttr& from, int mask, SetattrMsg& to) {
  if (mask & TruncateBit) to.set_size64(from.fileSize);
  if (mask & ModeBit) to.set_mode(from.mode);
  if (mask & UserBit) to.set_uid(from.uid);
  if (mask & GroupBit) to.set_gid(from.gid);
  if (mask & MtimeBit) MillisToFileTime(from.mtime, to.mutable_mtime());
  if (mask & AtimeBit) MillisToFileTime(from.atime, to.mutable_atime());
  // A truncation asks for the server's mtime even when MtimeBit supplies one. Otherwise an
  // explicit mtime wins: with both MtimeBit and ServerMtimeBit set, the flag stays unset.
  if ((mask & TruncateBit) || (mask & (MtimeBit | ServerMtimeBit)) == ServerMtimeBit) {
    to.set_setservermtime(true);
  }
  if (mask & (TruncateBit | ServerCtimeBit)) to.set_setserverctime(true);
  if (mask & WireSecureBit) to.set_wiresecurityenabled(from.wireSecurityEnabled);
  if (mask & DiskFlushBit) to.set_diskflushenabled(from.diskFlushEnabled);
  if (mask & CompressBit) to.set_cancompress(from.canCompress);
  if (mask & ChunkSizeBit) to.set_chunksize(from.chunkSize);
  if (mask & CompressorTypeBit) to.set_compressortype(from.compressorType);
  if (mask & AuditBit) to.set_audit(from.audit);
  if (mask & CompositePolicyIdBit) to.set_compositepolicyid(from.compositePolicyId);
}

}  // namespace

void RawSetattrOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "Setattr(SU)Proc fid %llu.%llu.%llu fattr mask %d", VEKT_FID(fid), mask);
}

int SetattrOp::Fill(Request& request) const {
  if (((mask & ModeBit) && fattr->mode == kNoValue) ||
      ((mask & UserBit) && fattr->uid == kNoValue) ||
      ((mask & GroupBit) && fattr->gid == kNoValue)) {
    return EINVAL;
  }
  // A time the wire cannot hold would be stored as another one.
  if (((mask & MtimeBit) && fattr->mtime > kLastFileTimeMillis) ||
      ((mask & AtimeBit) && fattr->atime > kLastFileTimeMillis)) {
    return EINVAL;
  }
  RawSetattrOp::Fill(request);
  SelectAttributes(*fattr, mask, *request.mutable_sattr());
  request.set_needrespattrs(true);
  if (mask & TruncateBit) request.set_checkpermsforowner(perm);
  // Comes after the line for `perm` so that it wins: a truncation with both `perm` and
  // `skipOwnerCheck` true sends false.
  if (skipOwnerCheck) request.set_checkpermsforowner(false);
  return 0;
}

int SetattrOp::Apply(int err, const Reply& reply, FileCaches& caches) const {
  VEKT_TRACE(Client, Debug, "<SetAttr: mask %d err %d ", mask, err);
  if (err != 0) return err;

  if (mask & (TruncateBit | kAccessBits)) {
    // Done before the reply is examined, so a reply without attributes still moves the version. A
    // change of mode, uid or gid alone passes size 0, whatever `fileSize` holds.
    caches.GetInodeTable().IncrementVersion(fid, (mask & TruncateBit) ? fattr->fileSize : 0);
  }
  if (mask & TruncateBit) {
    caches.GetInodeTable().NoteTruncated(fid, fattr->fileSize);
    caches.fidmap().ClearAllEntriesForFid(fid);
  }
  if (!reply.has_attr()) {
    // The server has made the change, so the cached attributes are out of date. Their absence is
    // an error only for a caller that asked for them.
    caches.GetInodeTable().Invalidate(fid, /*force=*/false);
    return retAttr != nullptr ? EINVAL : 0;
  }
  caches.GetInodeTable().CacheThisInode(fid, reply.attr());
  ReportAttributes(fid, reply.attr(), retAttr);
  return 0;
}

void UpdateAtimeOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_node());
  request.mutable_sattr()->set_setserveratime(true);
  request.set_needrespattrs(true);
  request.set_checkpermsforowner(true);
}

void UpdateAtimeOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "UpdateAtimeProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

void UpdateAtimeOp::Apply(int err, const Reply& reply, FileCaches& caches) const {
  VEKT_TRACE(Client, Debug, "<UpdateAtime: err %d ", err);
  // The presence of attributes decides, not `err`, which is only traced here.
  if (!reply.has_attr()) return;
  caches.GetInodeTable().UpdateFattrATime(fid, reply.attr());
  caches.GetInodeTable().UpdateFattrATimeUpdateNeeded(fid, reply.attr());
}

}  // namespace vekt::fs

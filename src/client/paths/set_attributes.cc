#include "client/paths/set_attributes.h"

#include <cerrno>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "trace/trace.h"

namespace vekt::fs {

int setattr(VekClient* client, const char* name, const AttrChange& change) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs setattr -- %s", name);
  const VekClntFileAttr fattr = {.mask = change.mask,
                                 .mode = change.mode,
                                 .uid = change.uid,
                                 .gid = change.gid,
                                 .chunkSize = change.chunkSize,
                                 .fileSize = (change.mask & TruncateBit) != 0 ? change.fileSize : 0,
                                 .mtime = change.mtime,
                                 .atime = change.atime,
                                 .canCompress = change.canCompress};
  VEKT_TRACE(LibHdfsApiSupport, Debug, "setattr: File %s, uid %d gid %d mask %d mode %o", name,
             change.uid, change.gid, change.mask, change.mode);
  PathCursor at(client, name);
  Fid fid;
  bool lookupFailed = false;
  const int err =
      at.LookupThen([&] { return at.Lookup(&fid, {.resolveLast = change.mode != -1}); },
                    [&] { return at->SetAttr(fid, fattr, /*perm=*/true, nullptr, /*flush=*/true); },
                    &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "setattr: File %s, LookupFid rpc error = %lld", name, err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "setattr failed for file %s, %s(%lld)", name, STRERROR(err),
               err);
  } else if (change.uid != -1 || change.gid != -1 || change.mode != -1) {
    // What was looked up under the old permissions must be asked for again.
    at->RemovePathFromDirentCache(std::nullopt, at.path());
    at.Purge();
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs setattr -- %s", name);
  return err;
}

int truncate(VekClient* client, const char* name, uint64_t newsize) {
  PathCursor at(client, name);
  Fid fid;
  VekClntFileAttr fattr;
  if (const int err = at.Lookup(&fid, {.fattr = &fattr})) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "truncate: File %s, LookupFid rpc error = %lld", name, err);
    return err;
  }
  return TruncateFound(at.client(), fid, fattr, newsize);
}

int TruncateFound(VekClient* client, const Fid& fid, const VekClntFileAttr& fattr,
                  uint64_t newsize) {
  if (!fattr.isRegular()) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Truncate failed on %llu.%llu.%llu, not a regular file",
               VEKT_FID(fid));
    return fattr.isDirectory() ? EISDIR : ENXIO;
  }
  if (newsize > fattr.fileSize) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Truncate to size %lu for %llu.%llu.%llu failed, new size greater than current size "
               "%lu",
               newsize, VEKT_FID(fid), fattr.fileSize);
    return EPERM;
  }
  // Read-ahead that a read of the file set off may hold it past its last close: that hold is not
  // an open.
  if (const uint32_t holds = client->GetInodeTable().HoldsBesideReadAhead(fid)) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Truncate failed on open file %llu.%llu.%llu, resource busy, refcount %d",
               VEKT_FID(fid), holds);
    return EBUSY;
  }
  const int err = client->SetAttr(fid, {.mask = TruncateBit, .fileSize = newsize}, /*perm=*/true,
                                  nullptr, /*flush=*/true);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Truncate to size %lu failed for %llu.%llu.%llu with error %d", newsize,
               VEKT_FID(fid), err);
  }
  return err;
}

}  // namespace vekt::fs

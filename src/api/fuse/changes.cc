// Changing attributes by fid, and steering what this process caches of a file.
#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Owner, group and mode: a change of any of them makes the cached pages stale.
constexpr int kIdentityBits = SAUserBit | SAGroupBit | SAModeBit;

}  // namespace

// fuseConvertToVekClntAttrs copies just the fields that mask selects, and mask travels in the
// record beside them. replication arrives as its own argument and is stored whatever the mask
// says.
VekClntFileAttr vekt::fs::SetattrRecordOf(const Fid& fid, const FuseFileAttr* attr, int mask,
                                          short replication) {
  VekClntFileAttr fattr;
  fuseConvertToVekClntAttrs(attr, mask, &fattr);
  fattr.fid = fid;
  fattr.replication = replication;
  fattr.keytype = 0;
  fattr.mask = mask;
  return fattr;
}

int setattr_ll(hdfsFS fs, FuseFid* fuseFid, int mask, FuseFileAttr* inAttr, short replication,
               FuseFileAttr* outAttr, bool perm) {
  // Refused even for an empty mask, because the trace below reads the mode from it.
  if (inAttr == nullptr) return VEKT_REFUSE(kFuseLl, "setattr_ll: NULL attributes");
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid fid = FidOf(fuseFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support setattr -- %llu.%llu.%llu",
               VEKT_FID(fid));
    const VekClntFileAttr fattr = SetattrRecordOf(fid, inAttr, mask, replication);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "setattr: File %llu.%llu.%llu, mode %o", VEKT_FID(fid),
               inAttr->stbuf.st_mode);
    VekClntFileAttr retFattr;
    if (const int rc = client->SetAttr(fid, fattr, perm, &retFattr, /*flush=*/true); rc != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "setattr failed: %s(%lld) for file %llu.%llu.%llu",
                 STRERROR(rc), rc, VEKT_FID(fid));
      return Fail(rc);
    }
    // The change has already been made at this point. An error here means that the returned record
    // could not be turned into a stat, not that the attributes kept their old values.
    if (outAttr != nullptr) {
      if (const int err = ToFuseAttr(retFattr, fid, outAttr); err != 0) return Fail(err);
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support setattr -- %llu.%llu.%llu",
               VEKT_FID(fid));
    return 0;
  });
}

// Brings what this process holds of the file into line with a change described by to_set; it sends
// no attributes itself. A truncation is applied locally, a change of owner, group or mode flushes
// and drops the read pages, and anything else just flushes. One call can do both of the first two.
int setattr_ll_secondary(hdfsFS fs, FuseFid* cFid, int to_set, struct stat* attr) {
  if (fs == nullptr || cFid == nullptr) return Fail(EINVAL);
  // Only a truncation reads attr, for the new size, so other changes may pass null.
  if ((to_set & SATruncateBit) != 0 && attr == nullptr) {
    return VEKT_REFUSE(kFuseLl, "setattr_ll_secondary: truncation without attributes");
  }
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid fid = FidOf(cFid);
    // A failed flush leaves this process's data where the servers do not have it: report it.
    int err = 0;
    if ((to_set & SATruncateBit) != 0) {
      err = client->LocalTruncate(fid, static_cast<uint64_t>(attr->st_size));
    } else if ((to_set & kIdentityBits) == 0) {
      err = client->FlushBuffers(fid);
    }
    if ((to_set & kIdentityBits) != 0) {
      // Runs even if the truncation failed, so stale pages are not kept because of it. The first
      // error wins: EIO from LocalTruncate followed by ENOSPC here is reported as EIO.
      const int flushed = client->FlushAndInvalidateReadPages(fid, 0);
      if (err == 0) err = flushed;
    }
    return ZeroOrFail(err);
  });
}

// The error number itself is the return value, as the two EINVAL refusals show, and the work runs
// through kFuseLlErrno where the neighbouring functions use kFuseLl.
int invalidate_inode(hdfsFS fs, FuseFid* f, bool forced) {
  // Declared first, so its destructor runs last on each way out, the early refusals included.
  const KeepErrno keep;
  if (fs == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "fs is NULL");
    return EINVAL;
  }
  if (f == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "fid is NULL");
    return EINVAL;
  }
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    client->GetInodeTable().Invalidate(FidOf(f), forced);
    return 0;
  });
}

// Answers 1 or 0. An fs that yields no client also gives 0, so 0 means either that or a file with
// nothing pending.
int inode_has_pending_bufs(hdfsFS fs, FuseFid* fid) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return 0;
  return kFuseLl.Run(
      [&]() -> int { return client->GetInodeTable().HasPendingBuffers(FidOf(fid)) ? 1 : 0; });
}

int fuseIncrVersion(hdfsFS fs, FuseFid* fid, uint64_t offset) {
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    client->GetInodeTable().IncrementVersion(FidOf(fid), offset);
    return 0;
  });
}

/*
 * Moves names by sending one rename on the source directory's queue, then brings the caches into
 * line with what happened. Hiding a file is a rename too, into a phantom directory under the
 * volume's root, or within the file's own directory when that one cannot be had. Lookups and
 * directory creation are left to AsyncPaths and may end on another queue, so a rename returns to
 * its own queue before it touches the caches.
 */
#include "file/async/async_renames.h"

#include <cerrno>

#include "cluster/call/fsrv_comms.h"
#include "file/async/async_paths.h"
#include "file/namespace/hidden_files.h"
#include "file/namespace/name_ops.h"

namespace vekt::fs {
namespace {

// Both names are the source directory's business here.
struct SourceRenameOp : RenameOp {
  Fid Target() const { return srcParent; }
};

}  // namespace

Async AsyncRenames::RenameAsync(Fid srcParent, Fid dstParent, std::string src, std::string dst,
                                const CredentialsMsg* creds) {
  // The steps are taken one by one, and not through RunOnFileQueue, because a lookup may have to
  // come between the reply and Finish.
  TypedCall call(SourceRenameOp{{srcParent, dstParent, src, dst, CallUser::Given(creds)}});
  CallResult result;
  if (const int err = co_await FsrvComms::Prepare(core_, call)) co_return err;
  co_await OnQueue(call.Target());
  result.err = co_await FsrvComms::SendRequestToFsrv(core_, call, &result);
  Fid moved;
  // Say the first try moved `a` to `b` but its answer was lost: the second finds no `a` and
  // reports ENOENT. Looking up `b` sets `dstFound` for Finish to weigh. The lookup skips the
  // cache, which may predate the move, and does not resolve `b`, so that a link counts as found
  // even if it leads nowhere.
  if (result.maybeRepeated && result.err == ENOENT) {
    // The source may be gone because a try that got no answer moved it.
    call.op.dstFound =
        co_await paths_.LookupFidAsync(
            dst, &moved,
            {.startFid = dstParent, .resolveLast = false, .userCreds = creds, .skipCache = true}) ==
        0;
    co_await OnQueue(call.Target());
  }
  const int err = call.Finish(result, caches_);
  if (err != 0 || !core_.isFuseClient()) co_return err;

  // Here `found` is an error code, with 0 for success, unlike the boolean `dstFound`. A failed
  // lookup is passed to NoteMoved and does not fail the rename, which has already happened.
  const int found = co_await paths_.LookupFidAsync(
      dst, &moved, {.startFid = dstParent, .resolveLast = false, .userCreds = creds});
  co_await OnQueue(srcParent);
  call.op.NoteMoved(found, moved, caches_);
  co_return 0;
}

Async AsyncRenames::GetPhantomFilesDirFidAsync(Fid fid, Fid* phantomFilesDirFid,
                                               const CredentialsMsg* creds) {
  if (creds == nullptr) {
    VEKT_TRACE(Client, Err, "GetPhantomFilesDirFid: failed, creds is NULL");
    co_return EINVAL;
  }
  if (!usePhantomFilesDir) co_return EOPNOTSUPP;
  const Fid volRootFid = VolumeRootFid(fid.cid);
  const LookupOptions inRoot = {.startFid = volRootFid, .resolveLast = false, .userCreds = creds};
  // Any failed lookup leads on to the creation, not just ENOENT; the result is then that of
  // MkdirAsync.
  if (co_await paths_.LookupFidAsync(std::string(kPhantomFilesDirName), phantomFilesDirFid,
                                     inRoot) == 0) {
    co_return 0;
  }
  co_return co_await paths_.MkdirAsync(volRootFid, std::string(kPhantomFilesDirName),
                                       kPhantomFilesDirOptions, phantomFilesDirFid, nullptr, creds);
}

Async AsyncRenames::MakeHiddenAsync(Fid parentFid, Fid childFid, std::string name,
                                    Fid* destFilesDirFid, const CredentialsMsg* creds) {
  if (creds == nullptr) {
    VEKT_TRACE(Client, Err, "MakeHidden: failed, creds is NULL");
    co_return EINVAL;
  }
  if (name.empty()) co_return EINVAL;
  Fid directory;
  // Every failure falls back to the parent, including EOPNOTSUPP when phantom directories are
  // switched off. The output is set before the rename, so it names the intended directory even if
  // the rename fails.
  if (co_await GetPhantomFilesDirFidAsync(childFid, &directory, creds) != 0) directory = parentFid;
  *destFilesDirFid = directory;

  const std::string hidden = HiddenName(name, childFid);
  const int err = co_await FsrvComms::RunOnFileQueue(
      core_, SourceRenameOp{{parentFid, directory, name, hidden, CallUser::Given(creds)}}, caches_);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "MakeHidden: Rename failed for %s in fid %llu.%llu.%llu, err %d", name,
               VEKT_FID(parentFid), err);
    co_return err;
  }
  // The file's fid is known, so its inode follows it without a lookup, on any client.
  caches_.GetInodeTable().NoteRenamed(childFid, directory, hidden);
  co_return 0;
}

}  // namespace vekt::fs

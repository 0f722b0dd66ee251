// Removing names by fid, and what a removal made elsewhere leaves to do here.
#include <string_view>

#include "api/fuse/removal_rules.h"
#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// The shape of unlink_ll, rmdir_ll and make_hidden.
int OnName(hdfsFS fs, FuseFid* pFid, const char* name,
           int (*operation)(VekClient&, const Fid&, std::string_view)) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs object is NULL");
  if (name == nullptr) return VEKT_REFUSE(kFuseLl, "name is NULL");
  if (pFid == nullptr) return VEKT_REFUSE(kFuseLl, "pFid is NULL");
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    return ZeroOrFail(operation(*client, FidOf(pFid), name));
  });
}

}  // namespace

// Past the argument checks, a failed removal returns the error number and also leaves it in errno.
// Without cFid the name is only unlinked: recursive and needToCheckKvstoreTable have no effect
// then, and no open child is looked for.
int remove_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* cFid, bool recursive,
              bool needToCheckKvstoreTable) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs object is NULL");
  if (pFid == nullptr) return VEKT_REFUSE(kFuseLl, "parent fid is NULL");
  if (name == nullptr || *name == '\0') return VEKT_REFUSE(kFuseLl, "name is NULL");
  errno = 0;
  const int result = kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid parent = FidOf(pFid);
    InodeTab& inodes = client->GetInodeTable();
    int err = 0;
    if (cFid == nullptr) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: File %s in parent %llu.%llu.%llu", name,
                 VEKT_FID(parent));
      err = client->Unlink(parent, name);
    } else {
      const Fid child = FidOf(cFid);
      VekClntFileAttr fattr;
      if (err = lookupattr(*client, child, &fattr); err != 0) return AlsoInErrno(err);
      // Negative, to tell it from an EPERM of the removal itself, which comes back positive. The
      // test stands before the child is marked, so a refusal leaves no mark behind.
      if (needToCheckKvstoreTable && IsKvTable(fattr)) return -EPERM;
      // Marked before the type is known: an open directory refuses renames once it is removed.
      OpenChild open(inodes, child, parent);
      if (fattr.fileType == FTDirectory) {
        VEKT_TRACE(LibHdfsApiSupport, Debug,
                   "remove: Dir %s, in parent %llu.%llu.%llu doing %s rmdir", name,
                   VEKT_FID(parent), recursive ? "recursive" : "non-recursive");
        err = recursive ? client->Rmdirs(parent, name) : client->Rmdir(parent, name);
        // The mark was made before the outcome was known, so it has to be told of success and
        // failure alike.
        if (open.open()) (void)(err == 0 ? open.RemovedDirectory() : open.Refused());
      } else {
        VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: File %s in parent %llu.%llu.%llu", name,
                   VEKT_FID(parent));
        // A file still open here is hidden instead of unlinked, so that its handles keep a file
        // behind them. Otherwise the name is unlinked at once.
        if (open.open()) {
          Fid hiddenIn;
          err = client->MakeHidden(parent, child, name, &hiddenIn);
          (void)(err == 0 ? open.Hidden() : open.Refused());
        } else {
          err = client->Unlink(parent, name);
          // Done even if the unlink failed, like the parent's below, so that later calls do not
          // rely on what the table kept from before the attempt.
          inodes.Invalidate(child);
        }
      }
    }
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "remove: File %s, rpc error, %s(%lld) in parent %llu.%llu.%llu", name,
                 STRERROR(err), err, VEKT_FID(parent));
    }
    inodes.Invalidate(parent);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit FUSE support remove -- %s in parent %llu.%llu.%llu", name,
               VEKT_FID(parent));
    return AlsoInErrno(err);
  });
  // The table refusal is the one failure reported as -1.
  if (result == -EPERM) return Fail(EPERM);
  return result;
}

// Works by name alone: unlike remove_ll, this does not ask whether the file is open here, and it
// invalidates nothing in the inode table itself.
int unlink_ll(hdfsFS fs, FuseFid* pFid, const char* name) {
  return OnName(fs, pFid, name, [](VekClient& client, const Fid& parent, std::string_view entry) {
    return client.Unlink(parent, entry);
  });
}

int rmdir_ll(hdfsFS fs, FuseFid* pFid, const char* name) {
  return OnName(fs, pFid, name, [](VekClient& client, const Fid& parent, std::string_view entry) {
    return client.Rmdir(parent, entry);
  });
}

int make_hidden(hdfsFS fs, FuseFid* pFid, const char* name) {
  return OnName(fs, pFid, name, [](VekClient& client, const Fid& parent, std::string_view entry) {
    return client.MakeHidden(parent, entry);
  });
}

int mark_delete(hdfsFS fs, FuseFid* cFid, FuseFid* pFid, bool* canDelete) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs object is NULL");
  if (cFid == nullptr) return VEKT_REFUSE(kFuseLl, "cFid is NULL");
  if (pFid == nullptr) return VEKT_REFUSE(kFuseLl, "pFid is NULL");
  if (canDelete == nullptr) return VEKT_REFUSE(kFuseLl, "canDelete is NULL");
  // *canDelete becomes true when MarkDelete returns no hold. It is written only once fs has given
  // a client, so it means nothing after a failure.
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    // The mark stays; the hold that it took goes at once, or the last close would never come.
    const InodeRef held = client->GetInodeTable().MarkDelete(FidOf(cFid), FidOf(pFid));
    *canDelete = !held;
    return 0;
  });
}

// Follows up a removal made elsewhere: no request to unlink goes out from here, and the work is
// done on this process's inode table.
int unlink_ll_secondary(hdfsFS fs, FuseFid* pFid, FuseFid* cFid) {
  if (fs == nullptr || pFid == nullptr || cFid == nullptr) return Fail(EINVAL);
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    InodeTab& inodes = client->GetInodeTable();
    const Fid parent = FidOf(pFid);
    if (InodeRef held = inodes.MarkDelete(FidOf(cFid), parent)) {
      // The marking's hold goes back at once. Were it the last after all, it goes as any does.
      if (InodeTab::ReleaseUnlessLast(*held)) (void)held.release();
    }
    // Done also when the child was not held here, since the parent has lost an entry either way.
    inodes.Invalidate(parent);
    return 0;
  });
}

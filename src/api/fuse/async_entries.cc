// Removing and listing the entries of a directory by fid, without blocking.
#include <string>

#include "api/fuse/async_frame.h"
#include "api/fuse/removal_rules.h"
#include "client/vek_client.h"
#include "file/async/async_inodes.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// The refused table, which the callback hears as -1 with EPERM in errno.
constexpr int kRefusedTable = -EPERM;

// Removes a name in one of two ways. Without a child fid it is unlinked by name alone, and neither
// recursive nor the table check is consulted. With one, the child's attributes choose between
// removing a directory, hiding an open file and unlinking a file that is not open.
Async RemoveLL(VekClient* client, Fid parent, std::string name, bool haveChild, Fid child,
               bool recursive, bool needToCheckKvstoreTable, const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  InodeTab& inodes = client->GetInodeTable();
  int err = 0;
  if (!haveChild) {
    VEKT_ASYNC_TRACE(Debug, "remove: File %s in parent %llu.%llu.%llu", name.c_str(),
                     VEKT_FID(parent));
    err = co_await client->UnlinkAsync(parent, name, creds);
  } else {
    VekClntFileAttr fattr;
    err = co_await LookupAttrAsync(*client, child, &fattr, creds);
    co_await OnQueue(parent);
    // Leaves before the child is marked or anything is removed, so there is no marking to settle
    // and the parent's cached inode is kept. The refused table below leaves at the same stage.
    if (err != 0) co_return err;
    if (needToCheckKvstoreTable && IsKvTable(fattr)) co_return kRefusedTable;
    // Marked before the type is known: an open directory refuses renames once it is removed.
    OpenChild open(inodes, child, parent);
    // Declared outside the branches so that whichever one settles the marking can hand its hold
    // over, and the release is awaited in a single place after them.
    InodeRef held;
    if (fattr.fileType == FTDirectory) {
      VEKT_ASYNC_TRACE(Debug, "remove: Dir %s, doing %s rmdir in parent %llu.%llu.%llu",
                       name.c_str(), recursive ? "recursive" : "non-recursive", VEKT_FID(parent));
      if (recursive) {
        err = co_await client->RmdirsAsync(parent, name, creds);
      } else {
        err = co_await client->RmdirAsync(parent, name, creds);
      }
      co_await OnQueue(parent);
      // The marking has to be settled by the outcome: RemovedDirectory when the removal worked,
      // Refused when it did not. Either call returns a hold for release below. A directory that
      // was not open has nothing to settle.
      if (open.open()) held = err == 0 ? open.RemovedDirectory() : open.Refused();
    } else {
      VEKT_ASYNC_TRACE(Debug, "remove: File %s in parent %llu.%llu.%llu", name.c_str(),
                       VEKT_FID(parent));
      // An open file is hidden instead of unlinked, so those who have it open can go on using it.
      // As with directories, the result decides whether the marking is confirmed or withdrawn.
      if (open.open()) {
        Fid hiddenIn;
        err = co_await client->MakeHiddenAsync(parent, child, name, &hiddenIn, creds);
        co_await OnQueue(parent);
        held = err == 0 ? open.Hidden() : open.Refused();
      } else {
        err = co_await client->UnlinkAsync(parent, name, creds);
        co_await OnQueue(parent);
        // Runs whether or not the unlink succeeded, so the child's attributes are not served from
        // the table after an attempt whose effect may be uncertain.
        inodes.Invalidate(child);
      }
    }
    // The marking's hold may be the file's last, whose release unlinks it: never here.
    if (held) (void)co_await ReleaseAsync(std::move(held));
  }
  // All paths that got this far meet here, some after awaiting a release or an unlink, so the
  // parent's queue is taken again before the table is touched.
  co_await OnQueue(parent);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "remove: File %s, rpc error, %s(%lld) in parent %llu.%llu.%llu",
                     name.c_str(), STRERROR(err), err, VEKT_FID(parent));
  }
  // Done on failure as well: err is only traced above and does not skip this step.
  inodes.Invalidate(parent);
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support remove -- %s in parent %llu.%llu.%llu",
                   name.c_str(), VEKT_FID(parent));
  co_return err;
}

// Fetches one batch of entries and packs it into the caller's buffer and response. buf, resp,
// numEntries and perr are written after the client's reply, so they must stay valid until the
// callback.
Async ReaddirLL(VekClient* client, Fid dir, ReaddirOptions options, int* numEntries, int* perr,
                uint64_t offset, char* buf, readdir_resp_t* resp, const CredentialsMsg* creds) {
  co_await OnQueue(dir);
  DirRecords records;
  bool eod = false;
  int err = co_await client->ReaddirAsync(dir, {}, &records, options, &eod, creds);
  co_await OnQueue(dir);
  uint32_t written = 0;
  // Starts at the requested offset, which is therefore what the trace shows after a failed
  // listing. PackDirEntries receives its address and can move it on.
  uint64_t cookie = offset;
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "readdir failed with error = %s(%lld) for dir %llu.%llu.%llu",
                     STRERROR(err), err, VEKT_FID(dir));
  } else {
    // The entry limit passed here is the same one the client was asked for, already bounded by
    // BatchRoom in readdir_async_ll.
    written = PackDirEntries(records, options.numEntries, eod, options.needsChildAttrs, buf, resp,
                             &cookie);
  }
  VEKT_ASYNC_TRACE(Debug,
                   " -- Exit libhdfs async readdir -- %llu.%llu.%llu err %d numentries %d  offset "
                   "%lu eod %s",
                   VEKT_FID(dir), err, written, cookie, resp->eod ? "TRUE" : "FALSE");
  // Both results are optional. A failed listing stores 0 entries together with the error, so the
  // count is never left over from an earlier call; the same error also goes to the callback.
  if (numEntries != nullptr) *numEntries = static_cast<int>(written);
  if (perr != nullptr) *perr = err;
  co_return err;
}

}  // namespace

void remove_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* cFid, bool recursive,
                     bool needToCheckKvstoreTable, void* creds, CallbackFunc* cb, void* cbArg,
                     void* /*rmwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  const char* refusal = client == nullptr                  ? "fs object is NULL"
                        : pFid == nullptr                  ? "parent fid is NULL"
                        : name == nullptr || *name == '\0' ? "name is NULL"
                                                           : nullptr;
  // Answers the callback directly with -1 instead of using Refused, and a null cb simply ends the
  // call.
  if (refusal != nullptr) {
    VEKT_ASYNC_TRACE(Err, "%s", refusal);
    if (cb != nullptr) cb(cbArg, -1);
    return;
  }
  const Fid parent = FidOf(pFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support remove -- parent fid %llu.%llu.%llu",
                   VEKT_FID(parent));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // Whether cFid was given travels as a separate flag, since the child is passed by value and
    // could not show that it was missing. The reply kind differs from Guarded's because RemoveLL
    // can return the negative kRefusedTable.
    Launch(RemoveLL(client, parent, name, cFid != nullptr, FidOf(cFid), recursive,
                    needToCheckKvstoreTable, CredsOf(creds)),
           Reply::kNegativeIsMinusOne, cb, cbArg, WAPool::kRemoveLL);
  });
}

void readdir_async_ll(hdfsFS fs, FuseFid* dFid, bool showVols, bool /*needSlashVekt*/,
                      bool showHidden, int* numEntriesP, int* perr, uint64_t offset,
                      bool needsChildAttrs, char* buf, uint32_t bufsize, readdir_resp_t* resp,
                      void* creds, CallbackFunc* cb, void* cbArg, void* /*rdirwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // The null tests on resp come before its fields are read. The child arrays are required only
  // when needsChildAttrs is set; a plain listing may leave them null.
  const char* refusal = client == nullptr ? "fs object is NULL"
                        : dFid == nullptr ? "fid is NULL"
                        : buf == nullptr || resp == nullptr
                            ? "readdir_async_ll: NULL buffer or response"
                        : needsChildAttrs && (resp->cFid == nullptr || resp->hasAce == nullptr)
                            ? "readdir_async_ll: NULL child arrays"
                            : nullptr;
  // Stored before Refused is called, because the callback may run inside it and look at *perr.
  if (refusal != nullptr && perr != nullptr) *perr = EINVAL;
  if (Refused(kAsyncTrace, refusal, Reply::kErrorNumber, cb, cbArg)) return;
  const Fid dir = FidOf(dFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async readdir:%s -- %llu.%llu.%llu",
                   needsChildAttrs ? "TRUE" : "FALSE", VEKT_FID(dir));
  // The limit is the response's, and never more than the daemon's array can hold.
  const ReaddirOptions options = {.showVols = showVols,
                                  .showHidden = showHidden,
                                  .dontCacheFids = true,
                                  .needsChildAttrs = needsChildAttrs,
                                  .numEntries = BatchRoom(resp->numEntries),
                                  .page = ReaddirPage{.cookie = offset, .bufsize = bufsize}};
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // options is passed by value, so the coroutine has its own copy. offset is passed again beside
    // the cookie in options.page, because ReaddirLL uses it as the starting point for packing.
    Launch(ReaddirLL(client, dir, options, numEntriesP, perr, offset, buf, resp, CredsOf(creds)),
           Reply::kErrorNumber, cb, cbArg, WAPool::kReaddirLL);
  });
}

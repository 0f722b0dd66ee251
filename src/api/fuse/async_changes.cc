// Changing attributes and making names, without blocking.
#include <string>

#include "api/fuse/async_frame.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/site_settings.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_paths.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Owner, group and mode: a change of any of them makes the cached pages stale.
constexpr int kIdentityBits = SAUserBit | SAGroupBit | SAModeBit;

// Runs `body`, which may block, on the task executor as the user of `creds` (or the operation's).
template <typename Body>
Async AsCredsOnExecutor(VekClient* client, const CredentialsMsg* creds, Body body) {
  // The lambda may capture by reference because this coroutine stays suspended until the executor
  // has finished, which keeps client, creds and body alive in its frame.
  co_return co_await OnExecutor([&] {
    const ScopedUser restore;  // The executor's threads serve every user in turn.
    // Set after the guard is built and before body runs. The returned value is computed before the
    // guard is destroyed, so the whole of body runs under this identity.
    client->SetThreadLocalUserInfo(creds);
    return body();
  });
}

// The attributes to set arrive by value, so they live in the coroutine's frame. outAttr and creds
// are plain pointers: outAttr is written after the client has replied, long after the entry point
// may have returned, so both must stay valid until the operation ends.
Async SetAttrLL(VekClient* client, Fid fid, VekClntFileAttr fattr, bool perm, FuseFileAttr* outAttr,
                const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  VekClntFileAttr retFattr;
  int err = co_await client->SetAttrAsync(fid, &fattr, perm, &retFattr, /*flush=*/true, creds);
  // The queue is asked for again after the awaited call, before the reply is used. The other
  // coroutines here follow the same pattern around their client calls.
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "setattr failed: %s(%lld) for file %llu.%llu.%llu", STRERROR(err), err,
                     VEKT_FID(fid));
    co_return err;
  }
  // Assigns the outer err rather than declaring a new one. An error from here concerns only the
  // conversion: the client has already accepted the change by this point.
  if (err = ToFuseAttr(retFattr, fid, outAttr); err != 0) {
    VEKT_ASYNC_TRACE(Err, "Failed to convert VekClntFileAttr to FuseFileAttr");
    co_return err;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async setattr -- %llu.%llu.%llu", VEKT_FID(fid));
  co_return 0;
}

// Does the client-side work that goes with an attribute change, and runs exactly one of three
// branches. Truncation is tested first, so a toSet of SATruncateBit | SAModeBit takes the truncate
// branch and not the invalidating one. size matters only when SATruncateBit is set.
Async SetAttrSecondaryLL(VekClient* client, Fid fid, int toSet, uint64_t size,
                         const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  int err = 0;
  if ((toSet & SATruncateBit) != 0) {
    // It waits for the file's flush, whose writes need this queue: never here.
    err =
        co_await AsCredsOnExecutor(client, creds, [&] { return client->LocalTruncate(fid, size); });
  } else if ((toSet & kIdentityBits) != 0) {
    // Flushing comes together with dropping the read pages, since pages cached under the old
    // owner, group or mode may no longer be served.
    err = co_await client->FlushAndInvalidateReadPagesAsync(fid, 0, creds);
  } else {
    // Reached when neither truncation nor an identity bit is asked for, including a toSet of 0:
    // the buffers are flushed and the read pages are left alone.
    err = co_await client->FlushBuffersAsync(fid, creds);
  }
  co_await OnQueue(fid);
  co_return err;
}

// name is a std::string by value because the caller's characters need not outlive the entry point,
// while this frame does. childFid and attr are written without a null test, so mkdir_async_ll has
// to refuse nulls first.
Async MkdirLL(VekClient* client, Fid parent, std::string name, MkdirOptions options,
              FuseFid* childFid, FuseFileAttr* attr, const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  Fid child;
  VekClntFileAttr fattr;
  int err = co_await client->MkdirAsync(parent, name, options, &child, &fattr, creds);
  co_await OnQueue(parent);
  // Brings both signs of error to one positive form before it is tested and returned: -17 becomes
  // 17, and 17 stays 17.
  if (err < 0) err = -err;
  if (err == 0) {
    // The child's fid is stored before the attributes are converted, so it is filled in even when
    // ToFuseAttr then fails and the operation reports an error.
    SetFuseFid(childFid, child);
    err = ToFuseAttr(fattr, child, attr);
  }
  // One test covers both a failed mkdir and a failed conversion, since err was reassigned above.
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "mkdir for %s in parent %llu.%llu.%llu failed with error %d",
                     name.c_str(), VEKT_FID(parent), err);
    co_return err;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support mkdirs -- %s in parent %llu.%llu.%llu",
                   name.c_str(), VEKT_FID(parent));
  co_return 0;
}

// Both strings are copies owned by the frame. childFid and attr are each optional here, and a null
// one is simply not filled in.
Async SymlinkLL(VekClient* client, Fid parent, std::string target, std::string linkname,
                FuseFid* childFid, FuseFileAttr* attr, const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  Fid child;
  VekClntFileAttr fattr;
  // The client takes the link's name before its target, the reverse of this coroutine's own
  // parameter order. Both are strings, so the compiler would not notice a swap.
  int err = co_await client->CreateSymlinkAsync(parent, linkname, target, &child, &fattr, creds);
  co_await OnQueue(parent);
  // A null attr skips the conversion and leaves err at 0, so the link still counts as made.
  if (err == 0 && attr != nullptr) err = ToFuseAttr(fattr, child, attr);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err,
                     "createsymlink failed for file %s, error %s(%lld) in parent %llu.%llu.%llu",
                     linkname.c_str(), STRERROR(err), err, VEKT_FID(parent));
    co_return err;
  }
  // Stored only once the creation and any conversion have succeeded, so an error leaves the
  // caller's fid untouched. MkdirLL stores it earlier.
  if (childFid != nullptr) SetFuseFid(childFid, child);
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async symlink -- %s, in parent %llu.%llu.%llu",
                   linkname.c_str(), VEKT_FID(parent));
  co_return 0;
}

// Runs on the source file's queue, not the directory's; dir is only passed to the client as the
// place for the new name.
Async LinkLL(VekClient* client, Fid source, Fid dir, std::string name, FuseFileAttr* attr,
             const CredentialsMsg* creds) {
  co_await OnQueue(source);
  VekClntFileAttr fattr;
  int err = co_await client->CreateHardLinkAsync(source, dir, name, &fattr, creds);
  co_await OnQueue(source);
  // A hard link is another name for the same file, so the attributes are converted under the
  // source's fid and no child fid is returned.
  if (err == 0 && attr != nullptr) err = ToFuseAttr(fattr, source, attr);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "link failed for file %s, error %s(%lld) in parent %llu.%llu.%llu",
                     name.c_str(), STRERROR(err), err, VEKT_FID(source));
    co_return err;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async linkLL -- %s, in parent %llu.%llu.%llu",
                   name.c_str(), VEKT_FID(source));
  co_return 0;
}

// Creates either a device or an ordinary file. Only the ordinary create can hand back an inode
// hold, which has to be closed before the coroutine ends; the outcome for both kinds is worked out
// by the same CreateOutcome call.
Async CreateLL(VekClient* client, Fid parent, std::string name, int flags, VekClntFileAttr fattr,
               bool device, uint64_t* nameSizeInBytes, FuseFid* childFid, FuseFileAttr* attr,
               const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  VekClntFileAttr reply;
  InodeRef inode;
  int err = 0;
  if (device) {
    err = co_await client->CreateDeviceAsync(parent, name, fattr, {}, &reply, creds);
  } else {
    // options points at the local reply, and nameSizeInBytes at the caller's memory. Both must
    // stay valid while CreateAsync is suspended; reply does, as it lives in this frame.
    const CreateOptions options = {.respFattr = &reply, .nameSizeInBytes = nameSizeInBytes};
    err = co_await client->CreateAsync(parent, name, fattr, &inode, options, creds);
  }
  co_await OnQueue(parent);
  // Called on failure as well as success, and its result replaces err. It has to come before the
  // close, because it is given inode and the close moves the hold away.
  err = CreateOutcome(err, device, reply, inode, flags, parent, name.c_str(), childFid, attr);
  // inode stays empty for a device, as CreateDeviceAsync is not given it, and the close is then
  // skipped.
  if (inode) {
    // The create's hold goes before the callback, whatever the outcome; the close's own failure
    // counts only when the create succeeded.
    const int closed = co_await client->CloseAsync(std::move(inode), /*flush=*/true, creds);
    co_await OnQueue(parent);
    if (err == 0) err = closed;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async create -- %s, in parent %llu.%llu.%llu",
                   name.c_str(), VEKT_FID(parent));
  co_return err;
}

// Checks both parents for a pending delete before asking the client to rename. Either one being
// marked gives ENOENT without a call to RenameAsync; the source is tested first, so its trace is
// the one written when both are marked.
Async RenameLL(VekClient* client, Fid from, Fid to, std::string src, std::string dst,
               const CredentialsMsg* creds) {
  co_await OnQueue(from);
  int err = 0;
  if (client->IsMarkedForDelete(from)) {
    VEKT_ASYNC_TRACE(Debug, "Source parent fid %llu.%llu.%llu is marked for delete",
                     VEKT_FID(from));
    err = ENOENT;
  } else if (client->IsMarkedForDelete(to)) {
    VEKT_ASYNC_TRACE(Debug, "Destination parent fid %llu.%llu.%llu is marked for delete",
                     VEKT_FID(to));
    err = ENOENT;
  } else {
    // The work stays on the source parent's queue throughout; the destination parent's queue is
    // not taken here.
    err = co_await client->RenameAsync(from, to, src, dst, creds);
    co_await OnQueue(from);
    if (err != 0) VEKT_ASYNC_TRACE(Err, "rename: file %s, errno %lld", src.c_str(), err);
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support rename -- ");
  co_return err;
}

// Reads the link's text, with a second way of finding it for objects that are not symbolic links
// but have link text made from their attributes.
Async ReadlinkLL(VekClient* client, Fid fid, const char** target, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  std::string text;
  int err = co_await client->ReadlinkAsync(fid, &text, creds);
  co_await OnQueue(fid);
  // EINVAL is the usual readlink answer for something that is not a symbolic link. The attributes
  // are then fetched and TableLinkText decides: its result replaces EINVAL, so 0 turns the
  // operation into a success with text filled in. Other errors skip this and are returned as they
  // are.
  if (err == EINVAL) {
    VekClntFileAttr fattr;
    err = co_await LookupAttrAsync(*client, fid, &fattr, creds);
    if (err == 0) err = TableLinkText(fid, fattr, &text);
  }
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "readlink failed: rpc error %s(%lld) for file", STRERROR(err), err);
    co_return err;
  }
  // text is destroyed with this coroutine, so the caller has to be given a separate copy that
  // outlives it. *target is set only once that copy exists; a null copy ends in ENOMEM with
  // *target unchanged.
  const char* const copy = LinkTextCopy(text);
  if (copy == nullptr) co_return ENOMEM;
  *target = copy;
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async readlink -- File %llu.%llu.%llu",
                   VEKT_FID(fid));
  co_return 0;
}

}  // namespace

// Checks the arguments, turns them into the client's record and starts SetAttrLL. The result comes
// through cb, and outAttr has to remain valid until then.
void setattr_async_ll(hdfsFS fs, FuseFid* fuseFid, int mask, FuseFileAttr* inAttr,
                      short replication, FuseFileAttr* outAttr, bool perm, void* creds,
                      CallbackFunc* cb, void* cbArg, void* /*sattrwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // The conditions are tried in order and the first match gives the message, so a null client is
  // named even when other arguments are null too. A null refusal means there is nothing to refuse.
  const char* refusal = client == nullptr    ? "fs object is NULL"
                        : inAttr == nullptr  ? "inAttr is NULL"
                        : outAttr == nullptr ? "outAttr is NULL"
                        : fuseFid == nullptr ? "fuseFid is NULL"
                                             : nullptr;
  if (Refused(kAsyncTrace, refusal, Reply::kErrorAndErrno, cb, cbArg)) return;
  const Fid fid = FidOf(fuseFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async setattr -- %llu.%llu.%llu", VEKT_FID(fid));
  // Refusals above are answered as kErrorAndErrno, but failures from here on as kOne. Guarded and
  // Launch are given the same kind, so a failure while preparing is reported in the same form as
  // one from the coroutine.
  Guarded(Reply::kOne, cb, cbArg, [&] {
    // Everything needed from inAttr is copied into the record here, and the coroutine gets the
    // record by value; inAttr itself is not passed on.
    const VekClntFileAttr fattr = SetattrRecordOf(fid, inAttr, mask, replication);
    VEKT_ASYNC_TRACE(Debug, "setattr: File %llu.%llu.%llu, mode %o", VEKT_FID(fid),
                     inAttr->stbuf.st_mode);
    Launch(SetAttrLL(client, fid, fattr, perm, outAttr, CredsOf(creds)), Reply::kOne, cb, cbArg,
           WAPool::kSetAttrLL);
  });
}

void setattr_async_ll_secondary(hdfsFS fs, FuseFid* cFid, int to_set, struct stat* attr,
                                void* creds, CallbackFunc* cb, void* cbArg, void* /*sswa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // attr is required only for truncation, the one case that reads it. With SATruncateBit unset, a
  // null attr is accepted.
  if (client == nullptr || cFid == nullptr || ((to_set & SATruncateBit) != 0 && attr == nullptr)) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // The size is taken out of attr now, so the coroutine does not depend on the caller's struct.
  // With truncation set, an st_size of 4096 gives 4096; without it the size is 0 and goes unused.
  const uint64_t size = (to_set & SATruncateBit) != 0 ? static_cast<uint64_t>(attr->st_size) : 0;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(SetAttrSecondaryLL(client, FidOf(cFid), to_set, size, CredsOf(creds)),
           Reply::kErrorNumber, cb, cbArg, WAPool::kSetAttrSecondaryLL);
  });
}

// Null arguments are answered at once as kErrorNumber with EINVAL, while later failures are
// answered as kOne, so the callback has to cope with both forms.
void mkdir_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, int mask, int mode, bool compress,
                    FuseFid* childFid, FuseFileAttr* attr, void* creds, CallbackFunc* cb,
                    void* cbArg, void* /*mkdirwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // childFid and attr are tested here because MkdirLL writes through both without looking.
  if (pFid == nullptr || name == nullptr || childFid == nullptr || attr == nullptr) {
    VEKT_ASYNC_TRACE(Err, "mkdir_async_ll: NULL parent, name or result");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  const Fid parent = FidOf(pFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support mkdir -- %s in parent %llu.%llu.%llu", name,
                   VEKT_FID(parent));
  Guarded(Reply::kOne, cb, cbArg, [&] {
    const SiteSettings& site = ProcessSiteSettings();
    uint64_t chunkSize = 0;
    // The bit and the size go together: a configured chunk size sets SAChunkSizeBit in the mask
    // and supplies the value. Otherwise the caller's mask is passed unchanged with a chunkSize of
    // 0.
    if (site.chunkSizePresentInConf) {
      mask |= SAChunkSizeBit;
      chunkSize = site.chunkSize;
    }
    const MkdirOptions options = {
        .mask = mask, .mode = mode, .compress = compress, .chunkSize = chunkSize};
    Launch(MkdirLL(client, parent, name, options, childFid, attr, CredsOf(creds)), Reply::kOne, cb,
           cbArg, WAPool::kMkdirLL);
  });
}

void symlink_async_ll(hdfsFS fs, const char* target, FuseFid* parentFid, const char* linkname,
                      int /*mask*/, FuseFid* childFid, FuseFileAttr* attr, void* creds,
                      CallbackFunc* cb, void* cbArg, void* /*slinkwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) VEKT_ASYNC_TRACE(Err, "fs object is NULL");
  // Traced only when the client is present, so a call with both missing logs one message rather
  // than two.
  if (client != nullptr && parentFid == nullptr) VEKT_ASYNC_TRACE(Err, "parentFid is NULL");
  // The null tests come before the dereferences and short-circuit them. An empty target or link
  // name is refused just like a null one; childFid and attr are not tested, since SymlinkLL treats
  // them as optional.
  if (client == nullptr || parentFid == nullptr || target == nullptr || linkname == nullptr ||
      *target == '\0' || *linkname == '\0') {
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  const Fid parent = FidOf(parentFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async symlink -- %s, in parent %llu.%llu.%llu",
                   linkname, VEKT_FID(parent));
  // Failures from here on are answered as kErrorAndErrno, unlike the refusal above, which is
  // answered as kMinusOne.
  Guarded(Reply::kErrorAndErrno, cb, cbArg, [&] {
    Launch(SymlinkLL(client, parent, target, linkname, childFid, attr, CredsOf(creds)),
           Reply::kErrorAndErrno, cb, cbArg, WAPool::kSymLinkLL);
  });
}

void link_async_ll(hdfsFS fs, FuseFid* sFuseFid, FuseFid* tFuseFid, const char* name,
                   FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                   void* /*linkwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // attr is left out of the test because LinkLL accepts a null one. The fids must be tested before
  // their cid fields are compared below.
  if (client == nullptr || sFuseFid == nullptr || tFuseFid == nullptr || name == nullptr) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // A hard link stays inside one container.
  if (sFuseFid->cid != tFuseFid->cid) return CallBackNow(Reply::kErrorNumber, cb, cbArg, EXDEV);
  const Fid source = FidOf(sFuseFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async link -- %s, in parent %llu.%llu.%llu", name,
                   VEKT_FID(source));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // name is converted to a std::string for LinkLL's parameter here, while the caller's
    // characters are still valid.
    Launch(LinkLL(client, source, FidOf(tFuseFid), name, attr, CredsOf(creds)), Reply::kErrorNumber,
           cb, cbArg, WAPool::kLinkLL);
  });
}

// Works out from the mode and dev whether a device or a file is wanted, then starts CreateLL.
// nameSizeInBytes, childFid and attr are passed on as pointers and must stay valid until the
// callback.
void create_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, int flags, mode_t mask,
                     mode_t mode, uint64_t* nameSizeInBytes, dev_t* dev, FuseFid* childFid,
                     FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                     void* /*cwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  const char* refusal = client == nullptr ? "fs object is NULL"
                        : pFid == nullptr ? "parentFid is NULL"
                        : name == nullptr ? "name is NULL"
                                          : nullptr;
  if (Refused(kAsyncTrace, refusal, Reply::kErrorAndErrno, cb, cbArg)) return;
  const Fid parent = FidOf(pFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async create -- %s, in parent %llu.%llu.%llu",
                   name, VEKT_FID(parent));
  Guarded(Reply::kErrorAndErrno, cb, cbArg, [&] {
    bool device = false;
    // Fills device as well as returning the record, so it has to finish before Launch's arguments
    // are built. CreateLL then takes device by value.
    const VekClntFileAttr fattr = CreateRecordOf(mask, mode, dev, &device);
    Launch(CreateLL(client, parent, name, flags, fattr, device, nameSizeInBytes, childFid, attr,
                    CredsOf(creds)),
           Reply::kErrorAndErrno, cb, cbArg, WAPool::kCreateLL);
  });
}

void rename_async_ll(hdfsFS fs, FuseFid* srcPFid, const char* srcName, FuseFid* dstPFid,
                     const char* dstName, void* creds, CallbackFunc* cb, void* cbArg,
                     void* /*renamewa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // dstName is absent from this test on purpose: a null there has a meaning, handled below.
  if (client == nullptr || srcPFid == nullptr || dstPFid == nullptr || srcName == nullptr) {
    VEKT_ASYNC_TRACE(Debug, "FUSE support rename: non-NULL parameter expected, found NULL");
    return CallBackNow(Reply::kErrorAndErrno, cb, cbArg, EINVAL);
  }
  // A null destination keeps the name.
  if (dstName == nullptr) dstName = srcName;
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support rename -- %s <-> %s", srcName, dstName);
  Guarded(Reply::kErrorAndErrno, cb, cbArg, [&] {
    // With srcName "a" and a null dstName, both names are "a" by now, so the entry moves to the
    // other parent under its old name.
    Launch(RenameLL(client, FidOf(srcPFid), FidOf(dstPFid), srcName, dstName, CredsOf(creds)),
           Reply::kErrorAndErrno, cb, cbArg, WAPool::kRenameLL);
  });
}

void readlink_async_ll(hdfsFS fs, FuseFid* f, const char** target, void* creds, CallbackFunc* cb,
                       void* cbArg, void* /*rlwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // target is tested because ReadlinkLL stores through it unconditionally on success.
  if (client == nullptr || f == nullptr || target == nullptr) {
    VEKT_ASYNC_TRACE(Err, "readlink_async_ll failed for NULL fs");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  const Fid fid = FidOf(f);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async readlink -- File %llu.%llu.%llu",
                   VEKT_FID(fid));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(ReadlinkLL(client, fid, target, CredsOf(creds)), Reply::kErrorNumber, cb, cbArg,
           WAPool::kReadLinkLL);
  });
}

// The forwarders: each is its blocking twin.

int unlink_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, void*, CallbackFunc*, void*,
                    void*) {
  // The callback and its argument are unnamed and unused in these forwarders: the work is done
  // before the call returns, and the outcome is the return value alone. A caller waiting for the
  // callback would wait forever.
  return unlink_ll(fs, pFid, name);
}

int make_hidden_async(hdfsFS fs, FuseFid* pFid, const char* name, void*, CallbackFunc*, void*,
                      void*) {
  return make_hidden(fs, pFid, name);
}

int rmdir_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, void*, CallbackFunc*, void*, void*) {
  return rmdir_ll(fs, pFid, name);
}

int get_diskstatus_async(hdfsFS fs, uint64_t* cap, uint64_t* used, void*, CallbackFunc*, void*,
                         void*) {
  return get_diskstatus(fs, cap, used);
}

int rename_async_ll_secondary(hdfsFS fs, FuseFid* spFid, FuseFid* dpFid, void*, CallbackFunc*,
                              void*, void*) {
  return rename_ll_secondary(fs, spFid, dpFid);
}

// out is passed straight to the blocking call, so it need not outlive this function, unlike the
// result pointers of the operations started with Launch.
int pathwalk_async(hdfsFS fs, const char* name, int resolve_symlink, pathwalk_resp_t* out, void*,
                   CallbackFunc*, void*, void*) {
  return pathwalk(fs, name, resolve_symlink, out);
}

int tierop_async_ll(hdfsFS fs, FuseFid* fid, char* file, char* cmd, void*, CallbackFunc*, void*,
                    void*) {
  return tierop_ll(fs, fid, file, cmd);
}

int fuseAsyncRegister(hdfsFS fs, const char* fusemnt, int posixClientType, uint64_t* fsId,
                      int* shutdown, bool registerAsNfs, uint32_t hb_interval,
                      const char* fuse_home, void*, CallbackFunc*, void*, void*) {
  return fuseRegister(fs, fusemnt, posixClientType, fsId, shutdown, registerAsNfs, hb_interval,
                      fuse_home);
}

int fuseAsyncHeartbeat(hdfsFS fs, uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                       uint32_t* heartbeatInterval, void*, CallbackFunc*, void*, void*) {
  return fuseHeartbeat(fs, fsId, reRegister, heartbeatAsNfs, heartbeatInterval);
}

int fuseAsyncIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid, void*, CallbackFunc*, void*, void*) {
  return fuseIsPartOfGroup(fs, uid, gid);
}

// The one forwarder that returns a pointer instead of an error number; it is whatever fuseGetFid
// returns, under the same ownership terms.
void* fuseAsyncGetFid(hdfsFS fs, const char* path, void*, CallbackFunc*, void*, void*) {
  return fuseGetFid(fs, path);
}

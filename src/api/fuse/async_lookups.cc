// Lookups, attribute reads, access rights and space, without blocking.
#include <cstring>
#include <string>

#include "api/fuse/async_frame.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// A null pointer passed to a %s conversion is undefined behaviour, so a trace prints this text in
// its place.
const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// A special entry's fid, and its attributes made from its parent's, read under `creds`. The
// counters move even when the parent's attributes cannot be had, as in the blocking lookup.
Async SpecialLookup(VekClient* client, SpecialEntry kind, Fid parent, FuseFid* retFid,
                    FuseFileAttr* attr, const CredentialsMsg* creds) {
  // *retFid is filled before the parent is read, because SpecialAttrFromParent needs it below. It
  // can therefore hold the special fid even when the lookup then fails, so a caller goes by the
  // error and not by the fid.
  if (const int err = MakeSpecialFid(kind, retFid); err != 0) co_return err;
  VekClntFileAttr fattr;
  const int err = co_await LookupAttrAsync(*client, parent, &fattr, creds);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "get attr for parent %llu.%llu.%llu failed with error %d",
                     VEKT_FID(parent), err);
    // Whatever kept the parent's attributes away is reported as EINVAL; the real error shows only
    // in the trace. If the parent is gone, ESTALE becomes EINVAL here, while SpecialGetAttrLL
    // hands the same ESTALE through unchanged.
    co_return EINVAL;
  }
  co_return SpecialAttrFromParent(fattr, *retFid, attr);
}

// Resolves one name under `parent`. The two reserved names are answered from the parent's own
// attributes and never reach LookupFidAsync; any other name is looked up with the parent as its
// starting point. The pointers are kept as given and `name` is read after the first switch of
// queue, so the caller's string and result buffers must last until the callback.
Async LookupLL(VekClient* client, Fid parent, const char* name, FuseFid* retFid, FuseFileAttr* attr,
               const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  int err = 0;
  const bool dfs = std::strcmp(name, ".dfs_attributes") == 0;
  if (dfs || std::strcmp(name, ".tier_attributes") == 0) {
    VEKT_ASYNC_TRACE(Debug, "FUSE lookup_async_ll %s lookupattr %u.%u.%u", dfs ? "dfs" : "tier",
                     VEKT_FID(parent));
    // Their attributes are written whether or not the caller wants them.
    FuseFileAttr scratch;
    // `scratch` lives in the coroutine's frame, so it outlasts the awaits inside SpecialLookup
    // that end in a write through `into`.
    FuseFileAttr* const into = attr != nullptr ? attr : &scratch;
    err = co_await SpecialLookup(client, dfs ? SpecialEntry::kDfs : SpecialEntry::kTier, parent,
                                 retFid, into, creds);
    if (err != 0) {
      VEKT_ASYNC_TRACE(Err, "get attr for %s in parent %llu.%llu.%llu failed with error %d", name,
                       VEKT_FID(parent), err);
    }
    co_return err;
  }
  Fid fid;
  VekClntFileAttr fattr;
  bool attrFromCache = false;
  const std::string path = name;
  // The lookup is asked for attributes along with the fid, which can save a second request.
  // `attrFromCache` tells afterwards where they came from, and that decides how they are treated
  // below.
  err = co_await client->LookupFidAsync(path, &fid,
                                        {.startFid = parent,
                                         .resolveLast = false,
                                         .fattr = &fattr,
                                         .attrFromCache = &attrFromCache,
                                         .userCreds = creds});
  // The reply may resume this coroutine on another thread. Moving back before `err` is tested puts
  // the failure path on the parent's queue as well, and so the callback.
  co_await OnQueue(parent);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Debug, "lookup_async_ll for %s in parent %llu.%llu.%llu failed with error %d",
                     name, VEKT_FID(parent), err);
    co_return err;
  }
  // Three cases. Without valid attributes they are fetched now, and LookupAttrAsync applies the
  // open file's size itself. Valid ones that did not come from the cache still need that size, so
  // ApplyOpenSize runs here. Valid ones from the cache are taken as they stand.
  if (!fattr.isValid()) {
    err = co_await LookupAttrAsync(*client, fid, &fattr, creds);
    // There is no return here: the name did resolve, so the code goes on to hand out the fid, and
    // `err` is still what the operation ends with.
    if (err != 0) {
      VEKT_ASYNC_TRACE(Err, "get attr for %s in parent %llu.%llu.%llu failed with error %d", name,
                       VEKT_FID(parent), err);
    }
  } else if (!attrFromCache) {
    ApplyOpenSize(*client, fid, &fattr);
  }
  SetFuseFid(retFid, fid);
  // A caller that passed no `attr` gets the fid alone. After a failed attribute read the
  // conversion is skipped, which keeps the first error and leaves `attr` unwritten.
  if (err == 0 && attr != nullptr) err = ToFuseAttr(fattr, fid, attr);
  co_return err;
}

// `from` picks the source: CACHE looks at the cache and sends nothing, SERVER goes straight to a
// request, and any other value lets LookupAttrAsync try the inode table first. `f` is used again
// at the end, when its uniquifier may be filled in, so it must last until the callback and not
// just until the entry returns.
Async GetAttrLL(VekClient* client, hdfsFS fs, FuseFid* f, FuseFileAttr* attr, int* present,
                fetch_loc_t from, const CredentialsMsg* creds) {
  Fid fid = FidOf(f);
  // This path ends with 0 on a hit and on a miss alike. getattr_async_ll has already set *present
  // to 0, so a miss has nothing to write; a caller that passes no `present` cannot tell the two
  // apart.
  if (from == CACHE) {
    co_await OnQueue(fid);
    // A miss is no failure here: *present tells it.
    if (getattrcache_ll(fs, f, attr) == 0 && present != nullptr) *present = 1;
    co_return 0;
  }
  // The request goes out from the caller's thread, which saves a hop; its reply comes to the
  // file's queue, and so does an answer from the inode table.
  VekClntFileAttr fattr;
  int err = 0;
  if (from == SERVER) {
    err = co_await client->DoGetAttrAsync(fid, &fattr, {.userCreds = creds});
  } else {
    err = co_await LookupAttrAsync(*client, fid, &fattr, creds);
  }
  // Needed after both branches: LookupAttrAsync returns to a queue only if it was called on one,
  // and here it is called before any switch to the file's queue.
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "getAttrStat failed: %s(%lld) for file %llu.%llu.%llu", STRERROR(err),
                     err, VEKT_FID(fid));
    co_return err;
  }
  // A request completes a fid that came without its uniquifier.
  if (fid.uniq == 0) fid.uniq = fattr.fid.uniq;
  // Has to follow the completion of `fid`, since the attributes are built from it. For a caller's
  // 5.6.0 and a reply whose uniquifier is 9, `fid` becomes 5.6.9, `attr` is made for 5.6.9, and
  // f->uniq is set to 9 further down.
  if (err = ToFuseAttr(fattr, fid, attr); err != 0) {
    VEKT_ASYNC_TRACE(Err, "Failed to convert VekClntFileAttr to FuseFileAttr");
    co_return err;
  }
  // Works on the converted attributes, so it comes after ToFuseAttr has filled them.
  UncountHiddenName(*client, fid, attr);
  // A uniquifier that the caller did supply is left as it was; only a zero is replaced.
  if (f->uniq == 0) f->uniq = fid.uniq;
  VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async getattrStat -- %llu.%llu.%llu",
                   VEKT_FID(fid));
  co_return 0;
}

// `path` walked from the root, with the attributes of what it names; the walk's own attributes
// get the size of a file open here. Ends on the calling work queue, if it was on one.
Async PathLookupAttr(VekClient* client, std::string path, Fid* fid, VekClntFileAttr* fattr,
                     const CredentialsMsg* creds) {
  // Read before the first await, because afterwards the coroutine may be on another thread. 0
  // stands for no work queue, and then there is nothing to return to.
  const uint32_t home = CurrentWorkQueue();
  bool attrFromCache = false;
  std::string trail;
  int err = co_await client->LookupFidAsync(path, fid,
                                            {.resolveLast = false,
                                             .fattr = fattr,
                                             .trailpath = &trail,
                                             .attrFromCache = &attrFromCache,
                                             .userCreds = creds});
  // Brings both signs of error to one form, so that callers see a positive errno: -2 becomes 2,
  // and 2 stays 2.
  if (err < 0) err = -err;
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "path_lookupattr async: File %s, rpc error = %lld", path.c_str(), err);
  } else if (!fattr->isValid()) {
    // The walk found the file but brought no valid attributes. If this request fails too, *fid is
    // already set, so callers must test the error before they use it.
    err = co_await client->GetAttrAsync(*fid, fattr, {.userCreds = creds});
    if (err != 0) {
      VEKT_ASYNC_TRACE(Err, "lookupattr: File %s, GetAttr rpc error = %lld", path.c_str(), err);
    }
  } else if (!attrFromCache) {
    ApplyOpenSize(*client, *fid, fattr);
  }
  // Runs after a failure as well, so a caller that started on a queue can rely on being there
  // again whatever the result.
  if (home != 0) co_await OnQueue(home);
  co_return err;
}

// `path` is taken by value, so the frame owns its text and the caller's string is not needed once
// the entry has returned. `fid` and `attr` are still the caller's and must last until the
// callback.
Async GetAttrPathLL(VekClient* client, std::string path, FuseFid* fid, FuseFileAttr* attr,
                    const CredentialsMsg* creds) {
  // The fid that comes in serves only to choose the queue, and the result overwrites it later. It
  // must therefore hold readable values on entry, although it is mainly an output.
  co_await OnQueue(FidOf(fid));
  Fid root;
  VekClntFileAttr fattr;
  const int err = co_await PathLookupAttr(client, path, &root, &fattr, creds);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "getattr path failed with error %d", err);
    co_return err;
  }
  // Written before the conversion, so the fid is handed out even if ToFuseAttr then fails.
  SetFuseFid(fid, root);
  co_return ToFuseAttr(fattr, root, attr);
}

// Fits PathLookupAttr to callers that hold the fid as a message. The result goes through a local
// Fid, so the message keeps its old contents when the walk fails. Nothing here moves to a queue
// first, so the operation returns to one only if it was started on one.
Async PathLookupAttrAsFidMsg(VekClient* client, std::string path, FidMsg* fid,
                             VekClntFileAttr* fattr, const CredentialsMsg* creds) {
  Fid found;
  const int err = co_await PathLookupAttr(client, path, &found, fattr, creds);
  if (err == 0) {
    fid->set_cid(found.cid);
    fid->set_cinum(found.cinum);
    fid->set_uniq(found.uniq);
  }
  co_return err;
}

// Hands over fattr.mode as it stands, without masking it down to a type. *mode is written only on
// success.
Async InodeFileTypeLL(VekClient* client, Fid fid, int* mode, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  VekClntFileAttr fattr;
  // Any nonzero result counts as a miss and leads to a request. A hit is answered at once on the
  // file's queue, and `creds` plays no part in it.
  if (client->GetAttrFromCache(fid, &fattr) != 0) {
    const int err = co_await client->DoGetAttrAsync(fid, &fattr, {.userCreds = creds});
    // Comes before the test of `err`, so that the failure path also ends on the file's queue.
    co_await OnQueue(fid);
    if (err != 0) {
      VEKT_ASYNC_TRACE(Err, "GetInodeFileTypeDone: Failed on fid %llu.%llu.%lluwith error %d",
                       VEKT_FID(fid), err);
      co_return err;
    }
  }
  *mode = fattr.mode;
  co_return 0;
}

// Translates the mask into the file system's rights, asks for them, and translates the answer
// back. `isDirectory` goes into both translations and must be the same in each. A result of 0
// means that the rights were determined, not that all of `mask` was granted: the caller compares
// *allowedAccess with its mask.
Async AccessLL(VekClient* client, Fid fid, int mask, bool isDirectory, int* allowedAccess,
               const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  uint32_t allowed = 0;
  const int err = co_await client->GetUserPermissionAsync(
      fid, static_cast<uint32_t>(posix2vekt_access(mask, isDirectory)), &allowed, creds);
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "access_async_ll: fid %llu.%llu.%llu mask 0x%x, error %d", VEKT_FID(fid),
                     mask, err);
    co_return err;
  }
  *allowedAccess = vekt2posix_access(static_cast<int>(allowed), isDirectory);
  VEKT_ASYNC_TRACE(Debug, "access_async_ll : fid %llu.%llu.%llu mask 0x%x, allowed 0x%x",
                   VEKT_FID(fid), mask, *allowedAccess);
  co_return 0;
}

// `cap` and `used` go directly to the client, which fills them during the operation, so they must
// last until the callback and mean nothing if it reports an error.
Async StatfsLL(VekClient* client, Fid fid, uint64_t* cap, uint64_t* used,
               const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  const int err = co_await client->GetDiskStatusForFidAsync(fid, cap, used, creds);
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "statfs async failed: rpc error %s(%lld) for file %llu.%llu.%llu",
                     STRERROR(err), err, VEKT_FID(fid));
  } else {
    VEKT_ASYNC_TRACE(Debug, " -- Exit FUSE support async statfs -- %llu.%llu.%llu", VEKT_FID(fid));
  }
  co_return err;
}

// Makes the attributes of a special entry from its parent's; nothing is requested for the child
// itself. `child` is a copy in the frame, while `attr` is the caller's. Both
// special_getattr_async_ll and special_getattr_async run this, so a change here reaches both.
Async SpecialGetAttrLL(VekClient* client, Fid parent, FuseFid child, FuseFileAttr* attr,
                       const CredentialsMsg* creds) {
  co_await OnQueue(parent);
  VekClntFileAttr fattr;
  const int err = co_await LookupAttrAsync(*client, parent, &fattr, creds);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "get attr for parent %llu.%llu.%llu failed with error %d",
                     VEKT_FID(parent), err);
    co_return err;
  }
  // A failed conversion is returned under its own code, apart from the parent's error above, and
  // the trace names the parent since that is where the attributes came from.
  if (const int c = SpecialAttrFromParent(fattr, child, attr); c != 0) {
    VEKT_ASYNC_TRACE(Err, "%s: Unable to convert FuseFileAttrs for parent fid%llu.%llu.%llu",
                     "GetAttrSpecialDone", VEKT_FID(parent));
    co_return c;
  }
  co_return 0;
}

}  // namespace

// `attr` may be null, which asks for the fid alone; a null `pFid`, `name` or `retFid` is refused
// with EINVAL before anything starts.
void lookup_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* retFid,
                     FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                     void* /*lcwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  if (pFid == nullptr || name == nullptr || retFid == nullptr) {
    VEKT_ASYNC_TRACE(Err, "lookup_async_ll failed for NULL pFid/name");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async lookup -- %s in %u.%u.%u", OrNil(name),
                   pFid->cid, pFid->cinum, pFid->uniq);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // The lambda refers to this function's locals, which end when the entry returns. The coroutine
    // gets them as parameters, which are stored in its frame; a coroutine that captured them by
    // reference would read dead storage after its first suspension.
    Launch(LookupLL(client, FidOf(pFid), name, retFid, attr, CredsOf(creds)), Reply::kErrorNumber,
           cb, cbArg, WAPool::kLookupLL);
  });
}

void getattr_async_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr, int* present, fetch_loc_t from,
                      void* creds, CallbackFunc* cb, void* cbArg, void* /*gattrwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // The tests run in order and the first that holds supplies the message; null means that nothing
  // is refused.
  const char* refusal = client == nullptr ? "fs object is NULL"
                        : f == nullptr    ? "fid is NULL"
                        : attr == nullptr
                            ? "getAttrStat failed because stat buffer is not allocated"
                            : nullptr;
  if (Refused(kAsyncTrace, refusal, Reply::kMinusOne, cb, cbArg)) return;
  // Cleared before the launch because GetAttrLL writes it only for a hit under CACHE. For the
  // other sources it stays 0 even when the attributes are delivered.
  if (present != nullptr) *present = 0;
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async getattrStat -- %u.%u.%u", f->cid, f->cinum,
                   f->uniq);
  Guarded(Reply::kMinusOne, cb, cbArg, [&] {
    Launch(GetAttrLL(client, fs, f, attr, present, from, CredsOf(creds)), Reply::kMinusOne, cb,
           cbArg, WAPool::kCount);
  });
}

void getattrpath_async_ll(hdfsFS fs, const char* path, FuseFid* fid, FuseFileAttr* attr,
                          void* creds, CallbackFunc* cb, void* cbArg, void* /*gwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  // The order matters: `path` is tested for null before strcmp reads it. Only the exact text "/"
  // passes, so "/a", "//" and an empty path all get EINVAL, and GetAttrPathLL is started from here
  // for the root alone.
  if (client == nullptr || path == nullptr || std::strcmp(path, "/") != 0 || fid == nullptr ||
      attr == nullptr) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async getattrpath_ll -- %u.%u.%u", fid->cid,
                   fid->cinum, fid->uniq);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(GetAttrPathLL(client, path, fid, attr, CredsOf(creds)), Reply::kErrorNumber, cb, cbArg,
           WAPool::kGetAttrPathLL);
  });
}

void inode_filetype_async_ll(hdfsFS fs, FuseFid* f, int* mode, void* creds, CallbackFunc* cb,
                             void* cbArg, void* /*ftwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (f == nullptr || mode == nullptr || client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "inode_filetype_ll: fid is NULL ");
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  Guarded(Reply::kMinusOne, cb, cbArg, [&] {
    Launch(InodeFileTypeLL(client, FidOf(f), mode, CredsOf(creds)), Reply::kMinusOne, cb, cbArg,
           WAPool::kCount);
  });
}

void access_async_ll(hdfsFS fs, FuseFid* fid, int mask, bool isDirectory, int* allowedAccess,
                     void* creds, CallbackFunc* cb, void* cbArg, void* /*acwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  if (fid == nullptr || allowedAccess == nullptr) {
    VEKT_ASYNC_TRACE(Err, "access_async_ll: NULL fid or result");
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support access -- fid %u.%u.%u mask 0x%x", fid->cid,
                   fid->cinum, fid->uniq, mask);
  Guarded(Reply::kMinusOne, cb, cbArg, [&] {
    Launch(AccessLL(client, FidOf(fid), mask, isDirectory, allowedAccess, CredsOf(creds)),
           Reply::kMinusOne, cb, cbArg, WAPool::kAccessLL);
  });
}

void statfs_async_ll(hdfsFS fs, FuseFid* f, uint64_t* cap, uint64_t* used, void* creds,
                     CallbackFunc* cb, void* cbArg, void* /*swa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  if (cap == nullptr || used == nullptr) {
    VEKT_ASYNC_TRACE(Err, "statfs_async_ll: NULL result");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // Taken by value here, so the operation does not need `f` after the entry returns, unlike
  // GetAttrLL, which keeps the pointer.
  const Fid fid = FidOf(f);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async statfs -- %llu.%llu.%llu", VEKT_FID(fid));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(StatfsLL(client, fid, cap, used, CredsOf(creds)), Reply::kErrorNumber, cb, cbArg,
           WAPool::kStatfsLL);
  });
}

void special_getattr_async_ll(hdfsFS fs, FuseFid* pFid, FuseFid childFid, FuseFileAttr* attr,
                              void* creds, CallbackFunc* cb, void* cbArg, void* /*wa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  const char* refusal = client == nullptr ? "fs object is NULL"
                        : pFid == nullptr ? "parentFid is NULL"
                        : attr == nullptr ? "attr is NULL"
                                          : nullptr;
  // A refusal is reported as kErrorAndErrno, but the operation below as kErrorNumber. Using one
  // constant for both would change what a callback sees in one of the cases.
  if (Refused(kAsyncTrace, refusal, Reply::kErrorAndErrno, cb, cbArg)) return;
  const Fid parent = FidOf(pFid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async getattrs_special -- for fid %llu.%llu.%llu",
                   VEKT_FID(parent));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(SpecialGetAttrLL(client, parent, childFid, attr, CredsOf(creds)), Reply::kErrorNumber,
           cb, cbArg, WAPool::kGetAttrsSpecialLL);
  });
}

void lookup_attr_async(VekClient* client, FidMsg* fid, VekClntFileAttr* fattr,
                       CredentialsMsg* creds, CallbackFunc* cb, void* cbArg, LookupAttrWA* /*wa*/) {
  if (fid == nullptr) VEKT_ASYNC_TRACE(Err, "lookupattr failed for NULL fid");
  // Tested only when `fid` is present, so a call with both missing leaves one line in the trace
  // and not two.
  if (fid != nullptr && fattr == nullptr) {
    VEKT_ASYNC_TRACE(Err, "lookupattr failed for NULL file attributes");
  }
  if (client == nullptr || fid == nullptr || fattr == nullptr) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // The message is read out here, so `fid` may go once the entry returns; `fattr` and `creds` must
  // last until the callback.
  const Fid file = {fid->cid(), fid->cinum(), fid->uniq()};
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // LookupAttrAsync is launched directly, with no step before it that moves to the file's queue.
    // It therefore takes the queue it starts on as its home, and if it starts on none it stays
    // where its last await resumed it.
    Launch(LookupAttrAsync(*client, file, fattr, creds), Reply::kErrorNumber, cb, cbArg,
           WAPool::kCount);
  });
}

// Accepts any path, not just the root. `fid` is an output, yet its old values are read for the
// trace below.
void path_lookupattr(VekClient* client, const char* name, bool /*needSlashVekt*/,
                     VekClntFileAttr* fattr, FidMsg* fid, CredentialsMsg* creds, CallbackFunc* cb,
                     void* cbArg, PathLookupAttrWA* /*wa*/) {
  if (client == nullptr || name == nullptr || fattr == nullptr || fid == nullptr) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async path_lookupattr -- %u.%u.%u", fid->cid(),
                   fid->cinum(), fid->uniq());
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // `name` turns into a std::string parameter at this call, so the caller's text is copied
    // before the entry returns.
    Launch(PathLookupAttrAsFidMsg(client, name, fid, fattr, creds), Reply::kErrorNumber, cb, cbArg,
           WAPool::kCount);
  });
}

// Runs the same coroutine as special_getattr_async_ll, but a refusal here uses the same reply form
// as the operation and leaves no trace line.
void special_getattr_async(hdfsFS fs, FuseFid* pFid, FuseFid childFid, FuseFileAttr* attr,
                           void* creds, CallbackFunc* cb, void* cbArg, GetAttrsSpecialWA* /*wa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr || pFid == nullptr || attr == nullptr) {
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(SpecialGetAttrLL(client, FidOf(pFid), childFid, attr, CredsOf(creds)),
           Reply::kErrorNumber, cb, cbArg, WAPool::kCount);
  });
}

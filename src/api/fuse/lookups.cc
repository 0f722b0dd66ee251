// Lookups and attribute reads by fid.
#include <cstring>
#include <string>

#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace vekt::fs {

// Answers a FUSE daemon's questions about names and fids: finding a child in a directory, reading
// attributes from the cache or the server, walking a path, and telling a file's mode. The entry
// points turn the caller's FuseFid into a Fid, run their request inside WithClient, gather the
// answer in a local VekClntFileAttr and convert it with ToFuseAttr as the last main step.
// Attributes fresh from a server may carry an older size than the client knows, so the lookup
// paths lay the cached size over them before the conversion. Some functions return the error
// number itself, others report through Fail.
void ApplyOpenSize(VekClient& client, const Fid& fid, VekClntFileAttr* fattr) {
  uint64_t size = 0;
  // When the cache has no size for the fid, the size already in fattr stays. For example, with 100
  // from the server and 300 in the cache the result is 300, and on a miss it is 100.
  if (client.GetFileSizeFromCache(fid, &size) == 0) fattr->fileSize = size;
}

// Reads attributes through GetAttr and then lays the cached size over them. The error number is
// returned as it is and errno is not set here, so callers choose how to report it.
int lookupattr(VekClient& client, const Fid& fid, VekClntFileAttr* fattr) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support lookupattr -- %llu.%llu.%llu",
             VEKT_FID(fid));
  const int err = client.GetAttr(fid, fattr);
  if (err == 0) {
    ApplyOpenSize(client, fid, fattr);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support lookupattr -- %llu.%llu.%llu",
               VEKT_FID(fid));
    return 0;
  }
  // A stale fid is returned like other errors but is left out of the error log.
  if (err != ESTALE) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "lookupattr failed: rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(err), err,
               VEKT_FID(fid));
  }
  return err;
}

}  // namespace vekt::fs

namespace {

// The default read of getattr_ll, or the server's alone.
int ReadAttributes(VekClient& client, const Fid& fid, fetch_loc_t from, VekClntFileAttr* fattr) {
  // SERVER goes straight to DoGetAttr and so skips the cached size that lookupattr would lay over
  // the answer. Other values of from take the lookupattr road.
  return from == SERVER ? client.DoGetAttr(fid, fattr) : lookupattr(client, fid, fattr);
}

}  // namespace

// Finds name under the parent and fills retFid, plus attr when the caller passed one. Two special
// names are answered by their own helpers first. Failures come back as error numbers, which
// getattr_by_name_ll relies on when it hands the result to Fail.
int lookup_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* retFid, FuseFileAttr* attr) {
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    if (name == nullptr || retFid == nullptr) {
      return VEKT_REFUSE_NUMBER("lookup_ll: NULL name or result fid");
    }
    const Fid parent = FidOf(pFid);
    // The special names never reach a server. Their lookups write the attributes whether or not
    // the caller wants them.
    FuseFileAttr scratch;
    if (std::strcmp(name, ".dfs_attributes") == 0) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "FUSE lookup_ll dfs lookupattr %u.%u.%u",
                 VEKT_FID(parent));
      const int r = dfs_attr_lookup_ll(fs, pFid, retFid, attr != nullptr ? attr : &scratch);
      if (r != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err,
                   "get attr for %s in parent %llu.%llu.%llu failed with error %d", name,
                   VEKT_FID(parent), r);
      }
      errno = r;
      return r;
    }
    if (std::strcmp(name, ".tier_attributes") == 0) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "FUSE lookup_ll tier lookupattr %u.%u.%u",
                 VEKT_FID(parent));
      const int r = tier_attr_lookup_ll(fs, pFid, retFid, attr != nullptr ? attr : &scratch);
      if (r != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err,
                   "get attr for %s in parent %llu.%llu.%llu failed with error %d", name,
                   VEKT_FID(parent), r);
      }
      return r;
    }
    Fid fid;
    VekClntFileAttr fattr;
    bool attrFromCache = false;
    // With resolveLast false, a name that is itself a symlink yields the link's own fid, not its
    // target's. The same request may bring attributes along, and attrFromCache tells where they
    // came from.
    int err = client->LookupFid(name, &fid,
                                {.startFid = parent,
                                 .resolveLast = false,
                                 .fattr = &fattr,
                                 .attrFromCache = &attrFromCache});
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "lookup for %s in parent %llu.%llu.%llu failed with error %d", name,
                 VEKT_FID(parent), err);
      return AlsoInErrno(err);
    }
    // There are three cases. Without valid attributes, lookupattr fetches them and applies the
    // cached size itself. Valid attributes from a server still need ApplyOpenSize here. Valid
    // attributes from the cache are taken unchanged.
    if (!fattr.isValid()) {
      err = lookupattr(*client, fid, &fattr);
      if (err != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err,
                   "get attr for %s in parent %llu.%llu.%llu failed with error %d", name,
                   VEKT_FID(parent), err);
        errno = err;
      }
    } else if (!attrFromCache) {
      ApplyOpenSize(*client, fid, &fattr);
    }
    // The name has been resolved by now, so the fid is handed over even if the attribute read
    // failed. In that case err still holds the failure and the conversion below is skipped.
    SetFuseFid(retFid, fid);
    if (err == 0 && attr != nullptr) err = AlsoInErrno(ToFuseAttr(fattr, fid, attr));
    return err;
  });
}

// Answers from the client's attribute cache alone and sends no request for a miss. getattr_ll uses
// it for CACHE reads and turns its failures into "not present".
int getattrcache_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr) {
  const Fid fid = FidOf(f);
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support getattrcache -- %llu.%llu.%llu",
             VEKT_FID(fid));
  if (attr == nullptr) {
    return VEKT_REFUSE(kFuseLl,
                       "getattrcache failed because stat buffer is not allocated %llu.%llu.%llu",
                       VEKT_FID(fid));
  }
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    VekClntFileAttr fattr;
    // The table only says found or not; ENOENT stands for the miss.
    if (client->GetAttrFromCache(fid, &fattr) != 0) return Fail(ENOENT);
    if (const int err = ToFuseAttr(fattr, fid, attr); err != 0) return Fail(err);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support getattrStat -- %llu.%llu.%llu",
               VEKT_FID(fid));
    return 0;
  });
}

// Lowers the link count of a file that is marked for delete, so that stat no longer counts the
// doomed name: 2 becomes 1, and 1 becomes 0. The test for a count above zero comes first because
// st_nlink is unsigned and would wrap. Directories keep their count.
void vekt::fs::UncountHiddenName(VekClient& client, const Fid& fid, FuseFileAttr* attr) {
  if (attr->stbuf.st_nlink > 0 && !S_ISDIR(attr->stbuf.st_mode) && client.IsMarkedForDelete(fid)) {
    --attr->stbuf.st_nlink;
  }
}

int getattr_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr, int* present, fetch_loc_t from) {
  // Cleared before the first check, so that early refusals and cache misses also leave a defined
  // value behind.
  if (present != nullptr) *present = 0;
  if (f == nullptr) return VEKT_REFUSE(kFuseLl, "getAttrStat failed: NULL fid");
  Fid fid = FidOf(f);
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support getattrStat -- %llu.%llu.%llu",
             VEKT_FID(fid));
  if (attr == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "getAttrStat failed because stat buffer is not allocated");
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support getattrStat -- %llu.%llu.%llu",
               VEKT_FID(fid));
    // The check for attr stands before the choice of source, so both the cache and the request
    // paths below may write to it.
    return Fail(EINVAL);
  }
  if (from == CACHE) {
    // A miss is no failure here: *present tells it.
    if (getattrcache_ll(fs, f, attr) == 0 && present != nullptr) *present = 1;
    return 0;
  }
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    VekClntFileAttr fattr;
    // The attributes land in a local record first, so a failed read leaves the caller's attr as it
    // was.
    if (const int err = ReadAttributes(*client, fid, from, &fattr); err != 0) return Fail(err);
    // A request completes a fid that came without its uniquifier.
    if (fid.uniq == 0) fid.uniq = fattr.fid.uniq;
    if (const int err = ToFuseAttr(fattr, fid, attr); err != 0) return Fail(err);
    // This must follow both steps above: it edits the converted stat buffer, and it asks about the
    // fid after its uniquifier was filled in.
    UncountHiddenName(*client, fid, attr);
    // The caller's fid is completed only once the conversion has succeeded. A fid passed with uniq
    // 0 comes back with the value from the attributes, and a nonzero uniq is never replaced.
    if (f->uniq == 0) f->uniq = fid.uniq;
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support getattrStat -- %llu.%llu.%llu",
               VEKT_FID(fid));
    return 0;
  });
}

// A lookup whose fid is thrown away, for callers that want only the attributes. It takes
// lookup_ll's rules along, including the special names.
int getattr_by_name_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFileAttr* attr) {
  FuseFid child;
  if (const int err = lookup_ll(fs, pFid, name, &child, attr); err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "getattr: LookupFid failed with error %d", err);
    return Fail(err);
  }
  return 0;
}

// Serves the root alone: a path other than exactly "/" gets EINVAL, as does a null argument.
int getattrpath_ll(hdfsFS fs, const char* path, FuseFid* fid, FuseFileAttr* attr) {
  if (path == nullptr || std::strcmp(path, "/") != 0 || fid == nullptr || attr == nullptr) {
    return Fail(EINVAL);
  }
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    Fid root;
    VekClntFileAttr fattr;
    bool attrFromCache = false;
    std::string trail;
    int err = client->LookupFid(path, &root,
                                {.resolveLast = false,
                                 .fattr = &fattr,
                                 .trailpath = &trail,
                                 .attrFromCache = &attrFromCache});
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "lookupattr: File %s, LookupFid rpc error = %lld", path,
                 err);
      return Fail(err);
    }
    // The choice is the same as in lookup_ll, except that missing attributes are fetched with
    // GetAttr directly.
    if (!fattr.isValid()) {
      err = client->GetAttr(root, &fattr);
      if (err != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err, "lookupattr failed for file %s, rpc error %s(%lld)",
                   path, STRERROR(err), err);
        return Fail(err);
      }
    } else if (!attrFromCache) {
      ApplyOpenSize(*client, root, &fattr);
    }
    SetFuseFid(fid, root);
    if (err = ToFuseAttr(fattr, root, attr); err != 0) return Fail(err);
    return 0;
  });
}

int inode_filetype_ll(hdfsFS fs, FuseFid* f, int* mode) {
  if (f == nullptr || mode == nullptr)
    return VEKT_REFUSE(kFuseLl, "inode_filetype_ll: fid is NULL ");
  const Fid fid = FidOf(f);
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    VekClntFileAttr fattr;
    // A cache hit saves the request. DoGetAttr is called only on a miss, and its failure leaves
    // *mode untouched.
    if (client->GetAttrFromCache(fid, &fattr) != 0) {
      if (const int err = client->DoGetAttr(fid, &fattr); err != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err,
                   "inode_filetype_ll: Failed on fid %llu.%llu.%lluwith error %d", VEKT_FID(fid),
                   err);
        return Fail(err);
      }
    }
    *mode = fattr.mode;
    return 0;
  });
}

// Resolves a whole path with skipCache set and fills out with the cluster id, the fid and the
// attributes. A nonzero resolve_symlink also follows a link in the last position.
int pathwalk(hdfsFS fs, const char* name, int resolve_symlink, pathwalk_resp_t* out) {
  // Longer than this, a path would have to be cut, and the cut path can name another object.
  constexpr size_t kMaxPath = 4096;
  if (name == nullptr || out == nullptr)
    return VEKT_REFUSE(kFuseLl, "pathwalk: NULL path or result");
  if (GetVekClntFromFS(fs) == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Invalid client argument \n");
    return Fail(EINVAL);
  }
  // The scan stops after 4097 bytes however long the string is. A path of 4096 bytes passes, and
  // one of 4097 gets ENAMETOOLONG.
  if (strnlen(name, kMaxPath + 1) > kMaxPath) return Fail(ENAMETOOLONG);
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    Fid fid;
    VekClntFileAttr fattr;
    std::string trail;
    const int err = client->LookupFid(name, &fid,
                                      {.resolveLast = resolve_symlink != 0,
                                       .fattr = &fattr,
                                       .trailpath = &trail,
                                       .skipCache = true});
    if (err == 0 && !fattr.isValid()) {
      // A walk that ends where it started (the root) brings no attributes of its own.
      if (const int e = client->GetAttr(fid, &fattr); e != 0) return Fail(e);
    }
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "Could not find the path %s, error %d \n", name, err);
      return Fail(err);
    }
    // The result is first written here, after the walk and any extra attribute read have
    // succeeded, so those failures leave out unchanged.
    out->clusterid = client->clusterId();
    VEKT_TRACE(LibHdfsApiSupport, Debug, "pathwalk: DoPathWalk File %s, resp fid %llu.%llu.%llu",
               name, VEKT_FID(fid));
    SetFuseFid(&out->fid, fid);
    if (const int c = ToFuseAttr(fattr, fid, &out->attr); c != 0) return Fail(c);
    return 0;
  });
}

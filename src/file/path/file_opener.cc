/*
 * Turns a path or a fid into a held inode in three steps: note the query time, get the attributes
 * from the path resolver or the attribute reader, and hand both to the inode table. The time must
 * be taken before anything is asked, so that it is never later than the state the attributes
 * describe. OpenFidWithParams skips the asking and builds the attributes from its arguments. Where
 * a caller names servers, they enter the container cache before anything else is done.
 */
#include "file/path/file_opener.h"

#include <cerrno>

#include "base/ip_addr.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/path/attr_reader.h"
#include "file/path/file_caches.h"
#include "file/path/open_rules.h"
#include "file/path/path_resolver.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

int FileOpener::Open(std::string_view file, InodeRef* inode, const OpenOptions& options) {
  VEKT_TRACE(Client, Debug, ">Open: file %s", file);
  // Also covers the second lookup below: a time that is too early still precedes the answer,
  // whereas one taken after asking might not.
  const QueryTime asked = caches_.GetInodeTable().BeginQuery();
  VekClntFileAttr fattr;
  LookupOptions how{.startFid = options.startFid,
                    .fattr = &fattr,
                    .trailpath = options.trailpath,
                    .fileAttrsFromServer = true,
                    .tryParentFid = true};
  Fid fid;
  int err = paths_.LookupFid(file, &fid, how);
  // A lookup can succeed and still leave `fattr` unfilled. The whole path is then looked up again
  // past the cache, so `fid` and `fattr` come from the same answer.
  if (err == 0 && !fattr.valid) {
    // The file is open already, on a caller's word and without a server's attributes.
    VEKT_TRACE(Client, Debug, ">Open: getattr for file %s", file);
    how.skipCache = true;
    err = paths_.LookupFid(file, &fid, how);
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Open failed for file %s, GetAttr failed error %s(%lld)", file,
                 STRERROR(err), err);
      return err;
    }
  }
  // A failure of the first lookup is passed on here rather than returned, so FinishOpenByPath sees
  // `err` too; only the second lookup's failure returns early.
  return FinishOpenByPath(caches_.GetInodeTable(), file, err, fattr, asked,
                          options.failIfNotRegular, inode);
}

int FileOpener::Open(const Fid& fid, InodeRef* inode, bool failIfNotRegular) {
  VEKT_TRACE(Client, Debug, ">Open: file %llu.%llu.%llu", VEKT_FID(fid));
  const QueryTime asked = caches_.GetInodeTable().BeginQuery();
  VekClntFileAttr fattr;
  // Skipping the cache makes a server answer even if the inode table already has attributes for
  // `fid`.
  const int err = attrs_.GetAttr(fid, &fattr, {.skipCacheRead = true});
  return FinishOpenByFid(caches_.GetInodeTable(), fid, err, fattr, asked, failIfNotRegular, inode);
}

int FileOpener::OpenFid(const Fid& pfid, std::string_view file, const KnownServers& servers,
                        InodeRef* inode) {
  VEKT_TRACE(Client, Debug, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", file,
             VEKT_FID(pfid), servers.numIps);
  // Comes before the lookup, which starts at `pfid` and so can use these servers for its
  // container.
  AddIpsToCache(pfid.cid, servers, "OpenFid");
  const QueryTime asked = caches_.GetInodeTable().BeginQuery();
  VekClntFileAttr fattr;
  Fid fid;
  int err = paths_.LookupFid(
      file, &fid,
      {.startFid = pfid, .resolveLast = false, .fattr = &fattr, .fileAttrsFromServer = true});
  if (err != 0) {
    // A redirection is traced only at Debug, but is returned to the caller like any other error.
    VEKT_TRACE_AT(Module::Client, IsRedirection(err) ? TraceLevel::Debug : TraceLevel::Err,
                  "OpenFid failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err), err);
    return err;
  }
  // The lookup may yield the fid alone; the attributes are then fetched by fid. The check of `err`
  // below serves this call only.
  if (!fattr.valid) err = attrs_.GetAttr(fid, &fattr, {.skipCacheRead = true});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "OpenFid failed for file %s, Gettatr failed error %s(%lld)", file,
               STRERROR(err), err);
    return err;
  }
  // As `resolveLast` is false, a final symbolic link arrives here as itself and is refused with
  // EINVAL, like a directory.
  if (!fattr.isRegular()) {
    VEKT_TRACE(Client, Err, "OpenFid failed for file %s, attempt to open a %s", file,
               FileKindName(fattr));
    return EINVAL;
  }
  *inode = caches_.GetInodeTable().CreateOrUpdate(fid, fattr, {.asked = asked});
  // An empty reference means that the table gave no inode, which callers see as ENFILE.
  if (!*inode) return ENFILE;
  VEKT_TRACE(Client, Debug, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", file,
             VEKT_FID(pfid), inode->get());
  return 0;
}

int FileOpener::OpenFidWithParams(const Fid& fid, const KnownServers& servers, uint64_t chunkSize,
                                  uint64_t fileSize, InodeRef* inode) {
  VEKT_TRACE(Client, Debug, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu",
             VEKT_FID(fid), chunkSize, fileSize);
  AddIpsToCache(fid.cid, servers, "OpenFidWithParams");
  VekClntFileAttr fattr;
  fattr.fileType = FTRegular;
  fattr.chunkSize = chunkSize;
  fattr.fileSize = fileSize;
  *inode = caches_.GetInodeTable().GetInodeWithRef2(fid, fattr);
  // Set on whichever inode the table returned, including one that was already open and kept its
  // own attributes.
  if (*inode) (*inode)->openedWithFileletFid = true;
  VEKT_TRACE(Client, Debug,
             "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filesize %llu, allocated inode %p",
             VEKT_FID(fid), chunkSize, fileSize, inode->get());
  return *inode ? 0 : ENFILE;
}

void FileOpener::AddIpsToCache(uint32_t cid, const KnownServers& servers, const char* ctx) {
  // The sign is tested before the cast below, which would turn -1 into a huge count. Both arrays
  // must hold at least `numIps` elements.
  if (servers.ips == nullptr || servers.ports == nullptr || servers.numIps <= 0) return;
  const auto count = static_cast<size_t>(servers.numIps);
  core_.GetCidCache().AddEntriesForCid(cid, {servers.ips, count}, {servers.ports, count},
                                       /*isUpdate=*/false, ctx);
}

}  // namespace vekt::fs

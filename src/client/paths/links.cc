#include "client/paths/links.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "client/paths/file_info.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "cluster/settings/site_settings.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// The directory that a new name goes into, and that name.
int PlaceHardlink(const PathCursor& src, const PathCursor& dst, Fid* directory,
                  std::string_view* name) {
  VekClntFileAttr fattr;
  if (dst->LookupFid(dst.path(), directory, {.fattr = &fattr}) == 0) {
    *name = src.leaf();
    if (fattr.isDirectory()) return 0;
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "createHardlink: Destination path exists: %s, fid = %llu.%llu.%llu", dst.path(),
               VEKT_FID(*directory));
    return EEXIST;
  }
  fattr.InitZero();
  if (const int err = GetParentFid(dst.client(), dst.path().c_str(), directory, &fattr)) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "link: Path %s, LookupFid rpc error = %lld", dst.path(),
               err);
    return err;
  }
  *name = dst.leaf();
  if (fattr.isDirectory()) return 0;
  VEKT_TRACE(LibHdfsApiSupport, Debug, "link: Parent path not a directory %s, fid = %llu.%llu.%llu",
             dst.path(), VEKT_FID(*directory));
  return ENOTDIR;
}

int MakeHardlink(const PathCursor& src, const PathCursor& dst) {
  Fid fid;
  VekClntFileAttr fattr;
  if (const int err = src->LookupFid(src.path(), &fid, {.resolveLast = false, .fattr = &fattr})) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "createHardlink: Path %s, LookupFid rpc error = %lld",
               src.path(), err);
    return err;
  }
  if (fattr.isDirectory()) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "createHardlink: Source path is a directory %s, fid = %llu.%llu.%llu", src.path(),
               VEKT_FID(fid));
    return EISDIR;
  }
  Fid directory;
  std::string_view name;
  if (const int err = PlaceHardlink(src, dst, &directory, &name)) return err;
  if (name.empty()) return EINVAL;

  VEKT_TRACE(LibHdfsApiSupport, Debug, "createHardlink: name: %s ", name);
  const int err = src->Link(fid, directory, name);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "createHardlink: failed with error code %d from %s <-> %s",
               err, src.path(), dst.path());
  }
  return err;
}

}  // namespace

int createSymlink(VekClient* client, const char* target, const char* linkname, bool createParent,
                  int mask, int mode) {
  if (IsEmpty(target) || IsEmpty(linkname)) {
    errno = EINVAL;
    return -1;
  }
  PathCursor at(client, linkname);
  if (!at.NamesAnEntry()) return EINVAL;
  const SiteSettings& site = ProcessSiteSettings();
  const MkdirOptions options = {.mask = mask,
                                .mode = mode,
                                .compress = true,
                                .chunkSize = site.chunkSizePresentInConf ? site.chunkSize : 0};
  Fid parent;
  bool noParent = false;
  const int err = at.LookupThen(
      [&] { return at->TraverseAndCreateDirs(at.parent(), {}, options, &parent, createParent); },
      [&] {
        const int linkErr = at->createSymlink(parent, target, at.leaf());
        if (linkErr == ESTALE || linkErr == ENOENT) at.ForgetParent();
        return linkErr;
      },
      &noParent);
  if (noParent) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "createsymlink: File %s, TraverseAndCreateDirs error = %lld", linkname, err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "createsymlink failed for file %s, rpc error %s(%lld)",
               linkname, STRERROR(err), err);
  }
  return err;
}

int createHardlink(VekClient* client, const char* srcp, const char* dstp) {
  const int err =
      IsEmpty(srcp) || IsEmpty(dstp) ? EINVAL : MakeHardlink({client, srcp}, {client, dstp});
  if (err != 0) errno = err;
  return err;
}

char* readlink(VekClient* client, const char* path) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs readlink -- File %s", path);
  PathCursor at(client, path);
  Fid fid;
  VekClntFileAttr fattr;
  std::string target;
  const auto read = [&] {
    if (!fattr.isKvstore()) return at->Readlink(fid, &target);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "readlink: Current file has type table, returing fake link");
    target = "vekt::table::" + FidToString(fid);
    return 0;
  };
  bool lookupFailed = false;
  const int err =
      at.LookupThen([&] { return at.Lookup(&fid, {.resolveLast = false, .fattr = &fattr}); }, read,
                    &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)", path,
               STRERROR(err), err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "readlink failed for file %s, rpc error %s(%lld)", path,
               STRERROR(err), err);
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs readlink -- File %s", path);
  if (err == 0) return strndup(target.c_str(), kPathBufferSize - 1);
  errno = err;
  return nullptr;
}

}  // namespace vekt::fs

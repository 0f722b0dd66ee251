#include "client/paths/id_queries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

template <typename T>
bool IsOneOf(T value, std::initializer_list<T> values) {
  return std::ranges::find(values, value) != values.end();
}

bool ThisFidHasMountPath(const VekClntFileAttr& fattr) {
  if (fattr.fileType == FTRegular) return fattr.filesubType == FSTInval;
  if (fattr.fileType == FTKvstore) return fattr.filesubType == FSTKvTable;
  return IsOneOf(fattr.fileType, {FTDirectory, FTFidmap, FTDevice, FTOverflow});
}

bool ParentFidHasMountPath(const VekClntFileAttr& fattr) {
  if (fattr.fileType == FTRegular) {
    return IsOneOf(fattr.filesubType, {FSTRegBucket, FSTRegSpill, FSTRegSortedBucket});
  }
  if (fattr.fileType == FTKvstore) {
    return IsOneOf(fattr.filesubType, {FSTKvTabletMap, FSTKvSchema, FSTKvTablet, FSTKvSegMap,
                                       FSTKvSpillMap, FSTKvTableStats, FSTKvIndexTable});
  }
  return fattr.fileType == FTFilelet;
}

// The object whose path names `fid`, if there is one.
std::optional<Fid> NamedBy(const Fid& fid, const VekClntFileAttr& fattr) {
  if (ThisFidHasMountPath(fattr)) return fid;
  if (!ParentFidHasMountPath(fattr)) return std::nullopt;
  Fid parent = fattr.parentFid;
  if (parent.cid == UINT32_MAX) parent.cid = fid.cid;
  return parent;
}

}  // namespace

int GetPathFromFid(VekClient* client, const Fid& fid, std::string* path) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs GetPathFromFid -- %llu.%llu.%llu",
             VEKT_FID(fid));
  VekClntFileAttr fattr;
  if (const int err = client->GetAttr(fid, &fattr)) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "GetAttr failed for fid:%llu.%llu.%llu, rpc error:%s",
               VEKT_FID(fid), STRERROR(err));
    return err;
  }
  const std::optional<Fid> named = NamedBy(fid, fattr);
  if (!named) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "GetPathFromFid failed for fid: %llu.%llu.%llu, unsupported fileType %lld, "
               "filesubType %lld",
               VEKT_FID(fid), fattr.fileType, fattr.filesubType);
    return EINVAL;
  }
  int err = 0;
  std::string result =
      client->GetMountPath(*named, nullptr, &err, /*useCache=*/true, /*skipFSCall=*/false)
          .value_or("");
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs GetPathFromFid -- %llu.%llu.%llu",
             VEKT_FID(fid));
  if (err != 0 || result.empty()) return err != 0 ? err : ENOENT;

  if (fattr.isIndexTable()) {
    std::string index;
    err = GetSiNameFromFids(client, *named, fid, &index);
    result += ":" + (err == 0 ? index : "????");
  }
  if (result.size() > kMaxFidPathLength) return ENAMETOOLONG;
  *path = std::move(result);
  return err;
}

// The client cannot list a table's indexes, so it knows none.
int GetSiNameFromFids(VekClient*, const Fid&, const Fid&, std::string*) { return ENOENT; }

char* GetVolumeName(VekClient* client, uint32_t volid, bool useCache) {
  const std::optional<std::string> name = client->GetVolumeName(volid, useCache);
  return name ? strdup(name->c_str()) : nullptr;
}

uint64_t getNameContainerSize(VekClient* client, const char* path) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs getNameContainerSize -- File %s", path);
  PathCursor at(client, path);
  Fid fid;
  uint64_t size = 0;
  bool lookupFailed = false;
  const int err =
      at.LookupThen([&] { return at.Lookup(&fid, {.resolveLast = false}); },
                    [&] { return at->GetNameContainerSize(fid, &size); }, &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)",
               path, STRERROR(err), err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "getNameContainerSize failed for file %s, error %s(%lld)",
               path, STRERROR(err), err);
  }
  if (err != 0) size = 0;
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit libhdfs getNameContainerSize -- File %s, result %d", path, size);
  return size;
}

}  // namespace vekt::fs

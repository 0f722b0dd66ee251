#include "client/paths/file_info.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "cluster/identity/id_names.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

static_assert(sizeof(hdfsFileInfo) == 80 && offsetof(hdfsFileInfo, mName) == 8 &&
              offsetof(hdfsFileInfo, mLastMod) == 16 && offsetof(hdfsFileInfo, mSize) == 24 &&
              offsetof(hdfsFileInfo, mReplication) == 32 &&
              offsetof(hdfsFileInfo, mBlockSize) == 40 && offsetof(hdfsFileInfo, mOwner) == 48 &&
              offsetof(hdfsFileInfo, mGroup) == 56 && offsetof(hdfsFileInfo, mPermissions) == 64 &&
              offsetof(hdfsFileInfo, mLastAccess) == 72);

constexpr tOffset kBlockSizeWithoutChunks = 1 << 30;

char* NewText(const std::string& text) {
  return static_cast<char*>(memcpy(new char[text.size() + 1], text.c_str(), text.size() + 1));
}

// False, with nothing allocated, if there is no memory for the name.
bool createHdfsFileInfo(const VekClient& client, const std::string& name,
                        const VekClntFileAttr& fattr, bool needSlashVekt, hdfsFileInfo* info) {
  char* const shown = strdup((needSlashVekt ? client.clusterPathSlash() + name : name).c_str());
  if (shown == nullptr) return false;
  *info = {.mKind = fattr.isDirectory() ? kObjectKindDirectory : kObjectKindFile,
           .mName = shown,
           .mLastMod = static_cast<tTime>(fattr.mtime / 1000),
           .mSize = static_cast<tOffset>(fattr.fileSize),
           .mReplication = static_cast<short>(fattr.replication),
           .mBlockSize = fattr.chunkSize != 0 ? static_cast<tOffset>(fattr.chunkSize)
                                              : kBlockSizeWithoutChunks,
           .mOwner = NewText(apiCommonGetUserName(fattr.uid)),
           .mGroup = NewText(apiCommonGetGroupName(fattr.gid)),
           .mPermissions = static_cast<short>(fattr.mode),
           .mLastAccess = static_cast<tTime>(fattr.atime / 1000)};
  return true;
}

int ReadDirectory(PathCursor& at, const char* name, const ReaddirOptions& options,
                  DirRecords* records) {
  Fid fid;
  bool lookupFailed = false;
  // The listing stores its children's paths only if nothing was forgotten since the lookup began.
  ReaddirOptions listed = options;
  const auto find = [&] { return at.Lookup(&fid, {.asked = &listed.asked.emplace()}); };
  const auto read = [&] {
    records->clear();
    return at->Readdir(fid, at.path(), records, listed);
  };
  const int err = at.LookupThen(find, read, &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "readdirplus: LookupFid rpc failed for dir %s, error = %lld", name, err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "readdirplus failed for dir %s, error = %s(%lld)", name,
               STRERROR(err), err);
  }
  return err;
}

}  // namespace

int lookupattr(VekClient* client, const char* name, VekClntFileAttr* fattr, Fid* fid) {
  PathCursor at(client, name);
  bool lookupFailed = false;
  const int err =
      at.LookupThen([&] { return at.Lookup(fid, {.resolveLast = false, .fattr = fattr}); },
                    [&] { return fattr->valid ? 0 : at->GetAttr(*fid, fattr); }, &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "lookupattr: File %s, LookupFid rpc error = %lld", name,
               err);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "lookupattr failed for file %s, rpc error %s(%lld)", name,
               STRERROR(err), err);
  } else if (uint64_t size = 0; at->GetFileSizeFromCache(*fid, &size) == 0) {
    fattr->fileSize = size;
  }
  return err;
}

int lookupattr(VekClient* client, const char* name) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs lookupattr -- %s", name);
  VekClntFileAttr fattr;
  Fid fid;
  const int err = lookupattr(client, name, &fattr, &fid);
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs lookupattr -- %s", name);
  return err;
}

int GetParentFid(VekClient* client, const char* path, Fid* pfid, VekClntFileAttr* fattr) {
  VEKT_TRACE(Client, Debug, "-- GetParentFid  %s", path);
  if (strchr(path, '/') == nullptr) return EINVAL;
  PathCursor at(client, path);
  bool lookupFailed = false;
  const int err =
      at.LookupThen([&] { return at->LookupFid(at.parent(), pfid, {.fattr = fattr}); },
                    [&] { return fattr->valid ? 0 : at->GetAttr(*pfid, fattr); }, &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(Client, Err,
               "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
               path, STRERROR(err), err, VEKT_FID(*pfid));
  } else if (err != 0) {
    VEKT_TRACE(Client, Err,
               "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid "
               "%llu.%llu.%llu",
               path, STRERROR(err), err, VEKT_FID(*pfid));
  }
  return err;
}

hdfsFileInfo* getattr(VekClient* client, const char* name, bool needSlashVekt) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs getattr -- %s", name);
  VekClntFileAttr fattr;
  Fid fid;
  hdfsFileInfo info;
  int err = lookupattr(client, name, &fattr, &fid);
  if (err == 0 && !createHdfsFileInfo(*client, name, fattr, needSlashVekt, &info)) err = ENOMEM;
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs getattr -- %s", name);
  if (err == 0) return new hdfsFileInfo[1]{info};
  errno = err;
  return nullptr;
}

hdfsFileInfo* readdirplus(VekClient* client, const char* name, bool showVols, bool needSlashVekt,
                          bool showHidden, int* numEntries, int* perr) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs readdirplus -- %s", name);
  PathCursor at(client, name);
  DirRecords records;
  const int err =
      ReadDirectory(at, name, {.showVols = showVols, .showHidden = showHidden}, &records);
  if (err != 0) records.clear();

  // Either way a name leads the caller back to its entry, whichever cluster holds that.
  const std::string_view directory = needSlashVekt ? std::string_view(at.path()) : name;
  hdfsFileInfo* const result = err == 0 ? new hdfsFileInfo[records.size()] : nullptr;
  int count = 0;
  for (const auto& record : records) {
    const std::string child = JoinPath(directory, record->name);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "readdirplus: name = %s, type = %lld", child,
               record->fileType);
    if (createHdfsFileInfo(*at.client(), child, *record, needSlashVekt, &result[count])) {
      ++count;
    } else {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "readdirplus failed, could not create hdfsFileInfo object for %s", child);
    }
  }
  if (numEntries != nullptr) *numEntries = count;
  if (perr != nullptr) *perr = err;
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs readdirplus -- %s", name);
  return result;
}

void FreeFileInfo(hdfsFileInfo* records, int numEntries) {
  for (int i = 0; records != nullptr && i < numEntries; ++i) {
    free(records[i].mName);
    delete[] records[i].mOwner;
    delete[] records[i].mGroup;
  }
  delete[] records;
}

}  // namespace vekt::fs

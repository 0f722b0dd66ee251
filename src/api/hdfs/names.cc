// Making, finding, listing, moving and removing names.
#include "api/hdfs/entry.h"
#include "client/paths/file_info.h"
#include "client/paths/links.h"
#include "client/paths/open_create.h"
#include "client/paths/path_cursor.h"
#include "client/paths/path_names.h"
#include "client/paths/remove_rename.h"
#include "client/vek_client.h"
#include "cluster/settings/site_settings.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// What an empty directory lists as. hdfsFreeFileInfo frees nothing for a count of 0, so an array
// made for the purpose would leak.
hdfsFileInfo g_noEntries[1];

// Common path of hdfsRename and hdfsCreateHardlink, which differ only in the operation passed in.
// Both names are checked and resolved, the old one first, before the operation is called, so a bad
// new path fails while nothing has been changed. The resolved strings must stay alive until the
// operation returns, because it gets their c_str() pointers.
int OnTwoPaths(hdfsFS fs, const char* oldPath, const char* newPath,
               int (*operation)(VekClient*, const char*, const char*)) {
  return kHdfs.WithClient(fs, [&](VekClient* client) -> int {
    if (IsNullOrEmpty(oldPath) || IsNullOrEmpty(newPath)) {
      return VEKT_REFUSE(kHdfs, "Either oldPath or newPath is invalid");
    }
    const auto from = ResolvePath(kHdfs, oldPath, {.stripUri = false});
    if (!from) return -1;
    const auto to = ResolvePath(kHdfs, newPath, {.stripUri = false});
    if (!to) return -1;
    return ZeroOrFail(operation(client, from->c_str(), to->c_str()));
  });
}

int RefuseCopy() {
  VEKT_TRACE(LibHdfsApi, Err,
             "This operation is not supported with libZazeRavent. Please link with libhdfs");
  return Fail(EOPNOTSUPP);
}

}  // namespace

// Answers by the error code alone: 0 when the lookup succeeds, otherwise the failure that
// ZeroOrFail reports. Without skipCache the check is an attribute lookup; with it, a fid lookup is
// told to skip the cache, and the fid found is thrown away.
int hdfsExistsCommon(hdfsFS fs, const char* path, bool skipCache) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, const std::string& name) {
    if (!skipCache) return ZeroOrFail(lookupattr(client, name.c_str()));
    Fid fid;
    return ZeroOrFail(client->LookupFid(name, &fid, {.resolveLast = false, .skipCache = true}));
  });
}

int hdfsExists(hdfsFS fs, const char* path) { return hdfsExistsCommon(fs, path, false); }

int hdfsExists2(hdfsFS fs, const char* path) { return hdfsExistsCommon(fs, path, true); }

// The lambda takes the name by non-const reference because it trims it in place. The directory
// check has to come before the trimming, since the trailing slash is what it judges: "/a/b//" is
// checked as given and then removed as "/a/b".
int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, std::string& name) {
    // A directory may be named with a slash after it, and nothing else.
    if (const int err = PathCursor(client, name).CheckNamesDirectory()) return ZeroOrFail(err);
    while (name.ends_with('/')) name.pop_back();
    // A path made only of slashes is empty by now, so "/" ends in EINVAL and the root never
    // reaches remove.
    return ZeroOrFail(name.empty() ? EINVAL : remove(client, name.c_str(), recursive != 0));
  });
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  return OnTwoPaths(fs, oldPath, newPath, vekt::fs::rename);
}

int hdfsCreateHardlink(hdfsFS fs, const char* oldPath, const char* newPath) {
  return OnTwoPaths(fs, oldPath, newPath, createHardlink);
}

int hdfsCreateDirectoryInternal(hdfsFS fs, const char* path, tSize* nameSizeInBytes, int mode) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, std::string& name) {
    // Edits the characters in place and cannot change the string's own length, so from here on the
    // name is passed as c_str() and name.size() should not be relied on.
    normalize(name.data());
    const SiteSettings& site = ProcessSiteSettings();
    uint64_t nameSize = 0;
    // The site's chunk size is always handed over, but the mask marks it as set only if the
    // configuration holds one. The name size is requested only when the caller wants it.
    const int err = mkdirs(client, name.c_str(),
                           {.mask = site.chunkSizePresentInConf ? ChunkSizeBit : 0,
                            .mode = mode,
                            .compress = true,
                            .chunkSize = site.chunkSize,
                            .nameSizeInBytes = nameSizeInBytes != nullptr ? &nameSize : nullptr});
    // Written after a failure as well, when it is 0 unless mkdirs filled it in. The 64-bit count
    // is clamped to what tSize can hold.
    if (nameSizeInBytes != nullptr) *nameSizeInBytes = Saturated(nameSize);
    return ZeroOrFail(err);
  });
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes) {
  return hdfsCreateDirectoryInternal(fs, path, nameSizeInBytes, getModeBits(0777));
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);
}

hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  return WithPath(
      kHdfs, fs, path, [&](VekClient* client, const std::string& name) -> hdfsFileInfo* {
        // Checked before the listing because readdirplus writes the count through this pointer and
        // it is read again below.
        if (numEntries == nullptr) return Fail(EINVAL);
        int err = 0;
        hdfsFileInfo* const records =
            readdirplus(client, name.c_str(), /*showVols=*/false, /*needSlashVekt=*/false,
                        /*showHidden=*/false, numEntries, &err);
        if (err != 0) return Fail(err);
        if (*numEntries != 0) return records;
        // An empty listing is released here, since the caller's hdfsFreeFileInfo refuses a count
        // of 0 and would leave it allocated.
        FreeFileInfo(records, 0);
        return g_noEntries;
      });
}

// The caller owns the record and gives it back through hdfsFreeFileInfo with a count of 1.
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, const std::string& name) {
    return getattr(client, name.c_str(), /*needSlashVekt=*/false);
  });
}

// The count must be the one that came with the array: 1 from hdfsGetPathInfo, *numEntries from
// hdfsListDirectory. The refusals release nothing.
void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries) {
  if (hdfsInfo == nullptr) {
    VEKT_REFUSE(kHdfs, "NULL hdfsInfo");
  } else if (numEntries < 1) {
    VEKT_REFUSE(kHdfs, "numEntries should be greater than 0");
  } else {
    FreeFileInfo(hdfsInfo, numEntries);
  }
}

// The arguments are unnamed because none is looked at: the call fails with EOPNOTSUPP even for
// null handles or paths.
int hdfsCopy(hdfsFS, const char*, hdfsFS, const char*) { return RefuseCopy(); }

int hdfsMove(hdfsFS, const char*, hdfsFS, const char*) { return RefuseCopy(); }

int hdfsSetReplication(hdfsFS, const char*, int16_t) {
  VEKT_TRACE(LibHdfsApi, Err,
             "Vekt-FS does not allow setting replication on a file.         Please use `zazerav "
             "volume modify` to set replication on a volume");
  return Fail(EOPNOTSUPP);
}

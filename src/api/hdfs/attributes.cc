// Changing the owner, mode, times and length of a file.
#include "api/hdfs/entry.h"
#include "client/paths/set_attributes.h"
#include "client/vek_client.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Shared path of the owner, mode and time calls: the mask says which fields of the change count. A
// change that names no field is refused with EINVAL before the path is resolved.
int Change(hdfsFS fs, const char* path, const AttrChange& change) {
  return kHdfs.WithClient(fs, [&](VekClient* client) -> int {
    if (!IsPathGiven(kHdfs, path)) return -1;
    if (change.mask == 0) return Fail(EINVAL);
    const std::optional<std::string> name = ResolvePath(kHdfs, path);
    return name ? ZeroOrFail(setattr(client, name->c_str(), change)) : -1;
  });
}

}  // namespace

int hdfsChown2(hdfsFS fs, const char* path, int uid, int gid) {
  // An id of -1 means leave it alone, so uid 5 with gid -1 sets UserBit only. Both at -1 give an
  // empty mask, which Change refuses.
  const int mask = (uid != -1 ? UserBit : 0) | (gid != -1 ? GroupBit : 0);
  return Change(fs, path, {.mask = mask, .uid = uid, .gid = gid});
}

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  return kHdfs.WithClient(fs, [&](VekClient* client) -> int {
    uint32_t uid = kNoUid, gid = kNoGid;
    if (const int err = client->GetUserCreds(owner, group, &uid, &gid)) return Fail(err);
    // An id of 4294967295 becomes -1 in the cast, which hdfsChown2 takes as no change.
    return hdfsChown2(fs, path, static_cast<int>(uid), static_cast<int>(gid));
  });
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  return Change(fs, path, {.mask = ModeBit, .mode = mode});
}

int hdfsUtimeMillis(hdfsFS fs, const char* path, uint64_t mtime, uint64_t atime) {
  // A time of 0 means unchanged, so the epoch itself cannot be set, and two zeros are refused by
  // Change.
  const int mask = (mtime != 0 ? MtimeBit : 0) | (atime != 0 ? AtimeBit : 0);
  return Change(fs, path, {.mask = mask, .mtime = mtime, .atime = atime});
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  // A time before the epoch, or past what the wire holds, goes on as one that the set-attributes
  // call refuses: its product would name another time.
  const auto millis = [](tTime seconds) {
    // 1700000000 seconds become 1700000000000 milliseconds, while -1 becomes UINT64_MAX. That is
    // not 0, so its mask bit is still set and the value is passed on.
    return seconds >= 0 && seconds <= tTime{UINT32_MAX} ? static_cast<uint64_t>(seconds) * 1000
                                                        : UINT64_MAX;
  };
  return hdfsUtimeMillis(fs, path, millis(mtime), millis(atime));
}

// Returns 1 on success, where the other calls here return 0.
int hdfsTruncateFile(hdfsFS fs, const char* path, tOffset newlength) {
  VEKT_TRACE(LibHdfsApi, Debug, "Truncate file %s to length %lld", path != nullptr ? path : "(nil)",
             newlength);
  return kHdfsEbadf.WithClient(fs, [&](VekClient* client) -> int {
    if (IsNullOrEmpty(path)) return VEKT_REFUSE(kHdfs, "Path is not specified");
    const std::optional<std::string> name = ResolvePath(kHdfs, path);
    if (!name) return -1;
    // errno is assigned on success too, and so is 0 after a call that worked.
    errno = truncate(client, name->c_str(), static_cast<uint64_t>(newlength));
    return errno == 0 ? 1 : -1;
  });
}

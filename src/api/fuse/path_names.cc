// Names, links and attributes by path for a daemon, and the caches that it keeps right after
// changes that went by another road.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "api/common/path_argument.h"
#include "api/fuse/support.h"
#include "client/paths/file_info.h"
#include "client/paths/links.h"
#include "client/paths/open_create.h"
#include "client/paths/set_attributes.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"
#include "vekt/fuse_paths.h"
#include "vekt/fuse_support.h"
#include "vekt/hdfs_extensions.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Offers a daemon path-based operations and the matching cache upkeep. The first group hands each
// path to the client or to an hdfs call, and differs in how errors return: some functions give -1
// with errno, others the error number. The Secondary functions send no truncate, unlink or rename
// of their own; they bring this client's inode, dirent and fid caches into line with one made
// elsewhere. Two of them take a FidMsg, the type that fuseGetFid allocates, and delete it on
// success if asked.
constexpr Entry kFuseApi = {Module::FuseAPI};
constexpr PathSteps kPathOnly = {.join = false};

// The directory part of a path: up to its last slash, or the root.
std::string_view DirectoryOf(std::string_view path) {
  // "/a/b" gives "/a", while "/a" and a bare "a" both give "/". The view points into the argument,
  // so it must not outlive the path's storage.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Looks up the directory that holds path and returns the error number. A path that leads to
// another cluster is reported as EXDEV.
int ParentFid(VekClient& client, std::string_view path, Fid* parent) {
  const int err = client.LookupFid(DirectoryOf(path), parent, {.resolveLast = false});
  return err == kErrOtherCluster ? EXDEV : err;
}

// setattr of a path: 0, or -1 with errno.
int SetByPath(hdfsFS fs, const char* path, const AttrChange& change) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  return WithPath(
      kFuseApi, fs, path,
      [&](VekClient* client, std::string& name) {
        return ZeroOrFail(setattr(client, name.c_str(), change));
      },
      kPathOnly);
}

}  // namespace

// Resolves a path to a newly allocated FidMsg, which then belongs to the caller, or returns null
// with errno set. It can be passed as obj to the truncate and unlink Secondary calls, whose free
// flag releases it.
void* fuseGetFid(hdfsFS fs, const char* path) {
  if (fs == nullptr || path == nullptr) return Fail(EINVAL);
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> void* {
    Fid fid;
    if (const int err = client->LookupFid(path, &fid, {.resolveLast = false})) {
      return Fail(err == kErrOtherCluster ? EXDEV : err);
    }
    auto* msg = new FidMsg;
    fid.CopyTo(msg);
    return msg;
  });
}

int fuseCreateDirectory(hdfsFS fs, const char* path, mode_t umask, mode_t mode) {
  // The umask is taken out here because the inner call gets only a final mode: 0777 with umask 022
  // becomes 0755.
  return hdfsCreateDirectoryInternal(fs, path, nullptr, static_cast<int>(mode & ~umask));
}

int fuseChown(hdfsFS fs, const char* path, int uid, int gid) {
  return hdfsChown2(fs, path, uid, gid);
}

int fuseRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  // Returns the error number itself, not -1.
  return hdfsRename(fs, oldPath, newPath) == 0 ? 0 : errno;
}

int fuseTruncate(hdfsFS fs, const char* path, tOffset newSize) {
  // Must come before the cast, which would turn -1 into the largest 64-bit size.
  if (newSize < 0) return VEKT_REFUSE(kFuseApi, "fuseTruncate: negative size");
  return SetByPath(fs, path, {.mask = SATruncateBit, .fileSize = static_cast<uint64_t>(newSize)});
}

// The server stamps the file with its own clock, whatever the daemon asks.
int fuseUtimens(hdfsFS fs, const char* path, const struct timespec* /*tv*/) {
  return SetByPath(fs, path, {.mask = SAServerMtimeBit});
}

int fuseCreateSymlink(hdfsFS fs, const char* oldPath, const char* newPath, int mask) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  if (IsNullOrEmpty(oldPath) || IsNullOrEmpty(newPath)) {
    return VEKT_REFUSE(kFuseApi, "Either oldPath or newPath is invalid");
  }
  return kFuseApi.WithClient(fs, [&](VekClient* client) {
    // Parent directories of newPath that do not exist are to be created as well, as createParent
    // asks.
    return ZeroOrFail(
        createSymlink(client, oldPath, newPath, /*createParent=*/true, mask, getModeBits(0777)));
  });
}

int fuseReadLink(hdfsFS fs, const char* path, char* buf, size_t bufsize) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  // An empty buffer is refused because bufsize - 1 below would wrap around and there would be no
  // room for the NUL.
  if (buf == nullptr || bufsize == 0 || path == nullptr) return Fail(EINVAL);
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> int {
    // The text is allocated with malloc, so the holder releases it with free on every way out.
    const std::unique_ptr<char, decltype(&std::free)> target(readlink(client, path), &std::free);
    if (target == nullptr) return errno;
    // A longer target is cut to fit and the call still returns 0. With a bufsize of 8, a target of
    // 10 characters is stored as its first 7 and a NUL.
    const size_t n = std::min(strlen(target.get()), bufsize - 1);
    memcpy(buf, target.get(), n);
    buf[n] = '\0';
    return 0;
  });
}

// Creates a device node by passing its attributes along with an ordinary create. The umask is
// applied to the mode in both places where it is used.
int fuseCreateDevice(hdfsFS fs, const char* path, mode_t umask, mode_t mode, dev_t dev) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  return WithPath(
      kFuseApi, fs, path,
      [&](VekClient* client, std::string& name) -> int {
        VekClntFileAttr device;
        FillDeviceAttrs(&device, &dev, mode & ~umask);
        // The return value of create is dropped, so this variable alone tells whether the node was
        // made.
        int err = 0;
        (void)create(client, name.c_str(),
                     {.mode = static_cast<int>(mode & ~umask), .devAttr = &device}, &err);
        return AlsoInErrno(err);
      },
      kPathOnly);
}

int fuseGetAttr(hdfsFS fs, const char* path, FuseFileAttr* ffa) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  if (ffa == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fuse file attrs");
  return WithPath(
      kFuseApi, fs, path,
      [&](VekClient* client, std::string& name) {
        const bool needSlash = name.starts_with("/vekt/");
        return ZeroOrFail(getAttrStat(client, name.c_str(), needSlash, ffa));
      },
      kPathOnly);
}

// Looks a path up and converts its attributes, which also needs the fid from the lookup. It
// returns an error number, and fuseGetAttr turns that into its own result with ZeroOrFail.
int getAttrStat(VekClient* client, const char* name, bool /*needSlash*/, FuseFileAttr* ffa) {
  VEKT_TRACE(FuseAPI, Debug, " -- Enter libhdfs getattrStat -- %s",
             name != nullptr ? name : "(nil)");
  if (client == nullptr || name == nullptr || ffa == nullptr) return EINVAL;
  VekClntFileAttr fattr;
  Fid fid;
  int err = lookupattr(client, name, &fattr, &fid);
  if (err == 0) err = ToFuseAttr(fattr, fid, ffa);
  VEKT_TRACE(FuseAPI, Debug, " -- Exit libhdfs getattrStat -- %s", name);
  return err;
}

// Applies a truncation to this client's local state for the fid in obj. A nonzero free passes
// ownership of obj, which must then be a FidMsg made with new; after a refused call it is still
// the caller's.
int fuseTruncateSecondary(hdfsFS fs, const char* path, void* obj, uint64_t filesize, uint8_t free) {
  if (fs == nullptr || path == nullptr || obj == nullptr) return Fail(EINVAL);
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> int {
    auto* const fid = static_cast<FidMsg*>(obj);
    // Whatever became of the flush, the truncation itself has been made elsewhere.
    (void)client->LocalTruncate(*fid, filesize);
    if (free != 0) delete fid;
    return 0;
  });
}

// Forgets a file whose name was removed elsewhere: marks its inode deleted, then drops the path
// and the parent's cached state. The parent is resolved first, so a failure there happens before
// any cache is changed or obj is freed.
int fuseUnlinkSecondary(hdfsFS fs, const char* path, void* obj, uint8_t free) {
  if (fs == nullptr || path == nullptr || obj == nullptr) return Fail(EINVAL);
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> int {
    auto* const fid = static_cast<FidMsg*>(obj);
    Fid parent;
    // The fid stays the caller's.
    if (const int err = ParentFid(*client, path, &parent)) return Fail(err);
    InodeTab& inodes = client->GetInodeTable();
    if (InodeRef held = inodes.MarkDelete(*fid, parent)) {
      // The marking's hold goes back at once. Were it the last after all, it goes as any does.
      if (InodeTab::ReleaseUnlessLast(*held)) (void)held.release();
    }
    client->RemovePathFromDirentCache({}, path);
    client->PurgeFidCacheEntries({std::string_view(path)});
    inodes.Invalidate(parent);
    // Comes last because MarkDelete above still reads the fid.
    if (free != 0) delete fid;
    return 0;
  });
}

// Brings the caches into line after a rename made elsewhere. For "/a/x" to "/b/y" it invalidates
// "/a" and "/b" and then forgets both full paths.
int fuseRenameSecondary(hdfsFS fs, const char* src, const char* dst) {
  if (fs == nullptr || src == nullptr || dst == nullptr) return Fail(EINVAL);
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> int {
    InodeTab& inodes = client->GetInodeTable();
    Fid parent;
    if (const int err = ParentFid(*client, src, &parent)) return Fail(err);
    inodes.Invalidate(parent, /*force=*/true);
    // Only the source's parent must resolve. If the destination's does not, its invalidation is
    // skipped and the two paths are still purged below.
    if (ParentFid(*client, dst, &parent) == 0) inodes.Invalidate(parent, /*force=*/true);
    // Both whole paths, so that neither name is found again where it was.
    client->RemovePathFromDirentCache({}, src);
    client->RemovePathFromDirentCache({}, dst);
    client->PurgeFidCacheEntries({std::string_view(src), std::string_view(dst)});
    return 0;
  });
}

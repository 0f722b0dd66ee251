#include "client/paths/open_create.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "cluster/settings/site_settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

std::unique_ptr<InodePlus> StreamOver(const PathCursor& at, InodeRef inode, hdfsStreamType type) {
  if (!inode) return nullptr;
  return std::make_unique<InodePlus>(*at.client(), std::move(inode), StreamOptions{.type = type});
}

// `*asked` receives the caches' forgets as the traversal that found the parent read them.
int MakeParents(PathCursor& at, const char* name, const CreateArgs& args, Fid* parent,
                CacheForgets* asked) {
  const auto traverse = [&](std::string* trailpath) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "parent = %s, end = %s", at.parent(), at.leaf());
    const MkdirOptions options = {.mask = args.mask,
                                  .mode = args.mode,
                                  .compress = true,
                                  .chunkSize = args.blockSize,
                                  .trailpath = trailpath,
                                  .asked = asked};
    return at->TraverseAndCreateDirs(at.parent(), {}, options, parent);
  };
  const int err = RetryOnceIfStale(
      {ENOENT, ESTALE}, [&] { return at.FollowParent(traverse); }, [&] { at.ForgetParent(); });
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Create failed for file %s, parent mkdir error: %s(%lld)",
               name, STRERROR(err), err);
  }
  return err;
}

// The file's path is stored only if nothing was forgotten since `asked`.
int MakeEntry(const PathCursor& at, const Fid& parent, const CreateArgs& args, InodeRef* inode,
              VekClntFileAttr* found, const CacheForgets& asked) {
  VekClntFileAttr fattr = args.devAttr != nullptr ? *args.devAttr : VekClntFileAttr{};
  fattr.mask = args.mask;
  fattr.mode = args.mode;
  fattr.chunkSize = args.blockSize;
  fattr.keytype = 0;
  if (args.devAttr != nullptr) {
    return at->CreateDevice(parent, at.leaf(), fattr, at.path(), found, asked);
  }
  return at->Create(parent, at.leaf(), fattr, inode,
                    {.path = at.path(),
                     .respFattr = found,
                     .nameSizeInBytes = args.nameSizeInBytes,
                     .asked = asked});
}

// `*inode` may be set after a failure too.
int CreateOrEmpty(PathCursor& at, const char* name, const CreateArgs& args, InodeRef* inode) {
  VekClntFileAttr found;
  int parentErr = 0;
  int err = RetryOnceIfStale(
      {ENOENT, ESTALE},
      [&] {
        Fid parent;
        CacheForgets asked{};
        parentErr = MakeParents(at, name, args, &parent, &asked);
        return parentErr != 0 ? 0 : MakeEntry(at, parent, args, inode, &found, asked);
      },
      [&] { at.ForgetParent(); });
  if (parentErr != 0) return parentErr;

  if (err == 0) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "<ZazeRavent::create %s, inode %p", name, inode->get());
  } else if (err != EEXIST) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Create failed for file %s, error: %s(%lld)", name,
               STRERROR(err), err);
  } else if (!args.overwrite || !found.isRegular() || !*inode) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Create failed for file %s, it already exists %s", name,
               found.isDirectory() ? "as a directory" : "");
  } else if ((err = at->SetAttr((*inode)->primaryFid(), {.mask = TruncateBit}, /*perm=*/true,
                                nullptr, /*flush=*/true)) != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Unable to truncate file %s, error %s(%lld)", name,
               STRERROR(err), err);
  }
  return err;
}

}  // namespace

std::unique_ptr<InodePlus> open(VekClient* client, hdfsStreamType stream, const char* name,
                                int* perr) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs Open -- %s", name);
  PathCursor at(client, name != nullptr ? name : "");
  InodeRef inode;
  const int err = name != nullptr ? at.Open(&inode, /*failIfNotRegular=*/true) : EINVAL;
  if (perr != nullptr) *perr = err;
  VEKT_TRACE(LibHdfsApiSupport, Debug, "-- Exit libhdfs Open -- %s, inode %p, err %lld", name,
             inode.get(), err);
  return StreamOver(at, std::move(inode), stream);
}

std::unique_ptr<InodePlus> create(VekClient* client, const char* name, const CreateArgs& args,
                                  int* perr) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs Create -- %s", name);
  VEKT_TRACE(LibHdfsApiSupport, Debug, "start = %s, end = %s", name, strrchr(name, '/'));
  PathCursor at(client, name);
  InodeRef inode;
  int err = at.CheckNamesDirectory();
  if (err == 0) err = at.NamesAnEntry() ? CreateOrEmpty(at, name, args, &inode) : EINVAL;
  if (err != 0 && inode) (void)at->Close(std::move(inode), /*flush=*/true);
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs Create -- %s", name);
  if (perr != nullptr) *perr = err;
  return err == 0 ? StreamOver(at, std::move(inode), args.stream) : nullptr;
}

int mkdirs(VekClient* client, const char* name, MkdirOptions options) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs mkdirs -- %s", name);
  if (strchr(name, '/') == nullptr) return EINVAL;
  PathCursor at(client, name);
  Fid fid;
  const auto traverse = [&](std::string* trailpath) {
    options.trailpath = trailpath;
    const int err = at->TraverseAndCreateDirs(at.parent(), at.leaf(), options, &fid);
    // The trail path lacks the last component, unless that is itself the link.
    if (err == kErrOtherCluster && !trailpath->empty() &&
        at->LookupFid(at.parent(), &fid) == kErrOtherCluster) {
      trailpath->append("/").append(at.leaf());
    }
    return err;
  };
  const int err = RetryOnceIfStale(
      {ENOENT, ESTALE}, [&] { return at.Follow(traverse); }, [&] { at.ForgetParent(); });
  if (err == 0) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", name,
               options.compress ? "true" : "false", options.mode, VEKT_FID(fid));
  } else {
    VEKT_TRACE(LibHdfsApiSupport, Err, "mkdirs failed for %s, error %s(%lld)", name, STRERROR(err),
               err);
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs mkdirs -- %s", name);
  return err;
}

int hasAccess(VekClient* client, const Fid& fid, uint32_t accessBits) {
  return client->hasAccess(fid, accessBits);
}

int getModeBits(int mode) { return mode & ~ProcessSiteSettings().globalUmask; }

hdfsStreamType getFileTypeFromFlags(int flags) {
  if ((flags & O_RDWR) != 0) return READ_WRITE_STREAM;
  return (flags & O_WRONLY) != 0 ? OUTPUT_STREAM : INPUT_STREAM;
}

}  // namespace vekt::fs

#include "client/paths/remove_rename.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A directory entry, and what it names.
struct Entry {
  Fid parent;
  Fid fid;
  VekClntFileAttr fattr;
};

int FindEntry(PathCursor& at, Entry* entry) {
  bool lookedUp = false;
  bool parentMissing = false;
  const auto find = [&] {
    entry->fattr.InitZero();
    const int err =
        at->LookupFid(at.leaf(), &entry->fid,
                      {.startFid = entry->parent, .resolveLast = false, .fattr = &entry->fattr});
    lookedUp = err == 0;
    if (lookedUp && entry->fattr.valid) return 0;
    const int result = err != 0 ? err : at->GetAttr(entry->fid, &entry->fattr);
    if (result == ENOENT || result == ESTALE) at.ForgetParent();
    return result;
  };
  const int err =
      at.LookupThen([&] { return at.LookupParent(&entry->parent); }, find, &parentMissing);
  if (parentMissing) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: File %s, LookupFid rpc error = %lld", at.path(),
               err);
  } else if (err != 0 && !lookedUp) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "remove: File %s, LookupFid rpc error = %s(%lld)", at.path(),
               STRERROR(err), err);
  } else if (err != 0) {
    at.Forget();
    VEKT_TRACE(LibHdfsApiSupport, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)",
               at.path(), STRERROR(err), err);
  }
  return err;
}

int RemoveAt(PathCursor& at, bool recursive) {
  if (!at.NamesAnEntry()) return EINVAL;
  Entry entry;
  int err = FindEntry(at, &entry);
  if (err != 0) return err;

  if (!entry.fattr.isDirectory()) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: File %s", at.path());
    err = at->Unlink(entry.parent, at.leaf());
  } else if (recursive) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: Dir %s, doing recursive rmdir", at.path());
    err = at->Rmdirs(entry.parent, at.leaf());
  } else {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "remove: Dir %s, doing non-recursive rmdir", at.path());
    err = at->Rmdir(entry.parent, at.leaf());
  }
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "remove: File %s, rpc error, %s(%lld)", at.path(),
               STRERROR(err), err);
  }
  at.Purge();
  at->InvalidateInode(entry.parent);
  return err;
}

int EmptyDirectory(VekClient* client, const char* path) {
  if (path == nullptr || *path == '\0') return EINVAL;
  Fid fid;
  VekClntFileAttr fattr;
  if (const int err = client->LookupFid(path, &fid, {.resolveLast = false, .fattr = &fattr})) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s, LookupFid rpc error = %lld",
               path, err);
    return err;
  }
  if (!fattr.isDirectory()) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s is not a directory", path);
    return EINVAL;
  }
  const int err = client->RmdirsBatched(fid);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s failed error =%lld", path, err);
  }
  PathCursor(client, path).Purge();
  return err;
}

// One attempt at a rename. A file that is in the way goes only when nothing known forbids the move.
class Move {
 public:
  Move(VekClient* client, const char* srcp, const char* dstp)
      : src_(client, srcp), dst_(client, dstp) {}

  int Run() {
    if (const int err = dst_.CheckNamesDirectory()) return err;
    if (const int err = FindSource()) return err;
    if (const int err = FindDestination()) return err;
    if (dst_->clusterId() != src_->clusterId()) return EXDEV;
    if (dstParent_ == source_.parent && dstName_ == src_.leaf()) return 0;
    if (dst_->IsMarkedForDelete(dstParent_)) {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "Destination parent fid %llu.%llu.%llu is marked for delete",
                 VEKT_FID(dstParent_));
      return ENOENT;
    }
    if (const int err = fileInTheWay_ ? RemoveDestination() : 0) return err;
    return Send();
  }

  void ForgetPaths() const {
    src_.Forget();
    src_.ForgetParent();
    dst_.Forget();
    dst_.ForgetParent();
  }

 private:
  static int LookupFailed(const PathCursor& at, int err) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "rename: File %s, LookupFid rpc error = %lld", at.path(),
               err);
    return err;
  }

  int FindSource() {
    if (const int err = src_.LookupParent(&source_.parent)) return LookupFailed(src_, err);
    if (src_->IsMarkedForDelete(source_.parent)) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "Source parent fid %llu.%llu.%llu is marked for delete",
                 VEKT_FID(source_.parent));
      return ENOENT;
    }
    return 0;
  }

  int FindDestination() {
    PathCursor whole = dst_;
    const int parentErr = dst_.NamesAnEntry() ? dst_.LookupParent(&dstParent_) : ENOTDIR;
    dstName_ = dst_.leaf();
    if (parentErr == 0 && dst_->clusterId() == src_->clusterId() && dstParent_ == source_.parent &&
        dstName_ == src_.leaf()) {
      return CheckSource();
    }
    Fid fid;
    VekClntFileAttr fattr;
    const int err = whole.Lookup(&fid, {.fattr = &fattr});
    if (err == 0 && fattr.isDirectory()) {
      dst_ = whole;
      dstParent_ = fid;
      dstName_ = src_.leaf();
      return dstParent_ == source_.parent ? CheckSource() : 0;
    }
    if (parentErr != 0) return LookupFailed(dst_, err != 0 ? err : parentErr);
    fileInTheWay_ = err == 0 && fattr.isRegular();
    return 0;
  }

  // Asks a server: a cache may remember a source that another client has removed.
  int CheckSource() {
    const int err = src_->LookupFid(src_.leaf(), &source_.fid,
                                    {.startFid = source_.parent,
                                     .resolveLast = false,
                                     .fattr = &source_.fattr,
                                     .skipCache = true});
    return err != 0 ? LookupFailed(src_, err) : 0;
  }

  bool DestinationIsBelowSource() const {
    constexpr int kMaxDepth = 2048;
    Fid at = dstParent_;
    for (int depth = 0; depth < kMaxDepth && at != VolumeRootFid(at.cid); ++depth) {
      if (at == source_.fid) return true;
      Fid above;
      if (dst_->LookupFid("..", &above, {.startFid = at}) != 0 || above == at) break;
      at = above;
    }
    return false;
  }

  int RemoveDestination() {
    if (const int err = CheckSource()) return err;
    // The move will be refused, for a reason that the server is to give.
    if (dstParent_.cid != source_.parent.cid) return 0;
    if (source_.fattr.isDirectory() && DestinationIsBelowSource()) return EINVAL;

    const int err = RemoveAt(dst_, /*recursive=*/false);
    if (err == 0 || err == ENOENT || err == ESTALE) return 0;
    VEKT_TRACE(LibHdfsApiSupport, Debug, "rename: File %s, Unlink rpc error = %lld", dst_.path(),
               err);
    return err;
  }

  int Send() {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", src_.leaf(),
               dstName_, VEKT_FID(source_.parent), VEKT_FID(dstParent_));
    const int err = src_->Rename(source_.parent, dstParent_, src_.leaf(), dstName_);
    if (err == 0) {
      src_.Purge();
      dst_.Purge();
    } else {
      VEKT_TRACE(LibHdfsApiSupport, Err, "rename: file %s, errno %lld", src_.path(), err);
      src_.Forget();
    }
    return err;
  }

  PathCursor src_;
  PathCursor dst_;
  Entry source_;
  Fid dstParent_;
  std::string dstName_;
  bool fileInTheWay_ = false;
};

}  // namespace

int remove(VekClient* client, const char* name, bool recursive) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs remove -- %s", name);
  PathCursor at(client, name);
  int err = at.CheckNamesDirectory();
  if (err == 0) err = RemoveAt(at, recursive);
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs remove -- %s", name);
  return err;
}

int removeRecursive(VekClient* client, const char* path) {
  const int err = EmptyDirectory(client, path);
  if (err != 0) errno = err;
  return err;
}

int rename(VekClient* client, const char* srcp, const char* dstp) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs rename -- %s <-> %s", srcp, dstp);
  if (srcp == nullptr || dstp == nullptr) return EINVAL;
  PathCursor src(client, srcp);
  if (const int err = src.CheckNamesDirectory()) return err;
  if (!src.NamesAnEntry() || strchr(dstp, '/') == nullptr) return EINVAL;
  Move move(client, srcp, dstp);
  const int err = RetryOnceIfStale(
      {ENOENT, ESTALE}, [&] { return move.Run(); },
      [&] {
        move.ForgetPaths();
        move = Move(client, srcp, dstp);
      });
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs rename -- ");
  return err;
}

}  // namespace vekt::fs

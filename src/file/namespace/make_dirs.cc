/*
 * Finds a parent directory by path, makes its missing components if asked, and then makes or finds
 * the child in it. Each attempt is a Traversal, whose `at_` and `path_` move down together one
 * directory at a time. The parent comes from the fid cache or else from a server walk, and Descend
 * does each further step. Directories reached go into the fid cache as long as the path text is
 * known to be true. A stale fid causes one new attempt that bypasses the cache.
 */
#include "file/namespace/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cluster/client_core.h"
#include "file/namespace/cache_upkeep.h"
#include "file/namespace/entries.h"
#include "file/namespace/stale_retry.h"
#include "file/path/path_resolver.h"
#include "file/path/path_text.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

// Takes `name` off the end of `path`. False if the path does not end with it.
bool StripComponent(std::string& path, const std::string& name) {
  while (path.ends_with('/')) path.pop_back();
  // With "/a/b/" and "b" the trailing slash goes first and "/a/" is left, whose slash the next
  // call removes. The slash in the comparison keeps "b" from matching the end of "/a/xb".
  if (!path.ends_with("/" + name)) return false;
  path.resize(path.size() - name.size());
  return true;
}

}  // namespace

// One attempt to reach the parent and make the child.
class MakeDirs::Traversal {
 public:
  // Shared by both attempts. It holds views and a reference to the caller's arguments, and
  // Traversal refers to it in turn, so it must outlive them.
  struct Task {
    std::string_view parentName;
    std::string_view childName;
    const MkdirOptions& options;
    bool createIntermediate;
    std::optional<Fid> startFid;
    uint32_t callerUid;
  };

  // With a start fid, `parentName` is relative to it and is no path from the root, so such a
  // traversal stores nothing in the fid cache.
  Traversal(MakeDirs& owner, const Task& task, bool skipCache)
      : owner_(owner),
        task_(task),
        skipCache_(skipCache),
        asked_(owner.caches_.forgets()),
        pathIsTrue_(!task.startFid) {
    // Written by each attempt, so after a retry the caller has the forgets that belong to the
    // attempt that counted.
    if (task.options.asked != nullptr) *task.options.asked = asked_;
  }

  int Run(Fid* result) {
    const bool cached = FindCachedParent();
    int err = cached ? 0 : WalkToParent();
    // An empty child name means that the parent itself is wanted.
    if (err == 0 && !task_.childName.empty()) err = Descend(task_.childName, task_.options);
    if (err == 0) *result = at_;
    // ESTALE is left out because the caller may still retry it.
    if (cached && err != 0 && err != ESTALE) {
      VEKT_TRACE(Client, Err,
                 "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid "
                 "%llu.%llu.%llu",
                 task_.childName, STRERROR(err), err, VEKT_FID(at_));
    }
    return err;
  }

 private:
  bool FindCachedParent() {
    // Set before the early returns, because WalkToParent and Descend build on it even when the
    // cache is not asked.
    path_ = task_.parentName;
    if (task_.startFid || skipCache_) return false;
    if (!owner_.caches_.GetFidFromCache(path_, &at_, task_.callerUid)) {
      VEKT_TRACE(Client, Debug, ">TraverseAndCreateDirs:%s path not found in fidcache", path_);
      return false;
    }
    VEKT_TRACE(Client, Debug, "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache",
               path_, VEKT_FID(at_));
    return true;
  }

  int WalkToParent() {
    PathWalkPlusRequest request;
    PathWalkPlusResponse reply;
    bool followedSymlink = false;
    LookupOptions how = {
        .startFid = task_.startFid, .trailpath = task_.options.trailpath, .skipCache = skipCache_};
    how.followedSymlink = &followedSymlink;
    const int err = owner_.paths_.PathWalk(task_.parentName, &at_, how, &request, &reply);
    // The walk ended somewhere other than the text says, so the path must not be stored for this
    // fid.
    if (followedSymlink) pathIsTrue_ = false;

    // Directories are made only when the walk itself stopped short with components left over. Any
    // other ENOENT is returned as it is.
    if (err == ENOENT && task_.createIntermediate && reply.pstatus() == WalkAbortedOnError &&
        reply.presult_size() < request.pathcomponents_size()) {
      return MakeMissing(request, reply);
    }
    if (err != 0) return err;
    if (reply.pstatus() == WalkDone && !reply.presult().empty()) {
      const AttrMsg& attr = reply.presult().rbegin()->attr();
      // A walk may end at a file. An entry whose type the server did not give passes here and is
      // left to later calls to refuse.
      if (attr.has_type() && attr.type() != FTDirectory) return ENOTDIR;
    }
    Remember();
    return 0;
  }

  // Goes on from where a walk stopped.
  int MakeMissing(const PathWalkPlusRequest& request, const PathWalkPlusResponse& reply) {
    // With components a, b, c and one result, `found` is 1: `at_` becomes a, `path_` "/a/b/c" is
    // cut back to "/a/", and b and c are made in turn.
    const int found = reply.presult_size();
    const int namesLeft = request.pathcomponents_size() - found;
    VEKT_TRACE(Client, Debug,
               "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, namesLeft "
               "%lld",
               task_.parentName, namesLeft);
    // With no results at all, the first name is missing in the directory where the walk began.
    at_ = found > 0 ? reply.presult(found - 1).node() : request.parent();
    // Names come off from the last to the first missing one. A name that does not match the text
    // means that the walk's components differ from `path_`, and then nothing more is stored.
    for (int i = request.pathcomponents_size() - 1; i >= found && pathIsTrue_; --i) {
      pathIsTrue_ = StripComponent(path_, request.pathcomponents(i));
    }

    MkdirOptions options = task_.options;
    // The owner must be able to write and search an intermediate directory, or the next one could
    // not be made in it: a mode of 0444 becomes 0744.
    options.mode |= S_IWUSR | S_IXUSR;
    // The bucket is the child, not the directories above it.
    options.isBucketDir = false;
    for (int i = found; i < request.pathcomponents_size(); ++i) {
      const std::string& name = request.pathcomponents(i);
      if (const int err = Descend(name, options)) {
        VEKT_TRACE_AT(Module::Client, err == EACCES ? TraceLevel::Debug : TraceLevel::Err,
                      "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                      name, VEKT_FID(at_));
        return err;
      }
    }
    return 0;
  }

  // Makes or finds the directory `name` in the current one, and moves into it.
  int Descend(std::string_view name, const MkdirOptions& options) {
    VEKT_TRACE(Client, Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", name,
               VEKT_FID(at_));
    Fid child;
    VekClntFileAttr attr;
    int err = owner_.entries_.Mkdir(at_, name, options, &child, &attr);
    // EEXIST goes on, since another client may have made the directory since the walk, and finding
    // it serves as well.
    if (err != 0 && err != EEXIST) return err;

    // Mkdir also returns 0 when it followed an existing link, but `attr` describes the entry
    // itself and so gives the link away. An existing plain directory skips the block below, as
    // Mkdir already gave its fid.
    const bool madeNow = err == 0 && !IsLink(attr.fileType);
    if (!madeNow && !attr.isDirectory()) {
      // Only a link, or an entry of unknown type, may yet lead to a directory. A bucket's
      // directory is never reached through a symbolic link: its removal empties what it holds.
      if (attr.valid && !IsLink(attr.fileType)) return ENOTDIR;
      if (options.isBucketDir && attr.isSymboliclink()) return ENOTDIR;
      // A volume link does not spoil the path, a symbolic link does. An unknown type is treated
      // like a symbolic link.
      if (!attr.isVolLink()) pathIsTrue_ = false;
      // The lookup overwrites `attr`, so the check after it judges what was reached. For a bucket
      // the last link is not followed, so an entry of unknown type that proves to be a symbolic
      // link fails that check.
      err = owner_.paths_.LookupFid(name, &child,
                                    {.startFid = at_,
                                     .resolveLast = !options.isBucketDir,
                                     .fattr = &attr,
                                     .trailpath = options.trailpath});
      if (err != 0) return err;
      if (!attr.isDirectory()) return ENOTDIR;
    }
    // The position moves only after every check has passed, so on failure `at_` is still the
    // directory in which the step failed, which the traces report.
    at_ = child;
    path_ = JoinPath(path_, name);
    Remember();
    return 0;
  }

  // A directory just made is where it was made, but the path to it is what the walk found: a
  // forget since the traversal began may have taken that path away, and then nothing is stored.
  void Remember() {
    if (!pathIsTrue_) return;
    VEKT_TRACE(Client, Debug,
               ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache", path_,
               VEKT_FID(at_));
    owner_.caches_.CreateFidCacheEntry(path_, at_, task_.callerUid, asked_);
  }

  MakeDirs& owner_;
  const Task& task_;
  const bool skipCache_;
  const FileCaches::Forgets asked_;  // Read before the caches, and before the first request.
  Fid at_;
  std::string path_;
  // Once false it stays false for the rest of the attempt, because everything below an untrue path
  // is untrue as well.
  bool pathIsTrue_;  // `path_` leads from the root to `at_` through no symbolic link.
};

int MakeDirs::TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                    const MkdirOptions& options, Fid* returnFid,
                                    bool createIntermediate, const Fid* startFid) {
  const std::string_view childText = childName.empty() ? "(nil)" : childName;
  VEKT_TRACE(Client, Debug, ">TraverseAndCreateDirs: parentName %s, child %s", parentName,
             childText);
  // Counts a slash before the child and one byte for a terminator: "/a/b" with "c" gives 4 + 1 + 2
  // = 7, for the six characters of "/a/b/c" and the end.
  const size_t len = parentName.size() + 1 + (childName.empty() ? 0 : childName.size() + 1);
  if (len > kPathBufferSize) {
    VEKT_TRACE(Client, Err,
               "mkdirs failed, path length %lld greater than %lld or less than minimum", len,
               kPathBufferSize);
    return EINVAL;
  }
  Traversal::Task task = {parentName, childName, options, createIntermediate, std::nullopt, 0};
  if (startFid != nullptr) task.startFid = *startFid;
  // The uid is needed before the first attempt because fid cache reads and writes are made for a
  // particular caller.
  if (const int err = core_.GetCallerUid(nullptr, &task.callerUid)) {
    VEKT_TRACE(Client, Err, "TraverseAndCreateDirs: failed for path %s, GetCallerUid error %lld",
               parentName, err);
    return err;
  }

  bool stale = false;
  // Each attempt builds a new Traversal, so position, path and forgets start afresh. `stale` is
  // captured by reference, and setting it between the attempts is what makes the second one skip
  // the cache.
  const int err = RetryOnceIfStale(
      {ESTALE}, [&] { return Traversal(*this, task, stale).Run(returnFid); },
      [&] {
        VEKT_TRACE(Client, Debug, ">TraverseAndCreateDirs:%s stale fid, doing lookup again",
                   parentName);
        stale = true;
        // With a start fid the parent name was never used as a cache key, so there is nothing to
        // delete.
        if (startFid == nullptr) caches_.DeletePathFromCache(parentName);
      });
  VEKT_TRACE(Client, Debug, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld",
             parentName, childText, err);
  return err;
}

}  // namespace vekt::fs

/*
 * Carries out one rename through a short-lived Move object that MoveEntry builds for a single
 * call. Run checks both paths, in the file-system form finds the source's fid up front, and then
 * calls Attempt at most twice; Attempt resolves both parents and sends the request. On the way
 * Attempt records how the destination was read, which directory was used and whether a request
 * went out. The recheck methods read those fields last, because a stale or missing answer can hide
 * a rename that took effect, and only a matching fid at the destination turns such an error into
 * 0.
 */
#include "api/jni/fs/entry_move.h"

#include <cerrno>
#include <string_view>

#include "api/jni/fs/native_args.h"
#include "api/jni/fs/remove_target.h"
#include "api/jni/runtime/long_trace.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Keeps references to both cursors and bare pointers to the client and the trail, so all of them
// must outlive the object. MoveEntry's temporary meets this, as it ends within that call.
class Move {
 public:
  Move(VekClient* client, const PathCursor& src, const PathCursor& dst, const MoveRules& rules,
       std::string* trailPath)
      : client_(client),
        src_(src),
        dst_(dst),
        root_(rules.startFid),
        kv_(rules.keyValue),
        trailPath_(trailPath) {}

  int Run() {
    // Later steps cut the paths at their last "/", so both checks come before any lookup.
    if (!src_.NamesAnEntry() || dst_.path().find('/') == std::string::npos) return EINVAL;
    // The object itself, from the servers: the caches may hold what another client moved.
    if (!kv_) {
      // The fid has to be known before the first request: once a rename has taken effect, the old
      // name no longer leads to the object and the recheck would have nothing to compare with.
      // With `resolveLast` false, a link is moved as itself.
      if (const int err = Positive(client_->LookupFid(src_.path(), &targetFid_,
                                                      {.startFid = root_,
                                                       .resolveLast = false,
                                                       .trailpath = trailPath_,
                                                       .skipCache = true}))) {
        JniLongTrace(TraceLevel::Debug, "rename: srcp %s lookup failed with error %d", src(), err);
        return err;
      }
    }
    int err = 0;
    // Two passes at most: the first stale or missing answer sets `removedStaleEntry`, and a second
    // one leaves through the inner break.
    for (bool removedStaleEntry = false;;) {
      bool sent = false;
      err = Attempt(&sent);
      // An unsent pass failed in a lookup and is not repeated. `renameFailed_` then keeps the
      // answer of an earlier pass, so if the first request got "missing" and the second pass
      // cannot find the source, the recheck below still runs and may find the object moved.
      if (!sent || err == 0) break;
      renameFailed_ = err;
      if (!StaleOrGone(err) || removedStaleEntry) {
        if (kv_) {
          VEKT_TRACE(JniCommon, Debug, "rename: file %s, errno %lld", src(),
                     static_cast<long long>(err));
        } else {
          JniLongTrace(TraceLevel::Debug, "rename: file %s, errno %d", src(), err);
        }
        break;
      }
      // The lookups in Attempt do not ask to skip the cache, so without this the second pass could
      // be given the same outdated fids.
      client_->DeletePathFromCache(src_.path());
      if (!kv_) {
        client_->DeletePathFromCache(BeforeLastSlash(src_.path()));
        // Set by now, since this point is reached only after a request was sent, and Attempt fills
        // the field before sending.
        client_->DeletePathFromCache(destinationDirectory_);
      }
      removedStaleEntry = true;
    }
    // After a second pass that succeeds, `renameFailed_` still holds the first answer, so the
    // recheck runs with `err` 0 and returns 0 whatever it finds.
    return kv_ ? RecheckLastKind(err) : RecheckIntoThenAs(err);
  }

 private:
  const char* src() const { return src_.path().c_str(); }
  const char* dst() const { return dst_.path().c_str(); }

  // `*sent` tells whether the rename request went out.
  int Attempt(bool* sent) {
    // Starts each pass with an empty trail, so that nothing from an earlier lookup is left in
    // front of this one's.
    if (trailPath_ != nullptr) trailPath_->clear();
    const bool followParents = !kv_;
    Fid srcParent;
    if (const int err = Positive(client_->LookupFid(
            src_.parent(), &srcParent,
            {.startFid = root_, .resolveLast = followParents, .trailpath = trailPath_}))) {
      if (kv_) {
        VEKT_TRACE(JniCommon, Debug, "rename: File %s, LookupFid rpc error = %lld", src(),
                   static_cast<long long>(err));
      } else {
        JniLongTrace(TraceLevel::Debug, "rename: File %s, LookupFid rpc error = %d", src(), err);
      }
      // The lookup was for the parent, so the source's last part is added to the trail: for
      // "/a/b/c" the last slash is at 4 and "/c" is appended.
      if (err == kCrossClusterPath && trailPath_ != nullptr && !trailPath_->empty()) {
        trailPath_->append(src_.path(), src_.path().rfind('/'));
      }
      return err;
    }
    Fid dstParent;
    VekClntFileAttr fattr;
    std::string_view dstName;
    // The whole destination is tried as a directory first, following a final link, so a link to a
    // directory receives the source inside it. Any failure here, not just a missing name, goes on
    // to the parent lookup, whose error is the one returned.
    if (client_->LookupFid(dst_.path(), &dstParent,
                           {.startFid = root_, .resolveLast = true, .fattr = &fattr}) == 0 &&
        fattr.isDirectory()) {
      destPathType_ = 1;
      dstName = src_.leaf();
      std::string_view dir = dst_.path();
      // "/x/y/" is kept as "/x/y", while the root "/" stays whole because of the size check.
      if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
      destinationDirectory_ = dir;
    } else {
      // An existing file at the destination also ends up here; its fid in `dstParent` is then
      // overwritten by that of the parent.
      destPathType_ = 2;
      if (const int err = Positive(client_->LookupFid(
              dst_.parent(), &dstParent,
              {.startFid = root_, .resolveLast = followParents, .trailpath = trailPath_}))) {
        if (Expected(err)) {
          VEKT_TRACE(JniCommon, Debug, "rename: File %s, LookupFid rpc error = %lld", dst(),
                     static_cast<long long>(err));
        } else {
          VEKT_TRACE(JniCommon, Err, "rename: File %s, LookupFid rpc error = %lld", dst(),
                     static_cast<long long>(err));
        }
        return err;
      }
      dstName = dst_.leaf();
      destinationDirectory_ = BeforeLastSlash(dst_.path());
    }
    if (kv_) {
      // After a first try that took effect the source is gone: the moved object stays the one
      // that the first pass found.
      Fid target;
      if (client_->LookupFid(src_.path(), &target, {.startFid = root_, .resolveLast = false}) ==
          0) {
        targetFid_ = target;
      }
    } else {
      JniLongTrace(TraceLevel::Debug,
                   "rename: src %s, dst %s, srcParentFid %d.%d.%d, dstParentFid %d.%d.%d, "
                   "targetFid %d.%d.%d type %d",
                   std::string(src_.leaf()).c_str(), std::string(dstName).c_str(),
                   static_cast<int>(srcParent.cid), static_cast<int>(srcParent.cinum),
                   static_cast<int>(srcParent.uniq), static_cast<int>(dstParent.cid),
                   static_cast<int>(dstParent.cinum), static_cast<int>(dstParent.uniq),
                   static_cast<int>(targetFid_.cid), static_cast<int>(targetFid_.cinum),
                   static_cast<int>(targetFid_.uniq), destPathType_);
    }
    // Set before the call, so any answer from Rename counts as that of a sent request; the returns
    // above leave `*sent` false.
    attemptedRename_ = *sent = true;
    const int err = Positive(client_->Rename(srcParent, dstParent, src_.leaf(), dstName));
    if (err == 0) client_->PurgeFidCacheEntries({src_.path(), dst_.path()});
    return err;
  }

  // Whether the last rename answered stale or missing after it was sent: it may have been done.
  bool MayHaveMoved() const { return attemptedRename_ && StaleOrGone(renameFailed_); }

  // The file-system form: the source's object in the destination, or as it, means that the rename
  // happened.
  int RecheckIntoThenAs(int err) {
    if (!MayHaveMoved()) return err;
    // Both places are tried whatever the last pass chose: for "/a/b" moved to "/d", first "/d/b"
    // and then "/d".
    const std::string into = dst_.path() + std::string(src_.path(), src_.path().rfind('/'));
    // Purged before looking, since Holds may be answered from the cache.
    client_->PurgeFidCacheEntries({src_.path(), into});
    if (!Holds(into)) {
      client_->PurgeFidCacheEntries({dst_.path()});
      if (!Holds(dst_.path())) return err;
    }
    VEKT_TRACE(JniCommon, Debug,
               "rename: The rename RPC returned error code %i but the target FID %llu.%llu.%llu "
               "resolves to the destination path, rename was successful",
               renameFailed_, VEKT_FID(targetFid_));
    return 0;
  }

  // Whether `path` names the source's object itself; a link there is not followed, since the
  // object may be a link.
  bool Holds(const std::string& path) const {
    // A lookup that succeeds is not enough, because another object may bear the name; the fid must
    // match too.
    Fid found;
    VekClntFileAttr dfattr;
    return client_->LookupFid(path, &found,
                              {.startFid = root_, .resolveLast = false, .fattr = &dfattr}) == 0 &&
           found == targetFid_;
  }

  // The key-value form: only where the last pass sent the object is looked at.
  int RecheckLastKind(int err) {
    if (!MayHaveMoved()) return err;
    const std::string final =
        destPathType_ == 1 ? dst_.path() + src_.path().substr(src_.path().rfind('/')) : dst_.path();
    client_->PurgeFidCacheEntries({src_.path(), final});
    Fid found;
    // A default `targetFid_` means that no pass found the source, so a match with it would prove
    // nothing.
    if (client_->LookupFid(final, &found, {.startFid = root_, .resolveLast = true}) != 0 ||
        found != targetFid_ || targetFid_ == Fid()) {
      return err;
    }
    VEKT_TRACE(JniCommon, Debug,
               "rename: The rename RPC returned error code %i but the target  FID %llu.%llu.%llu "
               "resolves to the destination path,  rename was successful",
               renameFailed_, VEKT_FID(targetFid_));
    return 0;
  }

  VekClient* const client_;
  const PathCursor& src_;
  const PathCursor& dst_;
  const std::optional<Fid> root_;
  const bool kv_;
  std::string* const trailPath_;
  // Filled by Run in the file-system form and by Attempt in the key-value form.
  Fid targetFid_;
  std::string destinationDirectory_;
  // 1 when the destination resolved to a directory, 2 when its parent is used, 0 until a pass gets
  // beyond the source's parent.
  int destPathType_ = 0;
  // Stays true once a request went out, unlike the `sent` of a single pass.
  bool attemptedRename_ = false;
  // The last failing answer to a sent request; a later success or an unsent pass does not reset
  // it.
  int renameFailed_ = 0;
};

}  // namespace

int MoveEntry(VekClient* client, const PathCursor& src, const PathCursor& dst,
              const MoveRules& rules, std::string* trailPath) {
  return Move(client, src, dst, rules, trailPath).Run();
}

}  // namespace vekt::fs

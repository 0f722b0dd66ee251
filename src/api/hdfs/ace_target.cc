/*
 * Walks from a path to the object it stands for and runs the caller's request there. Each round
 * looks the path up, makes sure of the attributes, and then either runs the request or reads a
 * link and prepares the path for the next round. The stage reached tells the loop whether it is
 * done and selects the trace for a failure.
 */
#include "api/hdfs/ace_target.h"

#include <utility>

#include "client/vek_client.h"
#include "file/path/link_target.h"
#include "file/path/path_text.h"
#include "trace/trace.h"
#include "vekt/hdfs.h"

int MAX_SYMLINK_HEIGHT = 8;

namespace vekt::fs {

int AceTarget::Resolve(const std::function<int()>& request) {
  // Starting from 0 there are nine rounds, 0 to 8: eight links can be followed and the ninth round
  // must meet the object itself.
  for (; height_ <= MAX_SYMLINK_HEIGHT; ++height_) {
    if (at_.path().size() >= kPathBufferSize) return ENAMETOOLONG;
    bool lookupFailed = false;
    const auto lookup = [&] {
      // Set inside the lookup because LookupThen may run it again after a later stage was reached.
      stage_ = kLookup;
      return at_.Lookup(&fid_, {.resolveLast = resolveLast_, .fattr = &attr_});
    };
    if (const int err = at_.LookupThen(
            lookup, [&] { return Visit(request); }, &lookupFailed)) {
      TraceFailure(err);
      return err;
    }
    // Without an error the stage is either kRequest, and the work is done, or kReadlink, and a
    // link remains to be followed.
    if (stage_ == kRequest) return 0;
    if (const int err = FollowLink()) return err;
  }
  VEKT_TRACE(LibHdfsApi, Err, "Too many levels of symbolic links for path");
  return EINVAL;
}

int AceTarget::Visit(const std::function<int()>& request) {
  stage_ = kGetAttr;
  if (const int err = attr_.valid ? 0 : at_->GetAttr(fid_, &attr_)) return err;
  stage_ = attr_.isSymboliclink() ? kReadlink : kRequest;
  return stage_ == kReadlink ? at_->Readlink(fid_, &linkText_) : request();
}

int AceTarget::FollowLink() {
  if (linkText_.find("..") != linkText_.npos) {
    // The text of a path that went through a link does not say what lies above its end. Only the
    // walk knows, so it follows the rest of the chain.
    Fid link;
    const int err =
        at_->LookupFid(at_.path(), &link,
                       {.resolveLast = false, .followedSymlink = &resolveLast_, .skipCache = true});
    // If the walk met a link, the path stays as it is and the next round's lookup resolves its end
    // too.
    if (err != 0 || resolveLast_) return err;
  }
  const RewrittenPath next =
      ProcessSymLink({.walked = at_.path(), .fromRoot = true}, linkText_, at_->clusterPath());
  // A target in this cluster becomes a path from the root of the same client; one in another
  // cluster needs MoveTo.
  if (next.err == 0) at_ = PathCursor(at_.client(), JoinPath("/", SkipSlashes(next.path)));
  return next.err == kErrOtherCluster ? at_.MoveTo(next.path) : next.err;
}

// Failures of the request itself are left to the caller, who can tell them by requestFailed().
void AceTarget::TraceFailure(int err) const {
  if (stage_ == kLookup) {
    VEKT_TRACE_AT(Module::LibHdfsApi, purpose_ == kGet ? TraceLevel::Debug : TraceLevel::Err,
                  "getattr: File %s, LookupFid rpc error = %lld", at_.path(), err);
  } else if (stage_ == kGetAttr) {
    VEKT_TRACE(LibHdfsApi, Err, "getattr failed for file %s, rpc error %s(%lld)", at_.path(),
               STRERROR(err), err);
  } else if (stage_ == kReadlink && purpose_ == kSet) {
    VEKT_TRACE(LibHdfsApi, Err, "Failed to readlink: %s", at_.path());
  } else if (stage_ == kReadlink) {
    VEKT_TRACE(LibHdfsApi, Err, "Failed Readlink: %s", at_.path());
  }
}

}  // namespace vekt::fs

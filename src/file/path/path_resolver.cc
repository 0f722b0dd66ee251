/*
 * Drives a PathWalker to its end with blocking calls. Each step that the walker returns names one
 * thing to fetch; the loop fetches it and hands it back through the matching method, which gives
 * the next step. A single PathWalkCall serves all the sends of a walk, and its request and reply
 * stay readable between them.
 */
#include "file/path/path_resolver.h"

#include <optional>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/thread_user.h"
#include "file/path/attr_reader.h"
#include "file/path/path_ops.h"
#include "file/path/path_walker.h"

namespace vekt::fs {

int PathResolver::LookupFid(std::string_view path, Fid* fid, const LookupOptions& options) {
  VEKT_TRACE(Client, Debug, "Lookupfid : start = %s, end = %s", path, "(nil)");
  return PathWalk(path, fid, options, nullptr, nullptr);
}

int PathResolver::PathWalk(std::string_view path, Fid* fid, const LookupOptions& options,
                           PathWalkPlusRequest* request, PathWalkPlusResponse* reply) {
  using Step = PathWalker::Step;
  PathWalker walker(core_, caches_, path, options);
  std::optional<PathWalkCall> call;  // A lookup that the caches answer makes no message.
  for (Step step = walker.Start(); step != Step::kDone;) {
    if (step == Step::kFindRoot) {
      step = walker.OnRootFound(attrs_.GetRootFid());
    } else if (step == Step::kSend) {
      if (!call) {
        // Prepared once, before the first send. A failure returns from here without the walker's
        // result, and leaves `*fid` alone.
        if (const int err = core_.calls().Prepare(call.emplace(walker.Operation()))) return err;
      }
      // The walker keeps a pointer to the call from here on, so the call must not be made anew
      // during the walk.
      walker.PrepareSend(*call);
      step = walker.OnReply(core_.calls().Send(*call));
    } else if (step == Step::kReadlink) {
      std::string target;
      // The walker asks for a link or a volume only after a reply, so `call` is set in both
      // branches.
      const int err = Readlink(walker.fid(), &target, &call->request.creds());
      step = walker.OnReadlink(err, target);
    } else if (step == Step::kFindVolume) {
      uint32_t cid = 0;
      bool fromVolCache = false;
      // As the user whom the walk's requests name, who need not be the thread's.
      const ScopedUser restore;
      core_.SetThreadLocalUserInfo(&call->request.creds());
      const int err = core_.GetCidCache().GetCidForVolume(walker.volumeLink(), &cid, &fromVolCache);
      step = walker.OnVolumeFound(err, cid, fromVolCache);
    } else {
      // The walker takes this step only when options.fattr is set.
      step = walker.OnGetAttr(attrs_.GetAttr(walker.fid(), options.fattr, walker.getAttrOptions()));
    }
  }
  // Swapped only after the loop, since the walker reads both messages until it is done.
  if (call && request != nullptr) request->Swap(&call->request);
  if (call && reply != nullptr) reply->Swap(&call->reply);
  // ES3Bucket is the one error that comes with a fid; after any other, `*fid` keeps its value.
  if (walker.result() == 0 || walker.result() == ES3Bucket) *fid = walker.fid();
  return walker.result();
}

int PathResolver::Readlink(const Fid& link, std::string* target, const CredentialsMsg* userCreds) {
  bool atimeUpdateNeeded = false;
  const int err = core_.calls().Run(ReadlinkOp{link, userCreds, target, &atimeUpdateNeeded});
  // Apply sets the flag only on success, so err is 0 from here on. A failed update, or the lack of
  // an updater, is traced and does not fail the read.
  if (!atimeUpdateNeeded) return err;
  const int atimeErr = atimeUpdater_ != nullptr ? atimeUpdater_->UpdateLinkAtime(link) : ENOSYS;
  if (atimeErr != 0) {
    VEKT_TRACE(Client, Err, "Update Atime for fid %llu.%llu.%llu Failed with err %d",
               VEKT_FID(link), atimeErr);
  }
  return 0;
}

}  // namespace vekt::fs

/*
 * Drives path lookups and directory creation as state machines whose decisions lie elsewhere.
 * PathWalker says which step comes next, PathWalkAsync carries it out by a request, an attribute
 * fetch or a blocking call, and hands the outcome back until the walker is done. MkdirAsync sends
 * its own request and comes back to LookupFidAsync when the name turns out to be a symbolic link
 * that should be followed.
 */
#include "file/async/async_paths.h"

#include <optional>
#include <utility>

#include "base/cpu_queue.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/async/acting_for.h"
#include "file/async/async_attributes.h"
#include "file/async/async_links.h"
#include "file/namespace/create_ops.h"
#include "file/path/attr_reader.h"
#include "file/path/file_caches.h"
#include "file/path/path_ops.h"
#include "file/path/path_walker.h"

namespace vekt::fs {

Async AsyncPaths::LookupFidAsync(std::string path, Fid* fid, LookupOptions options) {
  VEKT_TRACE(Client, Debug, "Lookupfid async: start = %s", path);
  // The walk may end on some other queue, so the starting fid's queue is worked out first and
  // returned to afterwards. With no starting fid, a default one picks the queue.
  const uint32_t queue = QueueOf(options.startFid.value_or(Fid()));
  const int err = co_await PathWalkAsync(std::move(path), fid, options, nullptr, nullptr);
  co_await OnQueue(queue);
  co_return err;
}

Async AsyncPaths::PathWalkAsync(std::string path, Fid* fid, LookupOptions options,
                                PathWalkPlusRequest* request, PathWalkPlusResponse* reply) {
  using Step = PathWalker::Step;
  PathWalker walker(core_, caches_, path, options);
  std::optional<PathWalkCall> call;  // A lookup that the caches answer makes no message.

  // Finding the uid of a named user may wait for the directory service, which no thread that
  // serves a queue may do: not a work queue's, nor an RPC thread's.
  Step step = Step::kDone;
  // Given credentials make the name lookup needless, and a thread with queue id 0 serves no queue
  // and may wait itself, so both start the walk directly.
  if (options.userCreds == nullptr && options.username != nullptr && GetMyQid() != 0) {
    (void)co_await Blocking([&] {
      step = walker.Start();
      return 0;
    });
  } else {
    step = walker.Start();
  }

  while (step != Step::kDone) {
    if (step == Step::kFindRoot) {
      // A root that the caches know costs no thread hop; the blocking search runs only when they
      // have none.
      std::optional<Fid> root = caches_.KnownRootFid();
      if (!root) {
        (void)co_await Blocking([&] {
          root = reader_.GetRootFid();
          return 0;
        });
      }
      step = walker.OnRootFound(*root);
    } else if (step == Step::kSend) {
      if (!call) {
        // Made and given its credentials at the first send only; later sends of the same walk
        // reuse it. An error here leaves `*fid`, `*request` and `*reply` untouched.
        call.emplace(walker.Operation());
        if (const int err = co_await FsrvComms::Prepare(core_, *call)) co_return err;
      }
      walker.PrepareSend(*call);
      step = walker.OnReply(co_await FsrvComms::SendRequestToFsrv(core_, *call));
    } else if (step == Step::kReadlink) {
      std::string target;
      // Uses the credentials in the walk's request, as the volume step does, so both steps need a
      // send to have come before them.
      const int err = co_await links_.ReadlinkAsync(walker.fid(), &target, &call->request.creds());
      step = walker.OnReadlink(err, target);
    } else if (step == Step::kFindVolume) {
      uint32_t cid = 0;
      bool fromVolCache = false;
      // As the user whom the walk's requests name, which may not be the operation's.
      const int err = co_await BlockingAs(core_, &call->request.creds(), [&] {
        return core_.GetCidCache().GetCidForVolume(walker.volumeLink(), &cid, &fromVolCache);
      });
      step = walker.OnVolumeFound(err, cid, fromVolCache);
    } else {
      const int err =
          co_await attrs_.GetAttrAsync(walker.fid(), options.fattr, walker.getAttrOptions());
      step = walker.OnGetAttr(err);
    }
  }
  if (call && request != nullptr) request->Swap(&call->request);
  if (call && reply != nullptr) reply->Swap(&call->reply);
  // ES3Bucket is returned as an error, yet the walk still delivers a fid with it; after any other
  // error `*fid` keeps its old value.
  if (walker.result() == 0 || walker.result() == ES3Bucket) *fid = walker.fid();
  co_return walker.result();
}

Async AsyncPaths::MkdirAsync(Fid parent, std::string name, MkdirOptions options, Fid* childFid,
                             VekClntFileAttr* childAttr, const CredentialsMsg* creds) {
  TypedCall call(MkdirOp{{parent, name, CallUser::Given(creds), caches_.forgets()},
                         options,
                         core_.isFuseClient(),
                         childFid,
                         childAttr});
  CallResult sent;
  if (const int err = co_await FsrvComms::Prepare(core_, call)) co_return err;
  co_await OnQueue(call.Target());
  sent.err = co_await FsrvComms::SendRequestToFsrv(core_, call, &sent);
  // Turns the transport result and the reply into one error, on which the choice to follow a link
  // then depends.
  int err = call.Finish(sent, caches_);

  const FileType link = call.op.LinkToFollow(err, call.reply);
  if (link == FTSymlink) {
    // Walks the name again from the parent, so the link is resolved by the ordinary lookup, and
    // its error replaces that of the creation.
    err = co_await LookupFidAsync(
        name, childFid, {.startFid = parent, .trailpath = options.trailpath, .userCreds = creds});
  } else if (link == FTVolLink) {
    // Refers into the call's reply, which stays in this frame while the blocking step reads it.
    const AttrMsg& attr = call.reply.postchildattr();
    err = co_await BlockingAs(core_, &call.request.creds(), [&] {
      return reader_.GetVolumeRootFidAndAttr({attr.volname(), attr.vollinkattr().type(), &attr},
                                             childFid, nullptr);
    });
  }
  co_return call.op.Conclude(err, call.reply);
}

}  // namespace vekt::fs

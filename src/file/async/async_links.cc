/*
 * Runs each link or removal request as an operation object that FsrvComms::RunOnFileQueue carries
 * to the server and back. The methods differ in the operation they build and in what they do with
 * its result: only the reading of a link may send a second request, for the access time.
 */
#include "file/async/async_links.h"

#include "cluster/call/fsrv_comms.h"
#include "file/async/async_attributes.h"
#include "file/namespace/create_ops.h"
#include "file/namespace/name_ops.h"
#include "file/path/path_ops.h"

namespace vekt::fs {
namespace {

// The request is the source's business.
struct SourceHardLinkOp : HardLinkOp {
  // Makes the source's fid decide where the call goes, rather than the directory that receives the
  // name.
  Fid Target() const { return source; }
};

}  // namespace

Async AsyncLinks::ReadlinkAsync(Fid fid, std::string* target, const CredentialsMsg* creds) {
  bool atimeUpdateNeeded = false;
  const int err =
      co_await FsrvComms::RunOnFileQueue(core_, ReadlinkOp{fid, creds, target, &atimeUpdateNeeded});
  // The flag is set through the pointer given to ReadlinkOp, so it is read only after that call
  // succeeded.
  if (err == 0 && atimeUpdateNeeded) (void)co_await attrs_.SetAtimeAsync(fid, creds);
  co_return err;
}

Async AsyncLinks::CreateSymlinkAsync(Fid parent, std::string name, std::string target,
                                     Fid* childFid, VekClntFileAttr* childAttrs,
                                     const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "CreateSymlink: target %s linkname %s", target, name);
  // `name` and `target` are by-value parameters held in this coroutine's frame, so they last until
  // the call ends even if the operation merely refers to them.
  SymlinkOp op{{parent, name, CallUser::Given(creds)}, target, childFid, childAttrs};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op, caches_);
}

Async AsyncLinks::UnlinkAsync(Fid parent, std::string name, const CredentialsMsg* creds) {
  UnlinkOp op{{parent, name, CallUser::Given(creds)}};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op, caches_);
}

Async AsyncLinks::RmdirAsync(Fid parent, std::string name, const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "removing dir async %s", name);
  RmdirOp op{{parent, name, CallUser::Given(creds)}};
  co_return co_await FsrvComms::RunOnFileQueue(core_, op, caches_);
}

Async AsyncLinks::CreateHardLinkAsync(Fid source, Fid directory, std::string name,
                                      VekClntFileAttr* attrs, const CredentialsMsg* creds) {
  SourceHardLinkOp op{{source, directory, name, attrs, CallUser::Given(creds)}};
  const int err = co_await FsrvComms::RunOnFileQueue(core_, op, caches_);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "link async_client failed for file %s, error %s(%lld)", name,
               STRERROR(err), err);
  }
  co_return err;
}

}  // namespace vekt::fs

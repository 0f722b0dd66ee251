#include "file/async/async_attributes.h"

#include "cluster/call/fsrv_comms.h"
#include "cluster/identity/access_checks.h"
#include "cluster/identity/permission_op.h"
#include "file/async/async_inodes.h"
#include "file/namespace/attribute_ops.h"
#include "file/path/path_ops.h"

namespace vekt::fs {
namespace {

struct SetMtimeOp : RawSetattrOp {
  const CredentialsMsg* creds;

  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const {
    RawSetattrOp::Fill(request);
    request.mutable_sattr()->set_setservermtime(true);
    request.mutable_sattr()->set_setserverctime(true);
    request.set_needrespattrs(true);
    request.set_checkpermsforowner(true);
  }
  void Apply(int err, const Reply& reply, InodeTab& inodes) const {
    VEKT_TRACE(Client, Debug, "<SetAttr: mask %d err %d ", mask, err);
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Setting mtime for fid %llu.%llu.%llu failed with err %d",
                 VEKT_FID(fid), err);
    } else if (reply.has_attr()) {
      inodes.UpdateFattrMTime(fid, reply.attr());
    }
  }
};

bool IsTable(const VekClntFileAttr& attrs) {
  return attrs.fileType == FTKvstore &&
         (attrs.filesubType == FSTKvTable || attrs.filesubType == FSTKvIndexTable);
}

Async FetchAndStore(ClientCore& core, InodeTab& inodes, GetattrOp op) {
  co_await OnQueue(op.fid);
  const int err = co_await FsrvComms::Run(core, op);
  if (err != 0) co_return err;
  inodes.CacheThisInode(op.fattr->fid, *op.fattr,
                        {.touch = true,
                         .isTable = op.options.isTable || IsTable(*op.fattr),
                         .inodeCreated = op.options.inodeCreated,
                         .asked = op.asked});
  co_return 0;
}

}  // namespace

Async AsyncAttributes::GetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options) {
  options.username = nullptr;
  GetattrOp op{fid, fattr, options};
  if (op.AnswerFromCache(caches_.GetInodeTable(), core_.isFuseClient())) return Async::Ready(0);
  return FetchAndStore(core_, caches_.GetInodeTable(), op);
}

Async AsyncAttributes::DoGetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options) {
  options.username = nullptr;
  return FsrvComms::RunOnFileQueue(core_, GetattrOp{fid, fattr, options});
}

Async AsyncAttributes::SetAttrAsync(Fid fid, const VekClntFileAttr* fattr, bool perm,
                                    VekClntFileAttr* retAttr, bool flush,
                                    const CredentialsMsg* creds) {
  const int mask = fattr->mask;
  if (mask == 0 && retAttr == nullptr) co_return 0;
  if (mask == 0) co_return co_await GetAttrAsync(fid, retAttr, {.userCreds = creds});

  TypedCall call(SetattrOp{{fid, mask},
                           fattr,
                           perm,
                           access_.SkipOwnerAccessCheck(mask),
                           retAttr,
                           CallUser::Given(creds)});
  int err = co_await FsrvComms::Prepare(core_, call);
  if (err != 0) co_return err;
  co_await OnQueue(fid);
  // A write that fails here is reported to its writer.
  if (flush || (mask & TruncateBit)) err = co_await FlushBuffersAsync(caches_.GetInodeTable(), fid);
  if (err == 0) err = co_await FsrvComms::SendRequestToFsrv(core_, call);
  // The change has been made, even if the reply has no attributes to report.
  (void)call.Finish({err}, caches_);
  if (err == 0 && retAttr != nullptr && !call.reply.has_attr()) {
    (void)co_await DoGetAttrAsync(fid, retAttr, {.userCreds = creds});
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err),
               err, VEKT_FID(fid));
  }
  VEKT_TRACE(Client, Debug, "Setattr: exit %lld", err);
  co_return err;
}

Async AsyncAttributes::DoSetAttrAsync(const SetattrRequest* req, SetattrResponse* resp, int mask) {
  TypedCall call(RawSetattrOp{req->node(), mask});
  call.request = *req;
  co_await OnQueue(call.Target());
  const int err = co_await FsrvComms::SendRequestToFsrv(core_, call);
  resp->Swap(&call.reply);
  VEKT_TRACE(Client, Debug, "<SetAttr: mask %d err %d ", mask, err);
  co_return err;
}

Async AsyncAttributes::SetMtimeAsync(Fid fid, const CredentialsMsg* creds) {
  return FsrvComms::RunOnFileQueue(core_, SetMtimeOp{{fid, ServerMtimeBit | ServerCtimeBit}, creds},
                                   caches_.GetInodeTable());
}

Async AsyncAttributes::DoUpdateAtimeAsync(Fid fid, const CredentialsMsg* creds) {
  return FsrvComms::RunOnFileQueue(core_, UpdateAtimeOp{fid, CallUser::Given(creds)}, caches_);
}

Async AsyncAttributes::SetAtimeAsync(Fid fid, const CredentialsMsg* creds) {
  const int err = co_await DoUpdateAtimeAsync(fid, creds);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Update Atime for fid %llu.%llu.%llu Failed with err %d", VEKT_FID(fid),
               err);
  }
  co_return err;
}

Async AsyncAttributes::GetUserPermissionAsync(Fid fid, uint32_t requested, uint32_t* granted,
                                              const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "GetUserPermission_async: enter %llu.%llu.%llu with access bits %lld",
             VEKT_FID(fid), requested);
  return FsrvComms::RunOnFileQueue(core_, PermissionOp{fid, requested, creds, granted});
}

}  // namespace vekt::fs

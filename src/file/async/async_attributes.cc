/*
 * Reads and changes an object's attributes by building a call, moving to the file's queue, sending
 * it and applying the reply. GetAttrAsync tries the inode table first and stores what it had to
 * fetch, while DoSetAttrAsync bypasses the caches altogether. Disk and cluster figures come
 * through ZivuCommManager, so those methods add the credentials to the request themselves. The
 * access-time check builds on the rest: a read of the attributes tells whether an update is
 * wanted, which is then deferred or sent at once.
 */
#include "file/async/async_attributes.h"

#include "cluster/call/fsrv_comms.h"
#include "cluster/call/zivu_comms.h"
#include "cluster/identity/access_checks.h"
#include "cluster/identity/permission_op.h"
#include "cluster/zivu/zivu_queries.h"
#include "file/async/async_inodes.h"
#include "file/inode/inode.h"
#include "file/namespace/attribute_ops.h"
#include "file/path/path_ops.h"
#include "file/writeback/time_updates.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {
namespace {

// Fill sets the flags for server-side stamps on top of the basic request and asks for the
// attributes in return, because Apply can refresh the cached times only from them. A success
// without attributes leaves the cache as it was.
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

// Takes the operation by value, since the coroutine goes on after GetAttrAsync has returned and
// its local is gone. Only a successful fetch reaches the inode table.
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

// Not a coroutine itself: a cache hit ends at once on the caller's thread, without a change of
// queue.
Async AsyncAttributes::GetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options) {
  options.username = nullptr;
  GetattrOp op{fid, fattr, options};
  if (op.AnswerFromCache(caches_.GetInodeTable(), core_.isFuseClient())) return Async::Ready(0);
  return FetchAndStore(core_, caches_.GetInodeTable(), op);
}

// Goes to the server without looking in the cache first, and does not hand the inode table to the
// call.
Async AsyncAttributes::DoGetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options) {
  options.username = nullptr;
  return FsrvComms::RunOnFileQueue(core_, GetattrOp{fid, fattr, options});
}

// A mask of 0 changes nothing: it becomes a plain read if retAttr is given, and otherwise ends
// with 0. For a real change the order is prepare, move to the file's queue, flush if needed, send,
// finish.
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
  // A failure here ends the operation before any data is flushed or any request is sent.
  int err = co_await FsrvComms::Prepare(core_, call);
  if (err != 0) co_return err;
  co_await OnQueue(fid);
  // A write that fails here is reported to its writer.
  if (flush || (mask & TruncateBit)) err = co_await FlushBuffersAsync(caches_.GetInodeTable(), fid);
  // A flush that ends with an error keeps the change from being sent, yet Finish below still runs
  // and receives that error.
  if (err == 0) err = co_await FsrvComms::SendRequestToFsrv(core_, call);
  // The change has been made, even if the reply has no attributes to report.
  (void)call.Finish({err}, caches_);
  // The change itself succeeded, so missing attributes cost a second request. Its error is
  // dropped: the caller still gets 0, though retAttr may then not hold the new attributes.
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
  // The operation is built only from the node and the mask, which give the call its target. The
  // caller's request then replaces the call's own as a whole.
  TypedCall call(RawSetattrOp{req->node(), mask});
  call.request = *req;
  co_await OnQueue(call.Target());
  const int err = co_await FsrvComms::SendRequestToFsrv(core_, call);
  // Done whatever the error is, so the response's former contents are gone after a failure too.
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

// Asks for the volume first and turns to the whole cluster only on ENOENT. Both outputs are
// written without a check, so neither may be null, unlike in GetDiskStatusAsync.
Async AsyncAttributes::GetDiskStatusForFidAsync(Fid fid, uint64_t* capacity, uint64_t* used,
                                                const CredentialsMsg* creds) {
  zivu::VolumeLookupRequest request;
  zivu::VolumeLookupResponse reply;
  int err = co_await FsrvComms::AddCredentials(core_, creds, request.mutable_creds());
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetDiskStatusForFid: AddCreds error %s(%lld) fid %ld.%ld.%ld",
               STRERROR(err), err, VEKT_FID(fid));
    co_return err;
  }
  // The cid alone selects the volume, so two files with the same cid get the figures of the same
  // volume.
  request.set_rootcid(static_cast<int32_t>(fid.cid));
  // Lets this one reply also answer for a volume without a quota, whose figures are the cluster's.
  request.set_needclusterinfo(true);
  err = co_await ZivuCommManager::SendRequestToZivu(core_, ZivuProgramId, zivu::VolumeLookupProc,
                                                    &request, &reply);
  // The reply's status counts only if the call itself succeeded. After this, ENOENT from either
  // source takes the fallback below.
  if (err == 0) err = reply.status();
  if (err == ENOENT) {
    VEKT_TRACE(Client, Debug,
               "VolumeLookupRequest resp ENOENT, falling back to ClusterInfoRequest");
    co_return co_await GetDiskStatusAsync(capacity, used, creds);
  }
  if (err != 0) co_return err;
  const DiskStatus status = DiskStatusOf(reply);
  *capacity = *status.capacity;
  *used = *status.used;
  VEKT_TRACE(Client, Debug, "VolumeLookupRequest successful: fid %u.%u.%u capacity %lu, used %lu",
             VEKT_FID(fid), *capacity, *used);
  co_return 0;
}

Async AsyncAttributes::GetDiskStatusAsync(uint64_t* capacity, uint64_t* used,
                                          const CredentialsMsg* creds) {
  if (capacity == nullptr && used == nullptr) co_return EINVAL;
  zivu::ClusterInfoResponse info;
  const int err = co_await GetClusterInfoAsync(&info, /*diskUsageOnly=*/true, creds);
  // The figures of a failed request are not the cluster's.
  if (err == 0) {
    const DiskStatus status = DiskStatusOf(info);
    if (capacity != nullptr && status.capacity) *capacity = *status.capacity;
    if (used != nullptr && status.used) *used = *status.used;
    // Keeps the use within the size: 120 used of 100 is reported as 100 of 100, so a caller who
    // subtracts the unsigned figures gets 0 and not a huge number.
    if (capacity != nullptr && used != nullptr && *capacity < *used) *used = *capacity;
  }
  VEKT_TRACE(Client, Debug, "ClusterInfoRequest err:%d capacity %lu, used %lu", err,
             capacity != nullptr ? *capacity : 0, used != nullptr ? *used : 0);
  co_return err;
}

Async AsyncAttributes::GetClusterInfoAsync(zivu::ClusterInfoResponse* resp, bool diskUsageOnly,
                                           const CredentialsMsg* creds) {
  if (resp == nullptr) co_return EINVAL;
  zivu::ClusterInfoRequest request;
  // The credentials come first, and a failure to add them ends the operation with nothing sent.
  int err = co_await FsrvComms::AddCredentials(core_, creds, request.mutable_creds());
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetClusterInfo:AddCreds err %s(%lld)", STRERROR(err), err);
    co_return err;
  }
  request.set_diskusageonly(diskUsageOnly);
  request.set_iptype(core_.getIPType());
  err = co_await ZivuCommManager::SendRequestToZivu(core_, ZivuProgramId, zivu::ClusterInfoProc,
                                                    &request, resp);
  co_return err != 0 ? err : resp->status();
}

Async AsyncAttributes::CheckAndUpdateAtimeAsync(Inode& inode, TimeUpdates& times,
                                                const CredentialsMsg* creds) {
  // Nearly every read ends here.
  if (!TimeUpdates::ClaimAtimeCheck(inode)) return Async::Ready(0);
  // The check is already claimed at this point and is not given back, so a failure further on
  // waits for a later claim instead of being retried by the next read.
  return UpdateAtimeIfNeeded(&inode, &times, creds);
}

Async AsyncAttributes::UpdateAtimeIfNeeded(Inode* inode, TimeUpdates* times,
                                           const CredentialsMsg* creds) {
  const Fid fid = inode->primaryFid();
  VekClntFileAttr fattr;
  int err = co_await GetAttrAsync(fid, &fattr, {.userCreds = creds});
  // ESTALE is left out of the trace, but ends like any other error: no update, and a result of 0.
  if (err != 0 && err != ESTALE) {
    VEKT_TRACE(Client, Err, "getattr failed: rpc error %s(%lld) for file %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(fid));
  }
  if (err != 0 || !fattr.atimeUpdateNeeded) co_return 0;
  // A deferred update acts for the reader, as the update made now does.
  CredentialsMsg reader;
  err = co_await FsrvComms::AddCredentials(core_, creds, &reader);
  // The update is made at once if the reader's credentials could not be filled in or the flusher
  // did not take the inode. A successful enqueue must return here, or the access time would be
  // updated twice.
  if (err == 0 && times->idleflusherlist().EnqueueInodeDeferredOp(
                      *inode, InodeDeferredOpType::SETATIME, reader)) {
    co_return 0;
  }
  (void)co_await SetAtimeAsync(fid, creds);
  co_return 0;
}

}  // namespace vekt::fs

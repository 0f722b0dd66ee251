/*
 * Sends attribute requests to the server for callers that wait for the answer. Most calls wrap
 * their arguments in a small op, which fills the request and reads the reply, and hand it to Run.
 * SetAttr takes the steps one by one because the flush has to fall between Prepare and Send;
 * DoSetAttr does so because its caller supplies the request and takes the whole reply. The size,
 * hole and root ops take no caches, so their replies update none.
 */
#include "file/namespace/attributes.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/identity/access_checks.h"
#include "file/data/page.h"
#include "file/namespace/attribute_ops.h"
#include "file/path/attr_reader.h"

namespace vekt::fs {
namespace {

struct GetFileSizeOp {
  using Request = GetattrRequest;
  using Reply = GetattrResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetattrProc);

  Fid fid;
  const char* username;
  uint64_t* fileSize;

  Fid Target() const { return fid; }
  CallUser User() const { return CallUser::Named(username); }
  void Fill(Request& request) const { fid.CopyTo(request.mutable_node()); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetattrProc fid %llu.%llu.%llu GetFileSize", VEKT_FID(fid));
  }
  int Apply(int err, const Reply& reply) const {
    if (err != 0) return err;
    // A reply without attributes is an error, since an unset size would otherwise pass for a real
    // one.
    if (!reply.has_attr()) return EINVAL;
    VEKT_TRACE(Client, Debug, "mtime = %llu", reply.attr().mtime().sec());
    *fileSize = reply.attr().size();
    return 0;
  }
};

struct PunchHoleOp {
  using Request = PunchHoleRequest;
  using Reply = PunchHoleResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(PunchHoleProc);

  Fid fid;
  uint64_t start;
  uint64_t length;
  VekClntFileAttr* fattr;

  Fid Target() const { return fid; }
  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    request.set_start(start);
    request.set_length(length);
    request.set_tillend(false);
    request.set_updatesize(false);
    request.set_disize(0);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "PunchHoleProc fid %llu.%llu.%llu start %llu length %llu", VEKT_FID(fid),
                    start, length);
  }
  // Cannot change the status: `fattr` is written on success only, and a failure is just logged.
  void Apply(int err, const Reply& reply) const {
    if (err != 0) {
      VEKT_TRACE(Client, Err, "In punchhole %u.%u.%u err %d", VEKT_FID(fid), err);
      return;
    }
    GetAttrFromMsg(reply.attr(), fattr);
    VEKT_TRACE(Client, Debug, "<Exit PunchHole: fid %llu.%llu.%llu err %d", VEKT_FID(fid), err);
  }
};

struct GetRootOp {
  using Request = GetRootRequest;
  using Reply = GetRootResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetRootProc);

  // Input and output at once: its cid selects the container, and the value is replaced only on
  // success, so a failed call leaves the caller's fid as it was.
  Fid* fid;

  Fid Target() const { return *fid; }
  void Fill(Request& request) const { request.set_cid(fid->cid); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetRootProc fid: %llu.%llu.%llu", VEKT_FID(*fid));
  }
  int Apply(int err, const Reply& reply) const {
    if (err == 0 && !reply.has_fid()) err = EINVAL;
    if (err != 0) {
      VEKT_TRACE(Client, Err, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu", err,
                 VEKT_FID(*fid));
      return err;
    }
    *fid = reply.fid();
    VEKT_TRACE(Client, Debug, "root fid : %llu.%llu.%llu", VEKT_FID(*fid));
    return 0;
  }
};

}  // namespace

int Attributes::SetAttr(Fid fid, const VekClntFileAttr& fattr, bool perm, VekClntFileAttr* retAttr,
                        bool flush) {
  // Nothing to change, so no setattr is sent; the attributes are read only if the caller wants
  // them.
  if (fattr.mask == 0) return retAttr != nullptr ? attrs_.GetAttr(fid, retAttr) : 0;

  TypedCall call(SetattrOp{
      {fid, fattr.mask}, &fattr, perm, access_.SkipOwnerAccessCheck(fattr.mask), retAttr});
  // Comes before the flush, so a request that is refused here costs no flush.
  int err = core_.calls().Prepare(call);
  if (err == 0) {
    // A write that fails here is reported to its writer.
    if (flush || (fattr.mask & TruncateBit)) (void)caches_.GetInodeTable().FlushBuffers(fid);
    err = call.Finish(core_.calls().Send(call), caches_);
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err),
               err, VEKT_FID(fid));
  }
  VEKT_TRACE(Client, Debug, "Setattr: exit %lld", err);
  return err;
}

int Attributes::DoSetAttr(SetattrRequest* req, SetattrResponse* resp, int mask) {
  TypedCall call(RawSetattrOp{req->node(), mask});
  // Must precede Prepare: the assignment replaces the whole message and would wipe out what
  // Prepare puts in.
  call.request = *req;
  if (const int err = core_.calls().Prepare(call)) return err;
  const int err = core_.calls().Send(call);
  // The caller gets the reply even when Send failed, but `resp` is untouched when Prepare did.
  resp->Swap(&call.reply);
  VEKT_TRACE(Client, Debug, "<SetAttr: mask %d err %d ", mask, err);
  return err;
}

int Attributes::DoUpdateAtime(Fid fid) { return core_.calls().Run(UpdateAtimeOp{fid}, caches_); }

int Attributes::GetFileSize(Fid fid, uint64_t* fileSize, const char* username) {
  *fileSize = 0;
  VEKT_TRACE(Client, Debug, ">GetFileSize: fid %llu.%llu.%llu", VEKT_FID(fid));
  return core_.calls().Run(GetFileSizeOp{fid, username, fileSize});
}

int Attributes::PunchHole(Fid fid, uint32_t sClusterIdx, uint32_t eClusterIdx,
                          VekClntFileAttr* fattr) {
  if (eClusterIdx < sClusterIdx) return EINVAL;
  // Widened before the 1 is added, since a last index of 4294967295 would wrap to 0 in 32 bits.
  // With 64 KiB clusters, indexes 2 to 4 give 3 clusters: start 131072, length 196608.
  const uint64_t clusters = uint64_t{eClusterIdx} + 1 - sClusterIdx;
  return core_.calls().Run(
      PunchHoleOp{fid, uint64_t{sClusterIdx} * ClusterSize, clusters * ClusterSize, fattr});
}

int Attributes::GetRootInfo(Fid* fid) { return core_.calls().Run(GetRootOp{fid}); }

}  // namespace vekt::fs

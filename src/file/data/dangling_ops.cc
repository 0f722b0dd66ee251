/*
 * Builds the requests that create, confirm and delete nameless files, and handles their replies.
 * Creation is the only one with results to store: its Apply checks the new fid, writes it out and
 * may replace the error. The other two merely trace how the call ended. Optional operands are left
 * out of the message when they are not set.
 */
#include "file/data/dangling_ops.h"

#include <cerrno>

namespace vekt::fs {

void CreateDanglingOp::Fill(Request& request) const {
  request.set_cid(cid);
  request.set_ftype(type);
  request.set_fsubtype(subtype);
  // Tests whether an index was given, not its value, so chunk 0 is sent too.
  if (chunkIndex) request.set_chunkindex(*chunkIndex);
  request.set_deleteaftersecs(kDeleteAfterSeconds);
  request.set_deleteflags(DeleteTypeMe);
  request.set_needrespattrs(false);
  SetattrMsg& sattr = *request.mutable_sattr();
  sattr.set_mode(0666);
  sattr.set_chunksize(chunkSize);
  sattr.set_cancompress(compress);
  // Without compression the field stays unset, whatever `compressor` holds.
  if (compress) sattr.set_compressortype(compressor);
  if (parent) {
    parent->CopyTo(request.mutable_parent());
    VEKT_TRACE(Client, Debug, "CreateDanglingWT parentFid %u.%u.%u", VEKT_FID(*parent));
  }
}

void CreateDanglingOp::Trace(TraceAs as) const {
  // The file has no fid until the server answers, so the trace shows the one made from the
  // container.
  VEKT_CALL_TRACE(as, "CreateDanglingWithTimeoutProc fid %llu.%llu.%llu", VEKT_FID(Target()));
}

int CreateDanglingOp::Apply(int err, const Reply& reply) const {
  // A success whose child has container 0 is turned into EIO, so *created never receives such a
  // fid.
  if (err == 0 && reply.child().cid() == 0) err = EIO;
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(Target()));
    return err;
  }
  *created = reply.child();
  // Null when the caller has no use for the snapshot id.
  if (snapId != nullptr) *snapId = reply.snapid();
  VEKT_TRACE(Client, Debug, "CreateDanglingWT retFid %u.%u.%u", VEKT_FID(*created));
  return 0;
}

void CreateConfirmOp::Fill(Request& request) const {
  child.CopyTo(request.mutable_childfid());
  request.set_ftype(FTRegular);
}

void CreateConfirmOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "CreateConfirmProc fid %llu.%llu.%llu", VEKT_FID(child));
}

// Returns nothing, so it can report the error but not change it.
void CreateConfirmOp::Apply(int err, const Reply& /*reply*/) const {
  if (err == 0) return;
  VEKT_TRACE(Client, Err, "CreateConfirmProc, failed with error %s(%lld) for fid %llu.%llu.%llu",
             STRERROR(err), err, VEKT_FID(child));
}

void DeleteDanglingOp::Fill(Request& request) const {
  child.CopyTo(request.mutable_childfid());
  request.set_ftype(FTRegular);
  request.set_minsnapid(minSnapId);
  request.set_needsconfirm(false);
}

void DeleteDanglingOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "DeleteDangling Proc fid %llu.%llu.%llu", VEKT_FID(child));
}

void DeleteDanglingOp::Apply(int err, const Reply& /*reply*/) const {
  if (err != 0) {
    VEKT_TRACE(Client, Err, "DeleteDangling failed for file, error %s(%lld)", STRERROR(err), err);
  } else {
    VEKT_TRACE(Client, Debug, "DeleteDangling: Success");
  }
}

}  // namespace vekt::fs

/*
 * Fills in, traces and closes the request that advises a server about a byte range of one fid.
 */
#include "file/data/advise_ops.h"

namespace vekt::fs {

void AdviseFidOp::Fill(Request& request) const {
  VEKT_TRACE(Client, Debug, "Send AdviseFidReq: fid %llu.%llu.%llu off %lld lenToAdvise %lld",
             VEKT_FID(fid), offset, length);
  fid.CopyTo(request.mutable_fid());
  request.set_type(willNeed ? ADVISE_FILE_WILLNEED : ADVISE_FILE_DONTNEED);
  request.set_offset(offset);
  request.set_count(length);
}

void AdviseFidOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "AdviseFileProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

// The reply is ignored and a failure is only logged, since advice leaves no state here to update
// or undo.
void AdviseFidOp::Apply(int err, const Reply& /*reply*/) const {
  if (err == 0) return;
  VEKT_TRACE(Client, Err, "AdviseFile failed for fid %llu.%llu.%llu, error %s(%lld)", VEKT_FID(fid),
             STRERROR(err), err);
}

}  // namespace vekt::fs

// The two imports as operations for the call drivers: a full load's segments (several spills of
// one tablet) and an incremental load's sorted bucket (one spill). The caller fills the request
// and owns the reply, which receives whatever the last try brought back. ERANGE and ESTALE from
// the server end the call at once: the import loop repairs those itself.
#pragma once

#include <cerrno>

#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/proc.h"
#include "cluster/fid.h"
#include "proto/dbserver.pb.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

template <typename RequestT, typename ReplyT>
struct ImportOp {
  using Request = RequestT;
  using Reply = ReplyT;
  // A snapshot's or a mirror's container has no master; its copies are asked.
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr bool kCheckServerAlive = false;

  Proc proc;
  Fid tablet;
  const RequestT* prepared = nullptr;
  const CredentialsMsg* creds = nullptr;
  ReplyT* out = nullptr;

  Proc Procedure(const ServerFeatures&) const { return proc; }
  Fid Target() const { return tablet; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const { request = *prepared; }
  bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
  void NoServer(int err) const {
    VEKT_TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu", proc.progId,
               proc.procId, tablet.cid);
    (void)err;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s tablet %u.%u.%u", proc.name, VEKT_FID(tablet));
  }
  int Apply(int err, Reply& reply) const {
    out->Swap(&reply);
    return err;
  }
};

using ImportSegmentOp = ImportOp<ImportSegmentRequest, ImportSegmentResponse>;
using ImportBucketOp = ImportOp<ImportBucketRequest, ImportBucketResponse>;

// Runs an import: 0 with the reply in `*op.out`, or a positive error, also when no server of the
// container could be bound and nothing was sent.
template <typename Op>
[[nodiscard]] int RunImport(CallLoop& calls, Op op) {
  TypedCall<Op> call(std::move(op));
  if (const int err = calls.Prepare(call)) return err;
  const CallResult result = calls.Send(call);
  const int finished = call.Finish(result);
  if (result.nothingSent) return result.err != 0 ? result.err : ENODEV;
  return finished;
}

}  // namespace vekt::fs

// Splitting, compacting and merging one tablet. The server decides how; the client names the
// tablet and reports the outcome.
#include "proto/dbserver.pb.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// One operation serves all three requests: the `requires` tests in Fill and Apply look at the
// message types at compile time, so a field that a message lacks costs nothing and needs no
// separate operation.
template <typename RequestT, typename ReplyT>
struct ReshapeOp : NamesItsFid<ReshapeOp<RequestT, ReplyT>> {
  using Request = RequestT;
  using Reply = ReplyT;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;

  // The callers use designated initialisers, which must follow the order of these fields.
  Proc proc;
  Fid tablet;
  ForcedCompactionType type = ForcedCompactionNone;  // Of a compaction only.
  bool* tooSmall = nullptr;                          // Of a split only.

  Proc Procedure(const ServerFeatures&) const { return proc; }
  Fid Target() const { return tablet; }
  void Fill(Request& request) const {
    tablet.CopyTo(request.mutable_tablet());
    if constexpr (requires { request.set_type(type); }) request.set_type(type);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s tablet %u.%u.%u", proc.name, VEKT_FID(tablet));
  }
  int Apply(int err, const Reply& reply) const {
    // The flag is written whatever `err` is, because it matters when the split has been refused.
    // The pointer is not tested, so an operation whose reply carries this field must set
    // `tooSmall`.
    if constexpr (requires { reply.regiontoosmall(); }) *tooSmall = reply.regiontoosmall();
    return err;
  }
};

// The traces of the three, which differ only in the operation's name; only a split has a
// refusal that `accept` may let pass.
template <typename Op>
int RunReshape(CallLoop& calls, const char* what, const Fid& tablet, Op op,
               bool (*accept)(int err, const Op&) = nullptr) {
  VEKT_TRACE(Client, Debug, "-- Enter %s -- region %llu.%llu.%llu", what, VEKT_FID(tablet));
  // The operation may be copied on its way, but `tooSmall` points at the caller's variable, so
  // `accept` reads what Apply stored there.
  int err = RunTableCall(calls, op);
  if (err != 0 && accept != nullptr && accept(err, op)) {
    // Neither a success nor a failure line: the caller chose to let this refusal pass.
    VEKT_TRACE(Client, Debug,
               "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
               "Ignoring the error as caller passed flag to ignore region too small error.",
               VEKT_FID(tablet));
    // The caller gets 0 here although the tablet was not split.
    err = 0;
  } else if (err == 0) {
    VEKT_TRACE(Client, Debug, "%s success", what);
  } else {
    VEKT_TRACE(Client, Err, "%s failed with error %s(%lld) for region %llu.%llu.%llu", what,
               STRERROR(err), err, VEKT_FID(tablet));
  }
  VEKT_TRACE(Client, Debug, "-- Exit %s -- region %llu.%llu.%llu", what, VEKT_FID(tablet));
  return err;
}

using SplitOp = ReshapeOp<TabletSplitRequest, TabletSplitResponse>;
using CompactOp = ReshapeOp<TabletCompactRequest, TabletCompactResponse>;
using MergeOp = ReshapeOp<TabletMergeRequest, TabletMergeResponse>;

}  // namespace

int TableAdmin::SplitTableRegion(const Fid& tablet, bool ignoreRegionTooSmallError) {
  bool tooSmall = false;
  SplitOp op{.proc = VEKT_DB_PROC(TabletSplitProc), .tablet = tablet, .tooSmall = &tooSmall};
  if (!ignoreRegionTooSmallError) return RunReshape(calls_, "SplitTableRegion", tablet, op);
  // The unary plus turns the lambda into a plain function pointer; without it the compiler could
  // not deduce `Op` from this argument. Both conditions must hold: EINVAL with the flag set
  // becomes 0, while EINVAL without it, or another error with it, is returned as it came.
  return RunReshape(
      calls_, "SplitTableRegion", tablet, op,
      +[](int err, const SplitOp& split) { return err == EINVAL && *split.tooSmall; });
}

int TableAdmin::PackTableRegion(const Fid& tablet, int comtype) {
  // Checked while still an int, before the cast below, so a number outside the enum ends here with
  // EINVAL and no request is sent.
  if (!ForcedCompactionType_IsValid(comtype)) {
    VEKT_TRACE(Client, Err, "PackTableRegion: invalid compaction type %d for region %llu.%llu.%llu",
               comtype, VEKT_FID(tablet));
    return EINVAL;
  }
  CompactOp op{.proc = VEKT_DB_PROC(TabletCompactProc),
               .tablet = tablet,
               .type = static_cast<ForcedCompactionType>(comtype)};
  return RunReshape(calls_, "PackTableRegion", tablet, op);
}

int TableAdmin::MergeTableRegion(const Fid& tablet) {
  // Leaves `type` and `tooSmall` at their defaults, as neither belongs to a merge.
  return RunReshape(calls_, "MergeTableRegion", tablet,
                    MergeOp{.proc = VEKT_DB_PROC(TabletMergeProc), .tablet = tablet});
}

}  // namespace vekt::fs

/*
 * Sends one blocking schema refresh through RunTableCall, on messages that stay the caller's. Fill
 * copies the caller's request into the call's own and stamps the tablet and version on it; Apply
 * swaps request and reply back out, and SchemaRefresh traces how it ended.
 */
#include "table/call/schema_refresh.h"

#include "proto/dbserver.pb.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct SchemaRefreshOp : NamesItsFid<SchemaRefreshOp> {
  using Request = SchemaRefreshRequest;
  using Reply = SchemaRefreshResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(SchemaRefreshProc);

  Fid tablet;
  uint64_t vn = 0;
  SchemaRefreshRequest* given = nullptr;
  SchemaRefreshResponse* out = nullptr;

  Fid Target() const { return tablet; }
  CallUser User() const { return CallUser::None(); }  // The caller's, already in the request.
  // The whole assignment comes first: done last, it would wipe the tablet and the version just
  // set.
  void Fill(Request& request) const {
    request = *given;
    tablet.CopyTo(request.mutable_tablet());
    request.set_vn(vn);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "SchemaRefreshProc tablet %u.%u.%u vn %llu", VEKT_FID(tablet), vn);
  }
  // Passes `err` through unchanged, so the caller gets both messages after a failed send too. If
  // Prepare fails, RunTableCall returns before this and neither message is touched.
  int Apply(int err, Reply& reply, Request& request) const {
    out->Swap(&reply);
    given->Swap(&request);
    return err;
  }
};

}  // namespace

int SchemaRefresh(CallLoop& calls, const Fid& tablet, uint64_t vn, SchemaRefreshRequest* request,
                  SchemaRefreshResponse* reply) {
  VEKT_TRACE(Table, Debug, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", VEKT_FID(tablet));
  const int err = RunTableCall(
      calls, SchemaRefreshOp{.tablet = tablet, .vn = vn, .given = request, .out = reply});
  if (err != 0) {
    VEKT_TRACE(Table, Err, "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(tablet));
  } else {
    VEKT_TRACE(Table, Debug, "SchemaRefresh: success");
  }
  VEKT_TRACE(Table, Debug, "-- Exit SchemaRefresh -- region %llu.%llu.%llu", VEKT_FID(tablet));
  return err;
}

}  // namespace vekt::fs

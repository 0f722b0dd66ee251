/*
 * Runs one blocking request about a tablet's replication state, using messages that the caller
 * owns. TabletSyncOp describes the call to the shared call machinery: its target, access,
 * procedure and final statuses. DBCheckTabletSyncStateRPC runs it, traces the outcome and returns
 * the result unchanged.
 */
#include "table/data/tablet_sync.h"

#include <string>

#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "table/call/table_call.h"
#include "table/data/caller_messages.h"
#include "table/data/failure_text.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct TabletSyncOp {
  using Request = TabletBucketReplTimeRequest;
  using Reply = TabletBucketReplTimeResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TabletBucketReplTimeRequestProc);
  static constexpr bool kCheckServerAlive = false;

  // Borrowed, which is enough because the call blocks until it has ended.
  const TableRef* table;
  Fid tablet;

  Fid Target() const { return tablet; }
  // The tracker's request carries the user it checks for.
  CallUser User() const { return CallUser::None(); }
  // The tracker's request names the tablet and the range.
  void Fill(Request& /*request*/) const {}
  // A status that sends the caller back to look up the tablet ends the call here, so it reaches
  // the caller as the result.
  bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
  void NoServer(int /*err*/) const {
    VEKT_TRACE(Table, Err, "Rpc failed, %lld.%lld, no server found for cid %llu", kProc.progId,
               kProc.procId, tablet.cid);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TabletBucketReplTimeRequestProc table %s tablet %u.%u.%u", table->name(),
                    VEKT_FID(tablet));
  }
};

}  // namespace

int DBCheckTabletSyncStateRPC(ClientCore& core, const TableRef& table,
                              TabletBucketReplTimeRequest* request,
                              TabletBucketReplTimeResponse* reply) {
  // Taken from the request itself, so the server is chosen by the same tablet that the request
  // names.
  const Fid tablet(*request->mutable_tabletfid());
  TypedCall<TabletSyncOp> call(TabletSyncOp{.table = &table, .tablet = tablet});
  const int err = RunOnCallerMessages(core.calls(), call, request, reply, [](auto&) {});
  // Results that only ask for a new tablet lookup are left out of the error trace; the debug trace
  // below still shows them.
  if (err != 0 && !NeedsTabletMapRefresh(err)) {
    // The text needs a positive errno, so -5 is described as 5, while the caller still gets -5.
    const std::string text = FailureText(err < 0 ? -err : err, request->creds().uid(), nullptr);
    VEKT_TRACE(Table, Err,
               "DBCheckTabletSyncStateRPC failed for table %s, error = %s, pfid %llu.%llu.%llu",
               table.name(), text, VEKT_FID(tablet));
  }
  VEKT_TRACE(Table, Debug, "-- Exit DBCheckTabletSyncStateRPC -- table %s, error = %s(%lld)",
             table.name(), STRERROR(err), err);
  return err;
}

}  // namespace vekt::fs

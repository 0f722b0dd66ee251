/*
 * Runs three single-row updates as blocking calls through one shared template. Each public
 * function picks its procedure and trace name and passes the caller's messages to RunRowUpdate,
 * which builds a TypedCall around a RowUpdateOp. That op supplies the target, the procedure and
 * the statuses that end the call; RunRowUpdate then traces a failure and returns the result with
 * its sign intact.
 */
#include "table/data/row_updates.h"

#include <string>
#include <type_traits>

#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "table/call/table_call.h"
#include "table/data/caller_messages.h"
#include "table/data/failure_text.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// What the three share: only the messages, the procedure and the texts differ. The table service
// has no record of the requests it served, so each of them, sent again, is carried out again.
template <typename RequestMsg, typename ReplyMsg>
struct RowUpdateOp {
  using Request = RequestMsg;
  using Reply = ReplyMsg;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr bool kCheckServerAlive = false;
  static constexpr bool kRepeatable = false;

  const TableRef* table;
  Fid tablet;
  Proc proc;

  Fid Target() const { return tablet; }
  Proc Procedure(const ServerFeatures& /*features*/) const { return proc; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void NoServer(int /*err*/) const {
    VEKT_TRACE(Table, Err, "Rpc failed, %lld.%lld, no server found for cid %llu", proc.progId,
               proc.procId, tablet.cid);
  }
  // The target is fixed for the whole call, so another try could not help once the tablet map is
  // out of date; the status goes back to the caller, and RunRowUpdate writes no error trace for
  // it.
  bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s table %s tablet %u.%u.%u", proc.name, table->name(), VEKT_FID(tablet));
  }
};

template <typename RequestMsg, typename ReplyMsg>
int RunRowUpdate(ClientCore& core, const TableRef& table, Fid tablet, Proc proc, const char* name,
                 RequestMsg* request, ReplyMsg* reply) {
  VEKT_TRACE(Table, Debug, "-- Enter %s -- table %s", name, table.name());
  using Op = RowUpdateOp<RequestMsg, ReplyMsg>;
  TypedCall<Op> call(Op{.table = &table, .tablet = tablet, .proc = proc});
  // The last argument is a hook for setting up the call, which a scan uses to attach its reply
  // block; these updates have nothing to attach.
  const int err = RunOnCallerMessages(core.calls(), call, request, reply, [](auto&) {});
  if (err != 0 && !NeedsTabletMapRefresh(err)) {
    // A negative err is flipped for the text only: -5 is described as 5, while -5 is still what
    // the caller gets. The access details are passed as null when the reply has none.
    const std::string text = FailureText(err < 0 ? -err : err, request->creds().uid(),
                                         reply->has_accessresp() ? &reply->accessresp() : nullptr);
    if constexpr (std::is_same_v<RequestMsg, CheckAndPutRequest>) {
      VEKT_TRACE(Table, Err, "DBCheckAndPutRPC failed for table %s, error: %s, pfid %llu.%llu.%llu",
                 table.name(), text, VEKT_FID(request->tablet()));
    } else {
      VEKT_TRACE(Table, Err, "%s failed for table %s, error = %s, pfid %llu.%llu.%llu", name,
                 table.name(), text, VEKT_FID(request->tablet()));
    }
  }
  VEKT_TRACE(Table, Debug, "-- Exit %s -- table %s, error = %s(%lld)", name, table.name(),
             STRERROR(err), err);
  return err;
}

}  // namespace

int DBCheckAndPutRPC(ClientCore& core, const TableRef& table, Fid tablet,
                     CheckAndPutRequest* request, CheckAndPutResponse* reply) {
  return RunRowUpdate(core, table, tablet, VEKT_DB_PROC(CheckAndPutProc), "DBCheckAndPutRPC",
                      request, reply);
}

int DBIncrementRPC(ClientCore& core, const TableRef& table, Fid tablet, IncrementRequest* request,
                   IncrementResponse* reply) {
  // Counted before the call and once per call, so an increment that fails is counted too.
  ++ClientCounters().incrnumrows;
  return RunRowUpdate(core, table, tablet, VEKT_DB_PROC(IncrementProc), "DBIncrementRPC", request,
                      reply);
}

int DBAppendRPC(ClientCore& core, const TableRef& table, Fid tablet, AppendRequest* request,
                AppendResponse* reply) {
  // As with increments, the count goes up whatever the result.
  ++ClientCounters().appnumrows;
  return RunRowUpdate(core, table, tablet, VEKT_DB_PROC(AppendProc), "DBAppendRPC", request, reply);
}

}  // namespace vekt::fs

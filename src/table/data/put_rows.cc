/*
 * Runs a put batch or an update-and-get from start to end on the calling thread. Each call wraps
 * the caller's rows in a SealedPayload on the stack, builds a typed call around an op that points
 * at it, and lets RunOnCallerMessages drive the tries. For each try the op's PrepareTry seals the
 * rows if wanted and attaches them as the request's data. Both update-and-get entry points share
 * one body, in which a flag picks the procedure and the traces.
 */
#include "table/data/put_rows.h"

#include <cerrno>
#include <string>

#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/caller_messages.h"
#include "table/data/payload_key.h"
#include "table/data/put_try.h"
#include "table/data/sealed_payload.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The op for both update-and-get procedures; `proc` and `name` tell them apart. `table` and
// `payload` are borrowed and must outlive the call. It has no User of its own, unlike PutOp, so
// the calling thread's credentials are filled in.
struct UpdateAndGetOp {
  using Request = UpdateAndGetRequest;
  using Reply = UpdateAndGetResponse;
  // A snapshot or a mirror cannot take the update, so its copies are never asked.
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr bool kCheckServerAlive = false;

  const TableRef* table;
  Fid tablet;
  SealedPayload* payload;
  bool seal;  // The rows travel encrypted.
  Proc proc;
  const char* name;  // Of the call, in traces.
  // Counts the tries that reached PrepareTry, even one whose sealing then failed.
  int tries = 0;
  // Names no server until a try is prepared, so UpdateAndGet checks its binding before tracing an
  // ENOSYS.
  CallTry lastTry = {};
  TryTimer timer = {};

  Fid Target() const { return tablet; }
  // The server's features do not matter here: UpdateAndGet fixed the procedure when it built the
  // op.
  Proc Procedure(const ServerFeatures& /*features*/) const { return proc; }
  CallOptions Options() const { return {.table = table->attributes}; }

  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void NoServer(int /*err*/) const {
    if (proc.procId == JsonUpdateAndGetProc) {
      VEKT_TRACE(Table, Err,
                 "DBJsonUpdateAndGetRPC failed on table %s, no server found for cid %llu",
                 table->name(), tablet.cid);
    } else {
      VEKT_TRACE(Table, Err, "DBUpdateAndGetRPC failed on table %s, no server found for cid %llu",
                 table->name(), tablet.cid);
    }
  }

  // An error from here is the sealing's, returned before the timer starts or any data is attached.
  int PrepareTry(const CallTry& attempt, Request& request, SendOptions& send) {
    ++tries;
    lastTry = attempt;
    VEKT_TRACE(Table, Debug, "%s: wire encryption from policies is %s", name,
               table->inode.wireEncryptionFromPolicies ? "enabled" : "disabled");
    if (seal) {
      if (const int err = SealForTry(*payload, attempt.binding, name)) return err;
      // Set again for each try, with the same values, since only the first one seals.
      request.set_encryptedlength(payload->encryptedLength());
      request.mutable_putencryptkey()->set_key(payload->key());
    }
    timer.Start();  // The sealing is not the server's time.
    // Must follow the sealing, after which ToSend yields the encrypted iovecs.
    send.requestData = payload->ToSend();
    // Counts the first row's mutations at each try: 3 mutations sent in 2 tries add 6.
    if (request.rows_size() > 0) ClientCounters().putnumrows += request.rows(0).mutations_size();
    return 0;
  }

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s table %s tablet %u.%u.%u", proc.name, table->name(), VEKT_FID(tablet));
  }
};

// The first row's mutation count, for the traces; the check keeps rows(0) from being read in a
// request without rows.
int MutationsOfFirstRow(const UpdateAndGetRequest& request) {
  return request.rows_size() > 0 ? request.rows(0).mutations_size() : 0;
}

// The body of both update-and-get calls. The result is the driver's, unchanged: the checks after
// the call only decide what is traced.
int UpdateAndGet(ClientCore& core, const TableRef& table, Fid tablet, UpdateAndGetRequest* request,
                 UpdateAndGetResponse* reply, std::span<const iovec> rows, bool json) {
  const char* const name = json ? "DBJsonUpdateAndGetRPC" : "DBUpdateAndGetRPC";
  if (json) {
    VEKT_TRACE(Table, Debug, "-- Enter DBJsonUpdateAndGetRPC -- table %s", table.name());
  } else if (VEKT_TRACE_ON(Table, Debug)) {
    // The user whose credentials the call fills in.
    uint32_t uid = 0;
    (void)core.GetCallerUid(nullptr, &uid);
    VEKT_TRACE(Table, Debug,
               "-- Enter DBUpdateAndGetRPC -- table %s, userid %llu, tablet%llu.%llu.%llu, rows "
               "size = %lld, compressedRowWithCond size = %lld",
               table.name(), uid, VEKT_FID(tablet), request->rows_size(),
               MutationsOfFirstRow(*request));
  }
  // Declared before `call`, whose op points at it, so it is destroyed after it.
  SealedPayload payload(rows);
  TypedCall<UpdateAndGetOp> call(UpdateAndGetOp{
      .table = &table,
      .tablet = tablet,
      .payload = &payload,
      .seal = WantsSealing(core, table),
      .proc = json ? VEKT_DB_PROC(JsonUpdateAndGetProc) : VEKT_DB_PROC(UpdateAndGetProc),
      .name = name});
  const int err = RunOnCallerMessages(core.calls(), call, request, reply, [](auto&) {});
  if (err == 0) {
    // A negative value means there is no slowness to report. PrepareTry starts the timer at each
    // try, so the time excludes earlier tries and back-offs.
    if (const int64_t millis = call.op.timer.SlowMillis(); millis >= 0 && !json) {
      VEKT_TRACE(Table, Err,
                 "DBUpdateAndGetRPC for table %s, server %s tablet %llu.%llu.%llu, took %lld ms",
                 table.name(), call.op.lastTry.binding->GetPeerSockAddr(), VEKT_FID(tablet),
                 millis);
    }
  } else if (err == ENOSYS && !json && call.op.lastTry.binding != nullptr) {
    // The binding was checked because the trace names the server, and a call that found none has
    // no binding to ask.
    VEKT_TRACE(Table, Err,
               "DBUpdateAndGetRPC for table %s, server %s retry %lld failed with err %lld",
               table.name(), call.op.lastTry.binding->GetPeerSockAddr(), call.op.tries, err);
  }
  if (json) {
    VEKT_TRACE(Table, Debug, "-- Exit DBJsonUpdateAndGetRPC -- table %s, error = %s(%lld)",
               table.name(), STRERROR(err), err);
  } else {
    VEKT_TRACE(Table, Debug, "-- Exit DBUpdateAndGetRPC -- table %s, error = %s(%lld), rows = %lld",
               table.name(), STRERROR(err), err, MutationsOfFirstRow(*request));
  }
  return err;
}

}  // namespace

// PutOp does the work particular to a put: its Fill picks the service from the rows, and its Apply
// notes rows that met ENODEV and traces a slow server. So nothing is checked here after the call,
// unlike in UpdateAndGet.
int DBPutRPC(ClientCore& core, const TableRef& table, Fid tablet, PutRequest* request,
             PutResponse* reply, std::span<const iovec> rows) {
  VEKT_TRACE(Table, Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
             table.name(), VEKT_FID(tablet), request->compressedrows_size());
  SealedPayload payload(rows);
  TypedCall<PutOp> call(PutOp{.core = &core,
                              .table = &table,
                              .tablet = tablet,
                              .payload = &payload,
                              .seal = WantsSealing(core, table)});
  const int err = RunOnCallerMessages(core.calls(), call, request, reply, [](auto&) {});
  VEKT_TRACE(Table, Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld),rows = %lld",
             table.name(), STRERROR(err), err, request->compressedrows_size());
  return err;
}

// The wide-column form, which also traces a slow server and ENOSYS.
int DBUpdateAndGetRPC(ClientCore& core, const TableRef& table, Fid tablet,
                      UpdateAndGetRequest* request, UpdateAndGetResponse* reply,
                      std::span<const iovec> rows) {
  return UpdateAndGet(core, table, tablet, request, reply, rows, /*json=*/false);
}

// The document form; slow tries and ENOSYS get no trace of their own.
int DBJsonUpdateAndGetRPC(ClientCore& core, const TableRef& table, Fid tablet,
                          UpdateAndGetRequest* request, UpdateAndGetResponse* reply,
                          std::span<const iovec> rows) {
  return UpdateAndGet(core, table, tablet, request, reply, rows, /*json=*/true);
}

}  // namespace vekt::fs

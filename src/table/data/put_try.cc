/*
 * Holds the steps of a put and a way to send its first try without waiting. PutOp's steps serve
 * the blocking driver and PutTry alike: they pick the procedure, seal and attach the rows, and
 * read the row statuses. PutTry::Send swaps the caller's messages into the call and sends to the
 * cached server. Finish or, when it declines, Rest then makes the put's result and swaps the
 * messages back.
 */
#include "table/data/put_try.h"

#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/zsiserver.pb.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/caller_messages.h"
#include "table/data/not_on_node.h"
#include "table/data/payload_key.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A put of rows with object-store index information goes to the index service.
Proc PutProcedure(const PutRequest& request) {
  // One row with index information sends the whole batch to the index service; an empty batch goes
  // to the database service.
  for (const CompressedRow& row : request.compressedrows()) {
    if (row.has_zsirowinfo()) return VEKT_ZSI_PROC(ZSIPutProc);
  }
  return VEKT_DB_PROC(PutProc);
}

// The result of the whole call, after a try that the server answered or the driver's last.
int Finished(TypedCall<PutOp>& call, const CallResult& sent) {
  const int err = TableCallResult(sent, call.Finish(sent));
  // Counts the rows in the call's own request, so this must run before GiveBack swaps them out.
  VEKT_TRACE(Table, Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld),rows = %lld",
             call.op.table->name(), STRERROR(err), err, call.request.compressedrows_size());
  return err;
}

}  // namespace

// Needs the caller's rows already in `request`, and must run before Procedure, which returns the
// `proc` set here.
void PutOp::Fill(Request& request) {
  tablet.CopyTo(request.mutable_tablet());
  proc = PutProcedure(request);
}

void PutOp::NoServer(int /*err*/) const {
  VEKT_TRACE(Table, Err, "DBPutRPC failed on table %s, no server found for cid %llu", table->name(),
             tablet.cid);
}

int PutOp::PrepareTry(const CallTry& attempt, Request& request, SendOptions& send) {
  // Recorded before the sealing can fail; Apply later takes the server to note or trace from it.
  lastTry = attempt;
  if (seal) {
    if (const int err = SealForTry(*payload, attempt.binding, "DBPutRPC")) return err;
    request.set_encryptedlength(payload->encryptedLength());
    request.mutable_putkey()->set_key(payload->key());
  }
  timer.Start();  // The sealing is not the server's time.
  send.requestData = payload->ToSend();
  // Counted per try: 10 rows sent in 2 tries add 20.
  ClientCounters().putnumrows += request.compressedrows_size();
  return 0;
}

// Failed rows leave the result at 0; their statuses stay in the reply for the caller.
int PutOp::Apply(const CallResult& result, Reply& reply) {
  if (result.err != 0 || result.nothingSent) return result.err;
  for (const int status : reply.row_status()) {
    if (status != ENODEV) continue;
    // The first ENODEV is enough: statuses 0, ENODEV, ENODEV note the server once.
    NoteNotOnNode(*core, tablet.cid, lastTry);
    break;
  }
  if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Table, Err, "PutRPC for table %s, server %s tablet %llu.%llu.%llu, took %lld ms",
               table->name(), lastTry.binding->GetPeerSockAddr(), VEKT_FID(tablet), millis);
  }
  return 0;
}

void PutOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "%s table %s tablet %u.%u.%u", proc.name, table->name(), VEKT_FID(tablet));
}

// The op points at the members `table_` and `payload_`, not at the arguments. Both are declared
// before `call_`, so they are built first and outlive it.
PutTry::PutTry(ClientCore& core, const TableRef& table, Fid tablet, PutRequest* request,
               PutResponse* reply, std::span<const iovec> rows)
    : core_(core),
      table_(table),
      request_(request),
      reply_(reply),
      payload_(rows),
      call_(PutOp{.core = &core,
                  .table = &table_,
                  .tablet = tablet,
                  .payload = &payload_,
                  .seal = WantsSealing(core, table)}) {}

bool PutTry::Send(CallbackFunc* done, void* arg) {
  const Fid fid = call_.Target();
  VEKT_TRACE(Table, Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
             table_.name(), VEKT_FID(fid), request_->compressedrows_size());
  CallTry attempt{.isUpdate = IsUpdate(PutOp::kAccess)};
  attempt.binding =
      core_.GetCidCache().GetCachedBinding(fid.cid, attempt.isUpdate, &attempt.serverId);
  // Nothing is swapped yet, so there is nothing to give back; the later failures must call
  // GiveBack.
  if (attempt.binding == nullptr) return false;
  call_.request.Swap(request_);
  LendReply(call_.reply, reply_);
  SendOptions send;
  if (call_.Prepare(core_) != 0) {
    GiveBack();
    return false;
  }
  // Asked only after Prepare, as the procedure depends on the filled request.
  attempt.proc = call_.Procedure(core_.features());
  if (VEKT_TRACE_ON(Client, Debug)) {
    VEKT_TRACE(Client, Debug, "%s to fileserver %s", attempt.proc.name,
               attempt.binding->GetPeerSockAddr());
    call_.Trace(TraceAs::kDebug);
  }
  if (call_.PrepareTry(attempt, send) != 0) {
    // The rows could not be sealed: the blocking call meets the same failure and reports it.
    GiveBack();
    return false;
  }
  // The try may have ended, and its owner gone on, before this returns.
  sent_.Send(attempt, &call_.request, &call_.reply, send, done, arg);
  return true;
}

bool PutTry::Finish(int* result) {
  // Leaves the messages in the call, where Rest needs them.
  if (!sent_.Answered(call_)) return false;
  *result = Finished(call_, CallResult{});
  GiveBack();
  return true;
}

// Only for a try that Finish declined: SendAfter takes up the try already made instead of sending
// a first one.
int PutTry::Rest() {
  const int result = Finished(call_, core_.calls().SendAfter(call_, sent_.Made()));
  GiveBack();
  return result;
}

// A swap, so it runs once per Send that took the messages; a second run would undo the first.
void PutTry::GiveBack() {
  call_.request.Swap(request_);
  call_.reply.Swap(reply_);
}

}  // namespace vekt::fs

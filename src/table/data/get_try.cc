/*
 * Finishes gets in GetOp, and in GetTry makes the first try of one as a single send on a cached
 * binding. Send starts it; once the try has ended, Finish either settles the result or returns
 * false, and Rest then hands the made try to the full driver to go on from. The caller's messages
 * are swapped into the call by Send and come back through GiveBack when it fails or the call ends.
 */
#include "table/data/get_try.h"

#include "base/arena.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/block_layouts.h"
#include "table/data/caller_messages.h"
#include "table/data/not_on_node.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {

CallOptions GetOp::Options() const { return {.table = table->attributes}; }

void GetOp::NoServer(int /*err*/) const {
  VEKT_TRACE(Table, Err, "Get failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
             table->name(), tablet.cid, VEKT_FID(tablet));
}

// An error returns before `block` is touched, and so does a block that fails to open.
int GetOp::Apply(const CallResult& result, Reply& reply) {
  if (result.err != 0 || result.nothingSent) return result.err;
  for (const GetResponse_Row& row : reply.rows()) {
    // A row's ENODEV does not fail the call: it stays in the row for the caller. The first one is
    // enough to note the server of the last try.
    if (row.row_status() != ENODEV) continue;
    NoteNotOnNode(*core, tablet.cid, reading.last);
    break;
  }
  std::span<const uint8_t> plain;
  if (const int err = reading.incoming->Open("DBGetRPC", &plain, ReplyBlock::FromArena, arena)) {
    return err;
  }
  *block = {const_cast<uint8_t*>(plain.data()), plain.size()};
  if (const int64_t millis = reading.timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Table, Err, "GetRPC for table %s, server %s tablet %llu.%llu.%llu, took %lld ms",
               table->name(), reading.last.binding->GetPeerSockAddr(), VEKT_FID(tablet), millis);
  }
  return 0;
}

void GetOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "GetProc table %s tablet %u.%u.%u", table->name(), VEKT_FID(tablet));
}

BlockLayout LayoutOfGetReply(const void* reply) {
  return GetBlockLayout(*static_cast<const GetResponse*>(reply));
}

// The block points at the call's reply and the operation points back at the block, so a GetTry
// must stay at one address from here on. Members are initialized in the order of their
// declaration, whatever the order of this list.
GetTry::GetTry(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
               GetResponse* reply, iovec* block, Arena* arena)
    : core_(core),
      request_(request),
      reply_(reply),
      call_(
          GetOp{.core = &core, .table = &table, .tablet = tablet, .block = block, .arena = arena}),
      incoming_(LayoutOfGetReply, &call_.reply, ReplyBlock::FromArena, arena),
      kept_(call_.reply, incoming_) {
  call_.op.reading.incoming = &incoming_;
}

// False means that nothing was sent, `done` will not be called and the messages are the caller's
// again.
bool GetTry::Send(CallbackFunc* done, void* arg) {
  const Fid fid = call_.Target();
  CallTry attempt{.proc = call_.Procedure(core_.features()), .isUpdate = IsUpdate(GetOp::kAccess)};
  // A copy's gets go to its replicas, which the full driver finds.
  attempt.binding =
      core_.GetCidCache().GetCachedBindingOfOriginal(fid.cid, attempt.isUpdate, &attempt.serverId);
  // Nothing has been swapped yet, so this return needs no GiveBack; the later ones do.
  if (attempt.binding == nullptr) return false;
  call_.request.Swap(request_);
  LendReply(call_.reply, reply_);
  SendOptions send;
  if (call_.Prepare(core_) != 0 || call_.PrepareTry(attempt, send) != 0) {
    GiveBack();
    return false;
  }
  // Sent as a lone buffer, which travels as the message.
  const size_t size = call_.request.ByteSizeLong();
  // The bytes sit in members, not locals, because the send may still need them after this returns.
  // A request larger than the fixed buffer goes to the growing one; one of exactly its size still
  // fits.
  uint8_t* bytes = requestBytes_.data();
  if (size > requestBytes_.size()) {
    largeRequest_.resize(size);
    bytes = reinterpret_cast<uint8_t*>(largeRequest_.data());
  }
  if (!call_.request.SerializeToArray(bytes, static_cast<int>(size))) {
    GiveBack();
    return false;
  }
  requestData_ = {bytes, size};
  // The span only points at `requestData_`, which is a member for the same reason.
  send.requestData = {&requestData_, 1};
  kept_.Begin(send);
  // The try may have ended, and its owner gone on, before this returns.
  sent_.Send(attempt, /*request=*/nullptr, &call_.reply, send, done, arg);
  return true;
}

// The outcome of unpacking is recorded before the try is judged. On false, `result` is unset and
// the messages stay in the call, where Rest needs them.
bool GetTry::Finish(int* result) {
  sent_.Unpacked(kept_.Unpack(sent_.Made().err));
  if (!sent_.Answered(call_)) return false;
  const CallResult sent;
  *result = TableCallResult(sent, call_.Finish(sent));
  GiveBack();
  return true;
}

Async GetTry::Rest() {
  // A copy in the coroutine's frame, as the driver is given its address across the co_await.
  const MadeTry made = sent_.Made();
  CallResult sent;
  sent.err = co_await FsrvComms::SendRequestToFsrv(core_, call_, &sent, false, &made);
  const int result = TableCallResult(sent, call_.Finish(sent));
  GiveBack();
  co_return result;
}

// A second call would swap the messages back into the call, so each Send that swapped them is
// matched by exactly one.
void GetTry::GiveBack() {
  call_.request.Swap(request_);
  call_.reply.Swap(reply_);
}

}  // namespace vekt::fs

#include "table/data/get_try.h"

#include "base/arena.h"
#include "cluster/call/client_stats.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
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

int GetOp::Apply(const CallResult& result, Reply& reply) {
  if (result.err != 0 || result.nothingSent) return result.err;
  for (const GetResponse_Row& row : reply.rows()) {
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

GetTry::GetTry(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
               GetResponse* reply, iovec* block, Arena* arena)
    : core_(core),
      request_(request),
      reply_(reply),
      call_(
          GetOp{.core = &core, .table = &table, .tablet = tablet, .block = block, .arena = arena}),
      incoming_(LayoutOfGetReply, &call_.reply, ReplyBlock::FromArena, arena) {
  call_.op.reading.incoming = &incoming_;
}

bool GetTry::Send(CallbackFunc* done, void* arg) {
  const Fid fid = call_.Target();
  CidCache& cache = core_.GetCidCache();
  // A copy's gets go to its replicas, which the full driver finds.
  if (cache.IsSnapOrMirror(fid.cid)) return false;
  attempt_ = {.proc = call_.Procedure(core_.features()), .isUpdate = IsUpdate(GetOp::kAccess)};
  attempt_.binding = cache.GetCachedBinding(fid.cid, attempt_.isUpdate, &attempt_.serverId);
  if (attempt_.binding == nullptr) return false;
  call_.request.Swap(request_);
  LendReply(call_.reply, reply_);
  SendOptions send;
  if (call_.Prepare(core_) != 0 || call_.PrepareTry(attempt_, send) != 0) {
    GiveBack();
    return false;
  }
  // Sent as a lone buffer, which travels as the message.
  const size_t size = call_.request.ByteSizeLong();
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
  send.requestData = {&requestData_, 1};
  done_ = done;
  doneArg_ = arg;
  send.asyncCB = Replied;
  send.asyncCBarg = this;
  ClientStatsRpcStart(attempt_.proc.progId, attempt_.proc.procId);
  // The try may have ended, and its owner gone on, before this returns.
  (void)RpcThr::SendRequest(attempt_.binding, attempt_.proc.progId, attempt_.proc.procId,
                            /*request=*/nullptr, &call_.reply, send);
  return true;
}

void GetTry::Replied(void* arg, int err) {
  auto& self = *static_cast<GetTry*>(arg);
  self.err_ = err;
  self.done_(self.doneArg_, 0);
}

bool GetTry::Finish(int* result) {
  ClientStatsRpcEnd(attempt_.proc.progId, attempt_.proc.procId);
  if (err_ != 0 || call_.Status() != 0) return false;
  VEKT_TRACE(Client, Debug, "Successfully received response from %s to rpc %lld.%lld",
             attempt_.binding->GetPeerSockAddr(), attempt_.proc.progId, attempt_.proc.procId);
  const CallResult sent;
  *result = TableCallResult(sent, call_.Finish(sent));
  GiveBack();
  return true;
}

Async GetTry::Rest() {
  const FsrvComms::MadeTry made{.attempt = attempt_, .err = err_};
  CallResult sent;
  sent.err = co_await FsrvComms::SendRequestToFsrv(core_, call_, &sent, false, &made);
  const int result = TableCallResult(sent, call_.Finish(sent));
  GiveBack();
  co_return result;
}

void GetTry::GiveBack() {
  call_.request.Swap(request_);
  call_.reply.Swap(reply_);
}

}  // namespace vekt::fs

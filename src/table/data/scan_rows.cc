#include "table/data/scan_rows.h"

#include <cerrno>
#include <new>

#include "cluster/call/call.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/dbserver.pb.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/block_layouts.h"
#include "table/data/block_try.h"
#include "table/data/caller_messages.h"
#include "table/data/reply_block.h"
#include "table/data/scan_reply.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Room for the bytes of a reply, in the caller's buffer if it is large enough, else in a new one
// of exactly that size that takes its place.
uint8_t* InBuffer(void* arg, size_t bytes) {
  ScanBuffer& buffer = *static_cast<ScanBuffer*>(arg);
  if (buffer.capacity < bytes) {
    VEKT_TRACE(Table, Debug,
               "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
               "previously allocated; freeing buffer at (%p)",
               bytes, buffer.capacity, buffer.data.get());
    std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[bytes]);
    if (!larger) return nullptr;
    buffer.data = std::move(larger);
    buffer.capacity = bytes;
  }
  return buffer.data.get();
}

// A fresh buffer for the rows opened, which replaces the caller's once they have opened.
uint8_t* Fresh(void* arg, size_t bytes) {
  auto& fresh = *static_cast<std::unique_ptr<uint8_t[]>*>(arg);
  fresh.reset(new (std::nothrow) uint8_t[bytes]);
  return fresh.get();
}

struct ScanOp {
  using Request = ScanRequest;
  using Reply = ScanResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ScanProc);
  static constexpr bool kCheckServerAlive = false;

  const TableRef* table;
  Fid tablet;
  ScanBuffer* buffer;
  ScanReplyReader* reader;
  BlockTry block = {};

  Fid Target() const { return tablet; }
  // The scanner's request carries its credentials.
  CallUser User() const { return CallUser::None(); }
  CallOptions Options() const { return {.table = table->attributes}; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void NoServer(int /*err*/) const {
    VEKT_TRACE(Table, Err,
               "Scan failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
               table->name(), tablet.cid, VEKT_FID(tablet));
  }

  void PrepareTry(const CallTry& attempt, Request& /*request*/, SendOptions& send) {
    block.Begin(attempt, send);
    send.parseCB = ScanReplyReader::ParseCB;
    send.parseCBArg = reader;
  }
  int Status(const Reply& reply) const { return block.Status(reply.status()); }

  int Apply(const CallResult& result, Reply& /*reply*/) {
    if (result.err != 0 || result.nothingSent) return result.err;
    if (const int64_t millis = block.timer.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Table, Err, "ScanRPC for table %s, server %s tablet %llu.%llu.%llu, took %lld ms",
                 table->name(), block.last.binding->GetPeerSockAddr(), VEKT_FID(tablet), millis);
    }
    std::unique_ptr<uint8_t[]> fresh;
    std::span<const uint8_t> plain;
    if (const int err = block.incoming->Open("DBScanRPC", &plain, Fresh, &fresh, &tablet))
      return err;
    if (fresh) {
      buffer->data = std::move(fresh);
      buffer->capacity = plain.size();
    }
    buffer->length = plain.size();
    return 0;
  }

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ScanProc table %s tablet %u.%u.%u", table->name(), VEKT_FID(tablet));
  }
};

BlockLayout ScanLayout(const void* reader) {
  const auto& read = *static_cast<const ScanReplyReader*>(reader);
  return ScanBlockLayout(*read.reply(), *read.rows());
}

void TraceExit(const TableRef& table, int err) {
  VEKT_TRACE(Table, Debug, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table.name(),
             STRERROR(err), err);
}

ServerBindings BindingsOf(ClientCore& core, Fid tablet) {
  int err = 0;
  return core.GetCidCache().GetAllBindings(tablet.cid, /*isUpdate=*/true, &err);
}

}  // namespace

int DBScanRPC(ClientCore& core, const TableRef& table, Fid tablet, ScanRequest* request,
              ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer,
              ServerBindings* bindings) {
  VEKT_TRACE(Table, Debug, "-- Enter DBScanRPC -- table %s", table.name());
  if (bindings != nullptr) *bindings = {};
  TypedCall<ScanOp> call(ScanOp{.table = &table, .tablet = tablet, .buffer = buffer});
  rows->Clear();
  ScanReplyReader reader(&call.reply, rows);
  call.op.reader = &reader;
  ReplyBlock incoming(ScanLayout, &reader, InBuffer, buffer);
  const int err =
      RunOnCallerMessages(core.calls(), call, request, reply,
                          [&](TypedCall<ScanOp>& c) { c.op.block.incoming = &incoming; });
  TraceExit(table, err);
  if (err == 0 && bindings != nullptr) *bindings = BindingsOf(core, tablet);
  return err;
}

Async DBScanAsync(ClientCore& core, const TableRef& table, Fid tablet, ScanRequest* request,
                  ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer,
                  ServerBindings* bindings) {
  VEKT_TRACE(Table, Debug, "-- Enter DBScanRPC -- table %s", table.name());
  if (bindings != nullptr) *bindings = {};
  TypedCall<ScanOp> call(ScanOp{.table = &table, .tablet = tablet, .buffer = buffer});
  rows->Clear();
  ScanReplyReader reader(&call.reply, rows);
  call.op.reader = &reader;
  ReplyBlock incoming(ScanLayout, &reader, InBuffer, buffer);
  const int err = co_await RunOnCallerMessagesAsync(
      core, call, request, reply, [&](TypedCall<ScanOp>& c) { c.op.block.incoming = &incoming; });
  TraceExit(table, err);
  // The server's bindings are in the cache after the call, but for a record dropped or expired
  // meanwhile, whose lookup may wait for the cluster and so runs off the queue.
  if (err == 0 && bindings != nullptr) {
    *bindings = core.GetCidCache().GetCachedAllBindings(tablet.cid, /*isUpdate=*/true);
    if (bindings->empty()) {
      (void)co_await Blocking([&] {
        *bindings = BindingsOf(core, tablet);
        return 0;
      });
    }
  }
  co_return err;
}

int ScanRespStatus(const void* reply) {
  return reply == nullptr ? -1 : static_cast<const ScanResponse*>(reply)->status();
}

}  // namespace vekt::fs

/*
 * Gets blocks of cells in two ways. The single-tablet gets run a GetOp through the retrying
 * driver, with the caller's messages swapped into the call, and GetOp::Apply opens the block. The
 * multi-tablet get makes one Transmit on the binding it is given and then takes the reply through
 * status, check, opening and cutting itself. Either way the ReplyBlock is built before sending,
 * around a layout function that reads the reply message.
 */
#include "table/data/get_rows.h"

#include <cerrno>

#include "base/arena.h"
#include "base/iov_array.h"
#include "cluster/call/call_loop.h"
#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/block_layouts.h"
#include "table/data/block_try.h"
#include "table/data/caller_messages.h"
#include "table/data/get_try.h"
#include "table/data/not_on_node.h"
#include "table/data/reply_block.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// For the trace only: 0 stands for a request without credentials as well as for uid 0.
uint64_t UidOf(const GetRequest& request) {
  return request.has_creds() ? request.creds().uid() : 0;
}

// Carries the number of requests through the block's single `const void*` argument, since the
// reply alone cannot show that a response is lacking. It holds a pointer to the reply, so the
// layout is worked out from what the message contains at the time of asking.
struct MultiGetLayout {
  const MultiTabletGetResponse* reply;
  int numRequests;

  static BlockLayout Of(const void* arg) {
    const auto& self = *static_cast<const MultiGetLayout*>(arg);
    VEKT_TRACE(Table, Debug, "Number of requests %d responses %d", self.numRequests,
               self.reply->responses_size());
    return MultiGetBlockLayout(*self.reply, self.numRequests);
  }
};

}  // namespace

int DBGetRPC(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
             GetResponse* reply, iovec* block, Arena* arena) {
  VEKT_TRACE(Table, Debug, "-- Enter DBGetRPC -- table %s, userid %llu", table.name(),
             UidOf(*request));
  TypedCall<GetOp> call(
      GetOp{.core = &core, .table = &table, .tablet = tablet, .block = block, .arena = arena});
  // The layout reads `call.reply`, not `reply`: the messages are swapped for the length of the
  // call, and the rows are parsed into the call's own. As the block needs that address, it is
  // built after the operation, which learns of it in the set-up step, before Prepare.
  ReplyBlock incoming(LayoutOfGetReply, &call.reply, ReplyBlock::FromArena, arena);
  const int err = RunOnCallerMessages(core.calls(), call, request, reply, [&](TypedCall<GetOp>& c) {
    c.op.reading.incoming = &incoming;
  });
  VEKT_TRACE(Table, Debug, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", table.name(),
             STRERROR(err), err);
  return err;
}

Async DBGetAsync(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
                 GetResponse* reply, iovec* block, Arena* arena) {
  TypedCall<GetOp> call(
      GetOp{.core = &core, .table = &table, .tablet = tablet, .block = block, .arena = arena});
  // The call and the block live in the coroutine's frame, so the pointers between them hold across
  // the co_await.
  ReplyBlock incoming(LayoutOfGetReply, &call.reply, ReplyBlock::FromArena, arena);
  const int err = co_await RunOnCallerMessagesAsync(
      core, call, request, reply, [&](TypedCall<GetOp>& c) { c.op.reading.incoming = &incoming; });
  VEKT_TRACE(Table, Debug, "-- Exit DBGetAsync -- table %s, error = %s(%lld)", table.name(),
             STRERROR(err), err);
  co_return err;
}

int DBMultiTabletGetRPC(ClientCore& /*core*/, const TableRef& table, MultiTabletGetRequest* request,
                        MultiTabletGetResponse* reply, IovArray* parts, Arena* arena,
                        RpcBinding* binding) {
  VEKT_TRACE(Table, Debug, "-- Enter DBMultiTabletGetRPC -- table %s, binding %p userid %llu",
             table.name(), binding, request->has_creds() ? request->creds().uid() : 0);
  // CutMultiGetBlock appends, so entries already present would shift each part away from the index
  // of its request.
  if (parts->niovs() != 0) return EINVAL;
  if (binding == nullptr) {
    VEKT_TRACE(Table, Err, "DBMultiTabletGetRPC failed as null binding passed");
    // Negative, as in the other table calls, because nothing was sent.
    return -ENOENT;
  }
  const MultiGetLayout layout{reply, request->requests_size()};
  ReplyBlock incoming(MultiGetLayout::Of, &layout, ReplyBlock::FromArena, arena);
  const CallTry attempt{.binding = binding, .proc = VEKT_DB_PROC(MultiTabletGetProc)};
  TryTimer timer;
  timer.Start();
  int err = CallLoop::Transmit(attempt, request, reply,
                               {.iovSetupCB = ReplyBlock::SetupIovCB, .iovSetupCBArg = &incoming});
  // The order matters: a transport error hides the status, and a reply that reports an error is
  // not judged by its block.
  if (err == 0) err = reply->status();
  if (err == 0) err = incoming.Check();
  if (err == 0) {
    // A negative value means that the exchange was not slow. Only a successful one is traced here.
    if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Table, Err,
                 "MultiTabletGetRPC to server %s for table %s with fid %u.%u.%u binding %p took "
                 "%lld ms",
                 binding->GetPeerSockAddr(), table.name(), VEKT_FID(table.inode.primaryFid()),
                 binding, millis);
    }
    if (reply->has_multitabletgetkey()) {
      VEKT_TRACE(Table, Debug,
                 "DBMultiTabletGetRPC: Decrypting data, encrypted len %lldunencrypted len %lld",
                 incoming.received().size(), MultiGetLayout::Of(&layout).plainLength);
    }
    std::span<const uint8_t> plain;
    // `parts` is filled only once this gives 0, which keeps it empty after a failure.
    err = incoming.Open("DBMultiTabletGetRPC", &plain, ReplyBlock::FromArena, arena);
    if (err == 0) {
      // The layout is worked out again just for the part lengths. Responses of 8, 0 and 4 bytes
      // give three entries, the middle one empty.
      std::vector<uint64_t> lengths;
      (void)MultiGetBlockLayout(*reply, request->requests_size(), &lengths);
      CutMultiGetBlock(plain, lengths, parts);
    }
  }
  VEKT_TRACE(Table, Debug,
             "-- Exit DBMultiTabletGetRPC to server %s failed with error=%s(%d), binding %p",
             binding->GetPeerSockAddr(), STRERROR(err), err, binding);
  return err;
}

}  // namespace vekt::fs

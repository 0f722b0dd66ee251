/*
 * Serves administrative calls that arrive over RPC. RequestArrived picks a handler by procedure
 * number and gives it a new RpcAdminWA, which carries the request, the reply and the call through
 * to Answer. The RDMA handlers pass that work area to a hook together with a callback that
 * answers; the others answer before they return. A listing of bindings that fills a reply is kept
 * in the server for follow-up calls until a timer clears it, and while it is kept no other listing
 * can start.
 */
#include "rpc/admin/admin_server.h"

#include <unistd.h>

#include <cerrno>

#include "dispatch/dispatch.h"
#include "proto/security.pb.h"
#include "rpc/admin/admin_wa.h"
#include "rpc/admin/introspection.h"
#include "rpc/admin/shutdown.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr int kDefaultContextCount = 1000;

using Procedure = void (RpcAdminServer::*)(RpcAdminWA*, uint32_t, void*);

}  // namespace

// Copies one page of src and tells the caller where the next begins. With 250 connections and a
// count of 100, start 0 copies entries 0 to 99 and sets start to 100; start 200 gives an end of
// 300, which is cut to 250, and hasmore is false.
void CopyNumConnections(QueryBindingsResponse* dest, const QueryBindingsResponse& src, int start,
                        int count) {
  const int size = src.connections_size();
  if (start >= size) return dest->set_hasmore(false);
  int end = start + count;
  // Strictly less: a page that ends exactly at the last entry reports no more.
  if (end < size) {
    dest->set_start(end);
    dest->set_hasmore(true);
  } else {
    dest->set_hasmore(false);
    end = size;
  }
  for (int i = start; i < end; ++i) *dest->add_connections() = src.connections(i);
}

void RpcAdminServer::RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId,
                                    uint32_t hdrLen, void* hdr) {
  // The position in this table is the procedure number on the wire, so entries must not be
  // reordered. The null entries, 0 and 4, are rejected just like numbers past the end.
  static constexpr Procedure kProcedures[] = {
      nullptr,
      &RpcAdminServer::DoTraceLevelProc,
      &RpcAdminServer::QueryBindingsProc,
      &RpcAdminServer::RemoveBindingProc,
      nullptr,
      &RpcAdminServer::QueryContextsServe,
      &RpcAdminServer::ShutdownServe,
      &RpcAdminServer::RdmaDumpServerInfoServe,
      &RpcAdminServer::RdmaListEndPointServe,
  };
  // The bound is tested first, since the number comes from the caller and indexes the table.
  if (procedureId >= std::size(kProcedures) || kProcedures[procedureId] == nullptr) {
    VEKT_LOG("rpcadmin: Got a request for proc %d", procedureId);
    return r->RejectCall(ctx);
  }
  (this->*kProcedures[procedureId])(new RpcAdminWA(this, r, ctx), hdrLen, hdr);
}

// A negative level leaves the setting alone, which makes the call a plain query. A level of 65537
// is set as 1, its low 16 bits.
void RpcAdminServer::DoTraceLevelProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  if (!wa->Parse(wa->traceReq, hdrLen, hdr, wa->traceResp)) {
    VEKT_RPC_LOG(rs_, 1, "rpcadmin: Unable to parse trace level proc request");
    return;
  }
  // The level is 16 bits wide; a larger one keeps its low bits.
  if (const int level = wa->traceReq.level(); level >= 0) rs_.set_tracelevel(level & 0xffff);
  wa->traceResp.set_level(rs_.tracelevel());
  wa->Answer(wa->traceResp, 0);
}

// A start of 0 makes a new listing; any other start continues the kept one. Later pages come from
// that copy, not from the live bindings, so they fit the first page even if connections change in
// between.
void RpcAdminServer::QueryBindingsProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  QueryBindingsResponse& reply = wa->queryBindingsResp;
  if (!wa->Parse(wa->queryBindingsReq, hdrLen, hdr, reply)) {
    VEKT_RPC_LOG(rs_, 1, "rpcadmin: Unable to parse query bindings proc request");
    return;
  }
  if (const int start = wa->queryBindingsReq.start(); start != 0) {
    // A negative start would lie before the kept listing.
    if (!iteratorValid_ || start < 0) return wa->Answer(reply, EINVAL);
    CopyNumConnections(&reply, bindingsIterator_, start, MaxConnectionsInReply);
    return wa->Answer(reply, 0);
  }
  // Starting over now would clear the listing that another caller may still be paging through.
  if (iteratorInUse_) return wa->Answer(reply, EAGAIN);

  // The listing runs here, on the thread that owns the bindings, and so completes at once.
  iteratorInUse_ = true;
  bindingsIterator_.Clear();
  ListConnections(rs_.bindings(), wa->queryBindingsReq, &bindingsIterator_);
  CopyNumConnections(&reply, bindingsIterator_, 0, MaxConnectionsInReply);
  // A listing shorter than one reply has gone out whole, so the next query may start at once.
  // iteratorValid_ stays false, and a follow-up start gets EINVAL.
  if (bindingsIterator_.connections_size() < MaxConnectionsInReply) {
    iteratorInUse_ = false;
  } else {
    iteratorValid_ = true;
    // Later pages do not extend this time: it counts from the first reply. iteratorInUse_ stays
    // set until the callback runs, so the single timerWA_ is never armed twice.
    GlobalDispatch::AddTimed(kRetainMillis, InvalidateQueryBindings, this, 0, 0, &timerWA_);
  }
  wa->Answer(reply, 0);
}

// Timer callback that ends the life of a kept listing: from here on a follow-up start gets EINVAL
// and a start of 0 is accepted again. The server must still exist when it fires.
void RpcAdminServer::InvalidateQueryBindings(void* server, int /*err*/) {
  auto* self = static_cast<RpcAdminServer*>(server);
  self->bindingsIterator_.Clear();
  self->iteratorInUse_ = false;
  self->iteratorValid_ = false;
}

// What the removal returns is itself the status of the answer.
void RpcAdminServer::RemoveBindingProc(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  if (!wa->Parse(wa->removeBindingReq, hdrLen, hdr, wa->removeBindingResp)) {
    VEKT_RPC_LOG(rs_, 1, "rpcadmin: Unable to parse remove binding proc request");
    return;
  }
  const IpAddr host = RequestedHost(wa->removeBindingReq);
  VEKT_LOG("rpcadmin: remove connection to %s ", host);
  // The empty address matches no connection.
  wa->Answer(wa->removeBindingResp, rs_.bindings().RemoveConnFromBinding(host));
}

void RpcAdminServer::QueryContextsServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  QueryContextsResponse& reply = wa->queryContextsResp;
  if (!wa->Parse(wa->queryContextsReq, hdrLen, hdr, reply)) return;
  // A count that is not positive would list without bound.
  const int count = wa->queryContextsReq.count();
  // Nothing is kept between calls, unlike in QueryBindingsProc: each call lists the contexts anew
  // from the caller's start. A count of 0 or -5 becomes 1000.
  ListContexts(rs_.bindings().contexts(), wa->queryContextsReq.start(),
               count > 0 ? count : kDefaultContextCount, &reply);
  wa->Answer(reply, 0);
}

void RpcAdminServer::ShutdownServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  const RpcCallContext& ctx = *wa->ctx();
  RpcBinding& binding = *wa->binding();
  const std::string processName = ServerSettings::GetProcessName();
  const std::string peer = binding.GetPeerSockAddr();
  // Credentials are asked for before the request is looked at.
  const bool parsed = wa->shutdownReq.ParseFromArray(hdr, static_cast<int>(hdrLen));
  // Absent credentials and an unreadable request both go in as null rather than ending the call
  // early, so JudgeShutdown alone decides which refusal is given.
  const ShutdownVerdict verdict = JudgeShutdown({
      .secure = ctx.isSecure,
      .creds = ctx.validCreds ? &ctx.creds : nullptr,
      .request = parsed ? &wa->shutdownReq : nullptr,
      .processName = processName,
      .euid = geteuid(),
      .peerOnSameHost = binding.IsPeerOnSameHost(),
      .peerText = peer,
  });
  if (verdict.status != 0) VEKT_LOG("%s", verdict.why);
  // Answered 0, the process ends once the answer has gone.
  wa->Answer(wa->shutdownResp, verdict.status);
}

void RpcAdminServer::RdmaDumpServerInfoServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  // Captures nothing, so that it converts to a plain function pointer; the call it answers comes
  // in through arg.
  constexpr CallbackFunc* done = [](void* arg, int err) {
    auto* call = static_cast<RpcAdminWA*>(arg);
    call->Answer(call->rdmaDumpServerInfoResp, err);
  };
  if (!wa->Parse(wa->rdmaDumpServerInfoReq, hdrLen, hdr, wa->rdmaDumpServerInfoResp)) return;
  RdmaHelper::AdminHook* hook = g_RdmaHelper->DumpServerInfoFunc;
  if (hook == nullptr) return done(wa, EOPNOTSUPP);
  // wa is both the hook's own argument and the callback's, because done casts its argument back to
  // RpcAdminWA.
  hook(wa, done, wa, &wa->rpcWA());
}

void RpcAdminServer::RdmaListEndPointServe(RpcAdminWA* wa, uint32_t hdrLen, void* hdr) {
  // Differs from the callback in RdmaDumpServerInfoServe only in the reply it sends, which has to
  // match the procedure called.
  constexpr CallbackFunc* done = [](void* arg, int err) {
    auto* call = static_cast<RpcAdminWA*>(arg);
    call->Answer(call->rdmaListEndPointResp, err);
  };
  if (!wa->Parse(wa->rdmaListEndPointReq, hdrLen, hdr, wa->rdmaListEndPointResp)) {
    VEKT_RPC_LOG(rs_, 1, "rpcadmin: Unable to parse rdma list end point proc request");
    return;
  }
  RdmaHelper::AdminHook* hook = g_RdmaHelper->ListEndPointFunc;
  // Without a hook the callback is run directly, so this refusal takes the same way out as a
  // hook's result.
  if (hook == nullptr) return done(wa, EOPNOTSUPP);
  hook(wa, done, wa, &wa->rpcWA());
}

}  // namespace vekt::fs

#include "rpc/admin/introspection.h"

#include <algorithm>

#include "base/clock.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rdma_hooks.h"
#include "rpc/server/call_context.h"
#include "rpc/server/context_pool.h"
#include "rpc/server/socket.h"

namespace vekt::fs {
namespace {

void WriteConnection(RpcConnection& conn, bool verbose, QueryBindingsResponse* list) {
  RpcBinding& binding = *conn.binding_;
  RpcConnectionInfo& info = *list->add_connections();
  info.set_binding(reinterpret_cast<uintptr_t>(&binding));
  if (conn.ip_.has_ipv4()) info.set_ip(static_cast<int32_t>(conn.ip_.ipv4()));
  if (conn.ip_.has_ipv6()) conn.ip_.toIpAddrMsg(info.mutable_hostipaddr());
  info.set_port(binding.port_);
  info.set_sock(conn.sock());
  info.set_state(static_cast<int32_t>(conn.connectState()));
  info.set_wkconnection(conn.wellKnownConnection_);
  info.set_anon(binding.anon_);
  info.set_onc(binding.isONC_);
  info.set_writenotifyenabled(conn.writer_.writeNotifyEnabled());
  info.set_readnotifydisabled(conn.hasSocket() && conn.socket()->readPaused());
  info.set_vmspliceenabled(conn.writer_.doVmSplice());
  if (binding.natIp_.has_ipv4()) info.set_natip(binding.natIp_.ipv4());
  if (binding.natIp_.has_ipv6()) binding.natIp_.toIpAddrMsg(info.mutable_natipaddr());
  info.set_sessionkeyserver(binding.sessionKeys_.sessionKeyServer());
  info.set_connid(conn.myConnId_);
  info.set_extport(binding.extListenPort_);
  info.set_peerid(binding.peerId());
  info.set_flags(static_cast<int32_t>(binding.flags()));
  info.set_allowimpersonation(!binding.secure_ || binding.allowImpersonation_);
  info.set_statidx(binding.ipStatIdx_);
  if (!verbose) return;

  info.set_inbytes(binding.inBytes_);
  info.set_outbytes(binding.outBytes_);
  info.set_rdmaconnecttried(conn.rdmaConnectTried_);
  info.set_rdmaport(binding.rdmaPort());
  RdmaEPInfo rdma;
  if (g_RdmaHelper->RdmaEndPointInfoFunc != nullptr &&
      g_RdmaHelper->RdmaEndPointInfoFunc(&binding, &rdma) == 0) {
    info.set_rdmaconnections(rdma.connected);
    info.set_rdmainbytes(rdma.inBytes);
    info.set_rdmaoutbytes(rdma.outBytes);
  }
  if (&conn != binding.Peer(0)) return;
  info.set_bindingstate(static_cast<int32_t>(binding.connectState()));
  info.set_errors(binding.errors_);
  for (const uint16_t point : binding.debugRing_.Points()) info.add_debuglineinfo(point);
}

void Write(RpcConnection& conn, bool verbose, bool clearErrors, QueryBindingsResponse* list) {
  if (clearErrors && (conn.binding_->errors_ == 0 || &conn != conn.binding_->Peer(0))) return;
  WriteConnection(conn, verbose, list);
}

}  // namespace

void ListConnections(RpcBindingInstance& instance, const QueryBindingsRequest& request,
                     QueryBindingsResponse* list) {
  const IpAddr host = RequestedHost(request);
  const bool verbose = request.verbose();
  const bool clearErrors = request.clearerrors();
  for (RpcConnection* conn : instance.AllConnections()) {
    if (!host.isValid()) {
      Write(*conn, verbose, clearErrors, list);
    } else if (conn->ip_.Equals(&host)) {
      for (RpcConnection& each : conn->binding_->connections()) {
        Write(each, verbose, clearErrors, list);
      }
    }
  }
  if (clearErrors) instance.ClearErrorCount(host);
}

void ListContexts(const ContextPool& pool, int start, int count, QueryContextsResponse* list) {
  int skipped = 0;
  int listed = 0;
  bool more = false;
  pool.ForEachActive([&](const RpcCallContext& ctx) {
    if (skipped < start) {
      ++skipped;
      return true;
    }
    if (listed == count) {
      more = true;
      return false;
    }
    ++listed;
    RpcContextInfo& info = *list->add_contexts();
    info.set_context(reinterpret_cast<uintptr_t>(&ctx));
    info.set_conn(reinterpret_cast<uintptr_t>(ctx.conn));
    info.set_sock(ctx.sock);
    info.set_state(static_cast<int32_t>(ctx.state));
    info.set_epoch(ctx.bindingEpoch);
    info.set_proc(ctx.procedureId);
    info.set_lineno(static_cast<int32_t>(ctx.lineno_.load(std::memory_order_relaxed)));
    if (const char* file = ctx.fileName_.load(std::memory_order_relaxed)) info.set_filename(file);
    // Shown as wall-clock milliseconds, as a reader of the reply expects.
    if (ctx.arrTime_ != 0) {
      const uint64_t now = MonotonicMillis();
      info.set_arrtime(CurrentTimeMillis() - (now - std::min<uint64_t>(ctx.arrTime_, now)));
    }
    ctx.peerIp_.toIpAddrMsg(info.mutable_peeripaddr());
    info.set_peerport(ctx.peerPort_);
    return true;
  });
  list->set_hasmore(more);
  // Not the index of the next one: tools page by adding it to their own count.
  list->set_start(listed);
}

}  // namespace vekt::fs

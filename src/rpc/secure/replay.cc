/*
 * Detects repeated requests by two values kept on the connection: the peer's connection id and the
 * last sequence number. The first id accepted is fixed for the connection, and each accepted
 * request raises the number. The check thus changes state, and a second run on the same request
 * would report a replay.
 */
#include "rpc/secure/replay.h"

#include "rpc/binding/binding.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

bool AcceptConnectionId(RpcConnection& conn, uint32_t connId) {
  RpcBinding& binding = *conn.binding_;
  if (conn.knowPeerId_) {
    if (conn.peerConnId_ == connId) return true;
    VEKT_RPC_LOG(binding.server(), 2,
                 "Connection id is incorrect in Rpc header, expected %u, got %u", conn.peerConnId_,
                 connId);
    return false;
  }
  // The connection under test cannot match itself here, as its knowPeerId_ is still false.
  for (const RpcConnection& other : binding.connections()) {
    if (!other.knowPeerId_ || other.peerConnId_ != connId) continue;
    VEKT_RPC_LOG(binding.server(), 2,
                 "Connection from [%s]:%u has a connection id that matchesthe connection id of "
                 "another known connection [%s]:%u. This indicates a replay attack",
                 conn.ip_, binding.port_, other.ip_, binding.port_);
    return false;
  }
  conn.knowPeerId_ = true;
  conn.peerConnId_ = connId;
  return true;
}

}  // namespace

bool IsReplayAttack(const RpcCallContext& ctx) {
  const RpcHeader& header = ctx.hdr;
  // Replies pass without touching the recorded id or number.
  if (!header.request()) return false;
  RpcConnection& conn = *ctx.conn;
  const RpcServer& server = conn.binding_->server();
  if (!header.has_connid()) {
    VEKT_RPC_LOG(server, 2, "Connection id missing in Rpc header from %d", ctx.sock);
    return true;
  }
  if (!AcceptConnectionId(conn, header.connid())) return true;
  // An equal number counts as a repeat: after 7, both 7 and 5 are refused, while 8 and 12 are
  // accepted, so gaps are allowed.
  if (header.sequence() <= conn.lastSeenSequence_) {
    VEKT_RPC_LOG(server, 2,
                 "Sequence number of request went back in time, last seen %lld, got %lld",
                 conn.lastSeenSequence_, header.sequence());
    return true;
  }
  conn.lastSeenSequence_ = header.sequence();
  return false;
}

}  // namespace vekt::fs

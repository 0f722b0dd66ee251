/*
 * Moves RDMA access information between a binding's RPC headers and its endpoint. Outgoing changes
 * are taken under rdmaAccessLock into a separate copy that several headers repeat. Incoming
 * information is merged under the same lock, and a queued SetRdmaAccessInfo work area later has it
 * applied to the endpoint's connections.
 */
#include "rdma/setup/access_info.h"

#include <mutex>

#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {

void HeaderRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  RdmaEndPoint* ep = RdmaEndPointOf(binding);
  if (ep == nullptr) return info->Clear();
  HeaderRdmaAccessInfo(ep, info);
}

void HeaderRdmaAccessInfo(RdmaEndPoint* ep, RdmaAccessInfo* info) {
  // Only the formatting thread uses headerRepeats and headerAccessInfo here, so a repeat takes no
  // lock.
  if (ep->headerRepeats != 0) {
    *info = ep->headerAccessInfo;
    ep->headerRepeats--;
    return;
  }
  // Read again under the lock; a change published meanwhile is taken now or by a later header.
  if (ep->sendAccessInfo == 0) return info->Clear();
  std::lock_guard lock(ep->rdmaAccessLock);
  if (ep->sendAccessInfo == 0) return info->Clear();
  *info = ep->rdmaAccessInfo;
  ep->headerAccessInfo = ep->rdmaAccessInfo;
  ep->headerRepeats = ep->sendAccessInfo;
  ep->sendAccessInfo = 0;
  ep->rdmaAccessInfo.Clear();
}

void RdmaAccessInfoLeftOut(RpcBinding* binding) {
  if (RdmaEndPoint* ep = RdmaEndPointOf(binding)) RdmaAccessInfoLeftOut(ep);
}

void RdmaAccessInfoLeftOut(RdmaEndPoint* ep) {
  // A header that never has room for it offers it for ever, as it must not be lost.
  ep->headerRepeats = RdmaEndPoint::kSendAccessInfo;
}

void AcceptPeerRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  RdmaEndPoint* ep = RdmaEndPointOf(binding);
  if (binding->rdmaPort() == 0 || ep == nullptr || binding->numIps() == 0) return info->Clear();
  {
    std::lock_guard lock(ep->rdmaAccessLock);
    // MergeFrom appends repeated fields, so several headers pile up in order of arrival until they
    // are applied, and a later key overrides an earlier one.
    ep->peerRdmaAccessInfo.MergeFrom(*info);
  }
  info->Clear();
  PrepareAndDispatchRdmaWA(binding->Peer(0), RdmaOpType::SetRdmaAccessInfo, 0, nullptr, nullptr,
                           nullptr, nullptr);
}

void ApplyPeerRdmaAccessInfo(RdmaEndPoint* ep) {
  RdmaAccessInfo peer;
  {
    std::lock_guard lock(ep->rdmaAccessLock);
    // The swap keeps the lock short and leaves an empty message for the next headers.
    peer.Swap(&ep->peerRdmaAccessInfo);
  }
  for (const RdmaSegmentInfo& segment : peer.rsi()) {
    if (!segment.has_devid()) continue;
    for (RdmaConn& in : ep->inBoundConn) {
      if (in.conn == nullptr || !in.peerInfo.has_devid() || in.peerInfo.devid() != segment.devid())
        continue;
      // The session id only rises: with 7 held, a segment that carries 5 leaves it at 7.
      if (segment.has_sessionid() && in.peerSessionIdFromRpc < segment.sessionid()) {
        in.peerSessionIdFromRpc = segment.sessionid();
      }
      if (segment.has_rkey()) {
        in.peerMemInfo.set_rkey(segment.rkey());
        if (in.state == RdmaConn::Authenticating) ep->SetRdmaConnectInfo(&in);
      }
      if (segment.has_baseaddr()) in.peerMemInfo.set_baseaddr(segment.baseaddr());
    }
  }
  for (const RdmaConnectInfo& confirmed : peer.rci()) {
    if (!confirmed.has_rdmaport() || !confirmed.has_ipaddr() || !confirmed.has_hostid()) continue;
    for (RdmaConn& out : ep->outBoundConn) {
      // Passing over confirmed connections keeps a repeated header from counting one twice. A host
      // id of 0 in peerInfo matches any confirmed host.
      if (out.conn == nullptr || !out.myInfo.has_rdmaport() || !out.myInfo.has_ipaddr() ||
          out.peerHasRkey || out.peerInfo.ipaddr() != confirmed.ipaddr() ||
          (out.peerInfo.hostid() != 0 && out.peerInfo.hostid() != confirmed.hostid())) {
        continue;
      }
      out.peerHasRkey = true;
      // A connection not yet Connected is counted by RdmaPostProcessEstablishedConnection instead.
      if (out.state == RdmaConn::Connected) out.CountAsUsable();
    }
  }
}

}  // namespace vekt::fs

// The exchange of access information between the two endpoints of a binding: what this side
// publishes travels in the binding's RPC headers, and what the peer published is applied to the
// endpoint's connections on the RDMA server's queue.
#pragma once

namespace vekt::fs {

class RdmaAccessInfo;
class RpcBinding;
struct RdmaEndPoint;

// On the thread that formats the binding's frames: what the next header carries, or cleared.
// A change goes out in the next header and in 16 more; changes made meanwhile wait for the next
// series.
void HeaderRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info);
// The same for the binding's endpoint.
void HeaderRdmaAccessInfo(RdmaEndPoint* ep, RdmaAccessInfo* info);

// On the same thread: the header just filled went without the information, for want of room, so
// the next header starts its 16 repeats again.
void RdmaAccessInfoLeftOut(RpcBinding* binding);
// The same for the binding's endpoint.
void RdmaAccessInfoLeftOut(RdmaEndPoint* ep);

// On the thread that read a header: takes the peer's information over for the binding's endpoint
// and queues its application. `info` is left cleared.
void AcceptPeerRdmaAccessInfo(RpcBinding* binding, RdmaAccessInfo* info);

// On the server's queue: the peer's segments reach the inbound connections they name, and its
// connect information confirms the outbound connections whose keys it holds.
void ApplyPeerRdmaAccessInfo(RdmaEndPoint* ep);

}  // namespace vekt::fs

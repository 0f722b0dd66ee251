#pragma once

#include "proto/rpcadmin.pb.h"
#include "rpc/server/served_call.h"

namespace vekt::fs {

class RpcAdminServer;

// One call of the administration program, from RequestArrived until its answer has gone. A
// procedure uses only its own pair of messages. The RDMA transport, reached through its hook
// table, reads the request of its reports and fills their answer here.
struct RpcAdminWA final : ServedCall {
  RpcAdminWA(RpcAdminServer* server, RpcBinding* binding, RpcCallContext* ctx)
      : ServedCall(binding, ctx), adminServer(server) {}

  RpcAdminServer* const adminServer;
  RpcTraceRequest traceReq;
  RpcTraceResponse traceResp;
  QueryBindingsRequest queryBindingsReq;
  QueryBindingsResponse queryBindingsResp;
  RemoveBindingRequest removeBindingReq;
  RemoveBindingResponse removeBindingResp;
  QueryContextsRequest queryContextsReq;
  QueryContextsResponse queryContextsResp;
  RpcShutdownRequest shutdownReq;
  RpcShutdownResponse shutdownResp;
  RdmaDumpServerInfoRequest rdmaDumpServerInfoReq;
  RdmaDumpServerInfoResponse rdmaDumpServerInfoResp;
  RdmaListEndPointRequest rdmaListEndPointReq;
  RdmaListEndPointResponse rdmaListEndPointResp;

 private:
  void AnswerSent(int err) override;
};

}  // namespace vekt::fs

// The asynchronous sender of requests to the tiering gateway that serves a file's volume. It keeps
// retry rules of its own rather than the file servers' reply policy.
#pragma once

#include <cstdint>
#include <span>

#include "cluster/call/async.h"
#include "rpc/callbacks.h"
#include "rpc/front/rpc_thr.h"
#include "vekt/export.h"

namespace vekt::fs {

// Who knows the gateway of a container's volume. Both may block; neither runs on a work queue.
class FerryGwBindings {
 public:
  virtual int GetFerryGWBinding(uint32_t cid, RpcBinding** binding) = 0;
  // Replaces `*binding` with the gateway's current one.
  virtual int RefreshFerryGWBinding(RpcBinding** binding, uint32_t cid) = 0;

 protected:
  ~FerryGwBindings() = default;
};

// Where the bulk data of a gateway's reply lands: nowhere, the caller's buffers, or those that
// `setup` names when the data arrive. `setup` sets `*refused` when the data are more than the
// buffers that it names can hold: the RPC layer then refuses them too, the send closes the
// connection and ends with EIO.
struct GatewayReplyData {
  std::span<iovec> iov = {};
  RpcIovSetupCallback* setup = nullptr;
  void* setupArg = nullptr;
  const bool* refused = nullptr;
};

class VEKT_EXPORT FerryGWComms {
 public:
  using Message = RpcThr::Message;
  using GetStatusFn = int (*)(const Message* reply);

  FerryGWComms() = delete;

  // Sends procedure `procId` of program 38 about `fid` on `fid`'s queue, sending again as
  // GatewayResend says. A binding that is or becomes null ends it with ENODEV. `getStatus` null:
  // the reply's status is not examined. `req`, `resp` and the buffers must
  // outlive the step.
  static Async SendReqToFERRYGw(FerryGwBindings& bindings, Fid fid, uint16_t procId,
                                const Message* req, Message* resp, GetStatusFn getStatus,
                                GatewayReplyData data = {});
};

}  // namespace vekt::fs

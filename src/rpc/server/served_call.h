#pragma once

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstdint>

#include "rpc/binding/work_area.h"

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;

// A call that a program answers with one message that has a `status`. It owns itself, with the
// context, from RequestArrived until its answer has gone or failed to; then it deletes itself, so
// nothing may touch it after Answer. One thread at a time.
//
//   auto* call = new TraceCall(binding, ctx);
//   if (!call->Parse(call->request, hdrLen, hdr, call->response)) return;  // Answered 22.
//   call->Answer(call->response, 0);
class ServedCall {
 public:
  ServedCall(RpcBinding* binding, RpcCallContext* ctx) : binding_(binding), ctx_(ctx) {}
  virtual ~ServedCall() = default;

  RpcBinding* binding() const { return binding_; }
  RpcCallContext* ctx() const { return ctx_; }
  RpcWorkArea& rpcWA() { return rpcWA_; }

  // Parses the request. When it does not parse, answers `response` with EINVAL and returns false.
  template <typename Response>
  bool Parse(google::protobuf::MessageLite& request, uint32_t length, const void* bytes,
             Response& response) {
    if (request.ParseFromArray(bytes, static_cast<int>(length))) return true;
    Answer(response, EINVAL);
    return false;
  }

  template <typename Response>
  void Answer(Response& response, int status) {
    response.set_status(status);
    Send(response);
  }

  // Sends `reply`, which must live as long as this, without bulk data.
  void Send(const google::protobuf::MessageLite& reply);

 protected:
  // Once the answer has gone, with 0, or failed to; the call is deleted next.
  virtual void AnswerSent(int /*err*/) {}

 private:
  static void ReplySent(void* call, int err);

  RpcBinding* const binding_;
  RpcCallContext* const ctx_;
  RpcWorkArea rpcWA_;
};

}  // namespace vekt::fs

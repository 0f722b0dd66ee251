/*
 * Sends a call's one answer and deletes the call once the completion has passed the outcome to
 * AnswerSent.
 */
#include "rpc/server/served_call.h"

#include "rpc/binding/binding.h"

namespace vekt::fs {

void ServedCall::Send(const google::protobuf::MessageLite& reply) {
  binding_->SendReply(ctx_, &reply, 0, nullptr, /*encryptProtobuf=*/true, ReplySent, this, &rpcWA_);
}

void ServedCall::ReplySent(void* arg, int err) {
  auto* call = static_cast<ServedCall*>(arg);
  call->AnswerSent(err);
  delete call;
}

}  // namespace vekt::fs

/*
 * Prepares a work area for its next operation and parses a reply, with the caller's own parser if
 * one is set.
 */
#include "rpc/binding/work_area.h"

#include <google/protobuf/message_lite.h>

#include "base/cpu_queue.h"

namespace vekt::fs {

bool RpcWorkArea::ParseReply(const uint8_t* bytes, int length) const {
  return parseCB != nullptr ? parseCB(parseCBArg, bytes, length)
                            : replyMsg->ParseFromArray(bytes, length);
}

void RpcWorkArea::Begin(Kind operation, RpcBinding* binding, CallbackFunc* cb, void* arg) {
  kind = operation;
  state_ = InDispatch;
  callBinding = binding;
  doneCB_ = cb;
  cbarg_ = arg;
  srcCpuQid_ = static_cast<uint16_t>(GetMyQid());
  iid_ = static_cast<uint8_t>(GetMyInstanceId());
  // A reused work area must not show the previous operation's message, context or connection; the
  // caller's own callbacks are left in force.
  answerMsg = nullptr;
  serializedMsg.reset();
  isAuthRequest_ = false;
  context = nullptr;
  moreToRead = 0;
  conn = nullptr;
}

}  // namespace vekt::fs

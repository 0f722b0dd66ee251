#include "rpc/server/call_context.h"

#include <cerrno>

#include "rpc/binding/binding.h"
#include "rpc/binding/completion.h"
#include "rpc/server/context_pool.h"
#include "rpc/server/socket.h"

namespace vekt::fs {

void RpcCallContext::Attach(RpcConnection& connection) {
  conn = &connection;
  myConnId = connection.myConnId_;
  bindingEpoch = connection.binding_->epoch();
}

void RpcCallContext::Free() {
  if (dataSocket != nullptr) dataSocket->bulk().Disown();
  // An in-process reply waits only until its data is taken. A call waits for an answer that will
  // not come now.
  if (localWA != nullptr) CallAllCBs(localWA, localWA->isReply() ? 0 : ECONNABORTED);

  static_cast<CallFacts&>(*this) = {};
  hdr.Clear();
  creds.Clear();
  ticket.reset();
  msg.Clear();
  plaintext.Clear();
  pool_.Release(this);
}

}  // namespace vekt::fs

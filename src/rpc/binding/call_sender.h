#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"
#include "rpc/binding/work_area.h"

namespace vekt::fs {

class RpcBinding;

// The part of a binding that starts calls.
class CallSender {
 public:
  // Any thread. Sends `request`, followed by the data in `iov`, and calls `done` once: with 0 when
  // the reply has been parsed into `reply`, else with an errno. Nothing is retried.
  //
  // Without `request`, a lone data buffer is the message. Without `reply`, `wa->envCB` gets the
  // reply's bytes. If the reply brings bulk data, see RpcWorkArea::moreToRead. On an unusable
  // binding `done` runs before this returns, with EPROTO.
  void SendRequest(uint16_t programId, uint16_t procedureId,
                   const google::protobuf::MessageLite* request, int iovlen, iovec* iov,
                   uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                   CallbackFunc* done, void* arg, RpcWorkArea* wa, bool encryptProtobuf = true,
                   bool hasRdmaPayload = false);

  // RPC thread. Starts a call whose work area the caller has filled, after RpcWorkArea::Begin.
  void NewCall(RpcWorkArea* wa);

  // RPC thread, or a thread in its place (EventLoop::RunInPlace). Whether a plain call may start
  // in that thread's place: it is to be framed and written on a connection that is up, and whatever
  // else it leads to is posted to the RPC thread. No connect, ticket, in-process program or RDMA
  // transport is reached then, which would need the RPC thread itself.
  bool CanStartInPlace();

  // Any thread. The time-out for a call made now, which depends on whether the binding is
  // connected.
  uint64_t GetTimeoutMillis();

 private:
  RpcBinding& self();
  void CloseIfIdle();
  bool IdleTooLong(uint64_t now) const;

  uint32_t nextCallId_ = 0;
  uint64_t lastSendRequestEra_ = 0;
};

}  // namespace vekt::fs

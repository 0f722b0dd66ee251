#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "base/callback.h"
#include "rpc/binding/work_area.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;

// The part of a binding that answers the calls that came in on it. Any thread may use it. Every
// operation takes the context for good and discards its unread data; what is sent may point into
// the context, which lives until the callback.
class ReplySender {
 public:
  // Sends `reply` and then the data in `iov`; without `reply`, a lone data buffer is the message.
  // `sent` gets 0 once all is written, ESTALE if the binding has been closed since the request
  // came, -E2BIG if no frame can hold the reply, else the error of the connection.
  // `hasRdmaPayload` says in the header that the reply's data went into the caller's memory by
  // RDMA instead.
  void SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply, int iovlen,
                 iovec* iov, bool encryptProtobuf, CallbackFunc* sent, void* arg, RpcWorkArea* wa,
                 bool hasRdmaPayload = false);

  // The same for a message that is already serialized.
  void SendSerializedReply(RpcCallContext* ctx, std::span<const uint8_t> reply, int iovlen,
                           iovec* iov, CallbackFunc* sent, void* arg, RpcWorkArea* wa);

  // Sends a reply that the caller has laid out whole, such as an ONC RPC reply with its record
  // mark: the bytes in `iov` go out unchanged on a connection of the binding. The context is freed
  // at once. `sent` gets 0 once all is written, -ENOTCONN if the binding has been closed since the
  // request came, -E2BIG for 2 GiB or more, EOPNOTSUPP in process, else the error of the
  // connection.
  void SendONCReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent, void* arg,
                    RpcWorkArea* wa);

  // The end of an ONC-over-RDMA read or reply, `arg` the OncSendRdmaWA of its work area: the
  // recorded callback runs on the recorded queue with `err`.
  static void OncSendRdmaDone(void* arg, int err);

  // The same for a Kafka response.
  void SendKafkaReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent, void* arg,
                      RpcWorkArea* wa);

  // Refuses a call. Nobody learns whether the refusal could be sent.
  void RejectCall(RpcCallContext* ctx, uint16_t reason = kRejectRefused, bool encryptMsg = true);

  // The Kafka protocol has no refusal: the call is dropped and the connection stays open.
  void KafkaRejectCall(RpcCallContext* ctx);

  // Ends a call without any answer. `done` gets 0, or ESTALE as above.
  void ReleaseResources(RpcCallContext* ctx, CallbackFunc* done, void* arg, RpcWorkArea* wa);

  // RPC thread. Frames a reply whose message is ready, or failed to be with `err`, and queues it.
  void FormatNewMsg(RpcWorkArea* wa, int err);

 private:
  RpcBinding& self();
  void BeginReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent, void* arg,
                  RpcWorkArea* wa);
  static void NewReplyCB(void* arg, int err);
  void NewReply(RpcWorkArea* wa);
  void SendLaidOutReply(RpcWorkArea* wa);
};

}  // namespace vekt::fs

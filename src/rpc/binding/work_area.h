#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/callback.h"
#include "base/intrusive_list.h"
#include "dispatch/dispatch_wa.h"
#include "rpc/callbacks.h"
#include "rpc/frame/outgoing_frame.h"

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;
class RpcConnection;

// Where the end of an ONC-over-RDMA read or reply goes back to: the queue of whoever asked.
struct OncSendRdmaWA {
  GlobalDispatchWA globalWA;
  int iid = 0;
  uint32_t qid = 0;
  CallbackFunc* doneCB = nullptr;
  void* cbarg = nullptr;
};

// The state of one operation on a binding: a call, a reply, a read of bulk data or a close. The
// caller embeds it in its own work area and may reuse it for one operation after another. From the
// start of an operation until its callback only the binding's RPC thread may touch it.
struct RpcWorkArea {
  enum class Kind : uint8_t { kRequest, kReply, kDataRead, kControl };

  enum State : uint8_t {
    Invalid,
    WaitingToXmit,  // On its binding's queue.
    Xmitting,       // On the queue of `conn`.
    WaitingForReply,
    InDispatch,  // On no queue: being prepared or completed, or served in process.
    InDataRead,
    AtCompression,
  };

  // Notes the callback, and the calling thread's queue as the place to run it.
  void Begin(Kind operation, RpcBinding* binding, CallbackFunc* cb, void* arg);

  bool isReply() const { return kind == Kind::kReply; }

  // What the operation is to do. The binding's operations fill these from their arguments.
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  const google::protobuf::MessageLite* requestMsg = nullptr;
  google::protobuf::MessageLite* replyMsg = nullptr;         // A call's reply is parsed into it.
  const google::protobuf::MessageLite* answerMsg = nullptr;  // The message that a reply sends,
  std::optional<std::span<const uint8_t>> serializedMsg;     // or its bytes.
  iovec* iov = nullptr;  // The data to send, or the buffers to read into.
  int iovlen = 0;
  bool encryptProtobuf_ = true;
  bool hasRdmaPayload_ = false;
  bool isAuthRequest_ = false;
  uint64_t timeoutMillis_ = 0;
  CallbackFunc* doneCB_ = nullptr;
  void* cbarg_ = nullptr;
  uint16_t srcCpuQid_ = 0;  // Where `doneCB_` runs.
  uint8_t iid_ = 0;

  // Set by the caller only; they stay in force from call to call.
  JavaEnvAllocCallback* envCB = nullptr;  // Takes the reply when there is no `replyMsg`.
  void* envCBArg = nullptr;
  RpcIovSetupCallback* iovSetupCB = nullptr;  // For the caller's own use.
  void* iovSetupCBArg = nullptr;
  RpcReplyParseCallback* parseCB = nullptr;  // Parses the reply in place of `replyMsg`'s parse.
  void* parseCBArg = nullptr;

  // The reply's message parsed into `replyMsg`, or by `parseCB`; false if it is refused.
  [[nodiscard]] bool ParseReply(const uint8_t* bytes, int length) const;

  // What a successful call leaves: `moreToRead` bytes of bulk data, to be had through `context`.
  // After a failure, or without data, they are 0 and null.
  RpcCallContext* context = nullptr;
  uint32_t moreToRead = 0;
  bool replyHasRdmaPayload_ = false;

  // The rest is the RPC layer's.
  Kind kind = Kind::kControl;
  State state_ = Invalid;
  bool encryptMsg_ = false;  // The frame is to be sealed.
  bool doNotTimeout_ = false;
  bool firsttimeXmit_ = false;     // The request has no frame for `conn` yet.
  bool responseReceived_ = false;  // The reply overtook the end of the request; see `err`.
  bool offload_ = false;           // The reply in `context` is to be parsed on another thread.
  bool writeAtOnce_ = false;       // A request to write before the bulk data being read.
  int err = 0;
  RpcBinding* callBinding = nullptr;
  RpcConnection* conn = nullptr;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;
  uint32_t connId = 0;
  uint64_t seqNo = 0;
  uint64_t timeoutEra_ = 0;
  RpcWorkArea* callNext_ = nullptr;  // In the call table.
  ListLink<RpcWorkArea> queueLink;
  ListLink<RpcWorkArea> timerLink;
  GlobalDispatchWA globalWA;
  OncSendRdmaWA oSendRdmaWA;
  std::vector<uint8_t> serializedSpace_;  // An answer that was serialized on another thread.
  OutgoingFrame frame;
};

using CallQueue = IntrusiveList<RpcWorkArea, &RpcWorkArea::queueLink>;

}  // namespace vekt::fs

/*
 * Runs the costly protobuf work of a call on a compression queue and brings the result back to the
 * RPC thread. Each direction is a pair of steps: a Do function works on the queue, then posts its
 * CB function with 0 or EPROTO. The work area itself carries the input, the output and the
 * dispatch entry for both hops, so it has to outlive them.
 */
#include "rpc/binding/offload.h"

#include <cerrno>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

void SerializeCB(void* arg, int err) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->state_ = RpcWorkArea::InDispatch;
  wa->callBinding->FormatNewMsg(wa, err);
}

void DoSerialize(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  const FrameBody body(wa->answerMsg, std::nullopt, {});
  int err = 0;
  // A message that no frame can hold stays an object, for the frame writer to refuse.
  if (body.messageLen() < MaxMsgLenExtended) {
    // Sized before the span is taken, since a later resize could move the bytes and leave
    // `serializedMsg` dangling.
    wa->serializedSpace_.resize(body.messageLen());
    wa->serializedMsg = wa->serializedSpace_;
    if (!body.SerializeMessage(wa->serializedSpace_.data())) err = EPROTO;
  }
  wa->callBinding->instance().Post(SerializeCB, wa, err, &wa->globalWA);
}

void DeserializeCB(void* arg, int err) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  VEKT_RPC_LOG(wa->callBinding->server(), 6, " Deserialization done: (%d.%d) err %d w %p",
               wa->programId, wa->procedureId, err, wa);
  CallAllCBs(wa, err);
}

void DoDeserialize(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  const bool parsed =
      wa->ParseReply(wa->context->decryptedMsg, static_cast<int>(wa->context->decryptedMsgLen));
  // A failed parse is only reported from here; the call is completed back on the RPC thread.
  wa->callBinding->instance().Post(DeserializeCB, wa, parsed ? 0 : EPROTO, &wa->globalWA);
}

}  // namespace

void OffloadSerialize(RpcWorkArea* wa) {
  RpcServer& server = wa->callBinding->server();
  VEKT_RPC_LOG(server, 5,
               "Going to dispatch RPC work from %d ProgramId: %d ProcedureId:%d Length "
               "serialized/encrypted ProtoBuf:%d",
               GetMyQid(), wa->programId, wa->procedureId, wa->answerMsg->GetCachedSize());
  // Set before the hand-over, because the other thread may already be using the work area when
  // ExecuteAt returns. The cached size logged above is the one NewReply's ByteSizeLong computed.
  wa->state_ = RpcWorkArea::AtCompression;
  GlobalDispatch::ExecuteAt(server.getCompressionQid(), DoSerialize, wa, 0, 0, &wa->globalWA);
}

void OffloadDeserialize(RpcWorkArea* wa) {
  RpcServer& server = wa->callBinding->server();
  const CpuQid queue = server.getCompressionQid();
  VEKT_RPC_LOG(server, 6, "%s Deserialize %d.%d at cpu %d wa %p  protohdr size %d",
               wa->callBinding->GetPeerSockAddr(), wa->programId, wa->procedureId, queue, wa,
               wa->context->decryptedMsgLen);
  wa->state_ = RpcWorkArea::AtCompression;
  GlobalDispatch::ExecuteAt(queue, DoDeserialize, wa, 0, 0, &wa->globalWA);
}

}  // namespace vekt::fs

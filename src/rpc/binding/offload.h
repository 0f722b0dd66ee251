// Moves the serializing and parsing of large replies to the compression queues. While it is there
// a work area is in no table and on no timer, so nothing else can complete it.
#pragma once

namespace vekt::fs {

struct RpcWorkArea;

// Serializes `wa->answerMsg`, then goes on with FormatNewMsg on the RPC thread.
void OffloadSerialize(RpcWorkArea* wa);

// Parses the message of `wa->context` into `wa->replyMsg`, then completes the call.
void OffloadDeserialize(RpcWorkArea* wa);

}  // namespace vekt::fs

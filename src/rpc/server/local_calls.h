// Calls on a binding to this process's own programs. They take the same road as any other, on the
// RPC thread, but without a frame: only the messages are serialized, and bulk data is copied once,
// from the sender's buffers, when the receiver asks for it.
#pragma once

namespace vekt::fs {

struct RpcWorkArea;

// Hands a call to its program, or fails it with ENOSYS.
void LocalRequest(RpcWorkArea* call);

// Completes the call that `reply->context` stands for. The reply itself completes once its data has
// been read or given up.
void LocalReply(RpcWorkArea* reply);

}  // namespace vekt::fs

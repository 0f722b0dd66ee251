#pragma once

namespace vekt::fs {

class RpcCallContext;

// Whether an opened frame is a copy of an earlier request. The requests of a connection must all
// carry one connection id, which no other connection of the binding uses, and rising sequence
// numbers. Notes both on the frame's connection. RPC thread only.
bool IsReplayAttack(const RpcCallContext& ctx);

}  // namespace vekt::fs

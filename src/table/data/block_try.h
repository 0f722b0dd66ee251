// What a call whose reply brings a block of rows does at each try: it readies the block for the
// reply, and judges a reply that reports success by the block that came with it.
#pragma once

#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "table/data/reply_block.h"

namespace vekt::fs {

struct BlockTry {
  ReplyBlock* incoming = nullptr;
  CallTry last = {};  // The try that is under way, or that ended the call.
  TryTimer timer = {};

  void Begin(const CallTry& attempt, SendOptions& send) {
    last = attempt;
    timer.Start();
    incoming->Reset();
    send.iovSetupCB = ReplyBlock::SetupIovCB;
    send.iovSetupCBArg = incoming;
  }

  // A damaged block is the server's final answer, and says nothing of its health.
  int Status(int replyStatus) const { return replyStatus != 0 ? replyStatus : incoming->Check(); }
};

}  // namespace vekt::fs

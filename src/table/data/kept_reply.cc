#include "table/data/kept_reply.h"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "rpc/frame/iovec_cursor.h"
#include "table/data/reply_block.h"

namespace vekt::fs {

void KeptReply::Begin(SendOptions& send) {
  state_ = State::kParsed;
  messageLength_ = blockLength_ = 0;
  send.parseCB = KeepMessage;
  send.parseCBArg = this;
  send.iovSetupCB = SetupIov;
  send.iovSetupCBArg = this;
}

bool KeptReply::KeepMessage(void* arg, const uint8_t* bytes, int length) {
  auto& self = *static_cast<KeptReply*>(arg);
  if (length < 0 || static_cast<size_t>(length) > kRoom) {
    self.state_ = State::kParsed;
    return self.reply_.ParseFromArray(bytes, length);
  }
  // An empty message may come without bytes.
  if (length > 0) std::memcpy(self.bytes_.data(), bytes, static_cast<size_t>(length));
  self.messageLength_ = static_cast<uint32_t>(length);
  self.blockLength_ = 0;
  self.state_ = State::kKept;
  return true;
}

void KeptReply::SetupIov(void* arg, int pending, bool hasRdmaPayload, int* niovs, iovec** iovp) {
  auto& self = *static_cast<KeptReply*>(arg);
  if (self.state_ == State::kKept && pending != 0) {
    const size_t room = kRoom - self.messageLength_;
    if (!hasRdmaPayload && pending > 0 && static_cast<size_t>(pending) <= room) {
      self.blockLength_ = static_cast<uint32_t>(pending);
      self.blockRoom_ = {self.bytes_.data() + self.messageLength_, self.blockLength_};
      *niovs = 1;
      *iovp = &self.blockRoom_;
      return;
    }
    // Too long to keep: the block's set-up needs the parsed message now. One that does not parse
    // leaves the block nothing to match, so its bytes are drained.
    if (self.reply_.ParseFromArray(self.bytes_.data(), static_cast<int>(self.messageLength_))) {
      self.state_ = State::kParsed;
    } else {
      self.reply_.Clear();
      self.state_ = State::kRefused;
    }
  }
  if (self.state_ == State::kKept) return;  // No block, or 0 pending after it: nothing to set up.
  ReplyBlock::SetupIovCB(&self.block_, pending, hasRdmaPayload, niovs, iovp);
}

int KeptReply::Unpack(int err) {
  const State state = std::exchange(state_, State::kParsed);
  if (state == State::kRefused) return EPROTO;
  if (state == State::kParsed) return err;
  if (!reply_.ParseFromArray(bytes_.data(), static_cast<int>(messageLength_))) return EPROTO;
  // After a failed read the bytes kept for the block are not the block's.
  if (err != 0 || blockLength_ == 0) return err;
  // The RPC layer's order: the block's length, then, once it is read, 0.
  int niovs = 0;
  iovec* iovs = nullptr;
  ReplyBlock::SetupIovCB(&block_, static_cast<int>(blockLength_), false, &niovs, &iovs);
  IovecCursor to({iovs, static_cast<size_t>(niovs)}, blockLength_);
  to.Fill({bytes_.data() + messageLength_, blockLength_});
  ReplyBlock::SetupIovCB(&block_, 0, false, &niovs, &iovs);
  return 0;
}

}  // namespace vekt::fs

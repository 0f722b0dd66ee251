// A get's reply kept as its bytes came, so that the RPC thread only copies it off the frame and
// frees the frame, and the thread that finishes the call parses it, checks its block against it and
// copies the block into the caller's memory. Only a reply whose message and block fit the room
// together is kept; a longer one is parsed and received where it arrives, as any other.
//
// One per try: Begin on the sending thread, KeepMessage and SetupIov on the RPC thread (the
// parse's callback on the compression queue when the RPC layer offloads the reply's parse), Unpack
// on the thread that the try's done callback hands it to. The RPC layer runs the first two before
// the done callback, and the hand-off orders them before Unpack.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "rpc/front/rpc_thr.h"

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class ReplyBlock;

class KeptReply {
 public:
  // A frame this long is read whole, so its message and block are in memory when it is matched.
  static constexpr size_t kRoom = 1536;

  // `reply` is the try's reply message and `block` what receives the bytes after it; both outlive
  // the try.
  KeptReply(google::protobuf::MessageLite& reply, ReplyBlock& block)
      : reply_(reply), block_(block) {}
  KeptReply(const KeptReply&) = delete;
  KeptReply& operator=(const KeptReply&) = delete;

  // Forgets an earlier try and takes over the reply's parse and its block's set-up in `send`, which
  // the block's own set-up was given first.
  void Begin(SendOptions& send);

  // After the try's done callback: the reply parsed into its message and its block received, as if
  // the RPC thread had done both. Returns the try's RPC error: `err`, or EPROTO for a message that
  // does not parse, whatever `err` was, as the RPC layer's own parse ends the call there.
  [[nodiscard]] int Unpack(int err);

 private:
  enum class State : uint8_t {
    kParsed,   // Nothing is kept: the message was parsed on arrival, or never came.
    kKept,     // The message is in `bytes_`, and the block after it once SetupIov has run.
    kRefused,  // The message was kept, then parsed on the RPC thread and refused.
  };

  static bool KeepMessage(void* arg, const uint8_t* bytes, int length);
  static void SetupIov(void* arg, int pending, bool hasRdmaPayload, int* niovs, iovec** iovp);

  google::protobuf::MessageLite& reply_;
  ReplyBlock& block_;
  State state_ = State::kParsed;
  uint32_t messageLength_ = 0;
  uint32_t blockLength_ = 0;
  iovec blockRoom_ = {};
  std::array<uint8_t, kRoom> bytes_;
};

}  // namespace vekt::fs

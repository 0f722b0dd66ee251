// The bytes that follow a get, multi-tablet get or scan reply on the wire.
//
// The parsed reply says how long its block is; the RPC layer says how many bytes follow it. Only
// when the two agree, and the block fits an int as the RPC layer counts it, is the block received
// into the caller's memory. Anything else is drained through a scratch buffer, so that the
// connection's other calls are unharmed, and the try ends with EBADMSG. A sealed block is opened
// into memory of its own and handed out only if it opens to exactly the length the reply names.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vekt::fs {

class Arena;
struct Fid;
class Key;

// What a reply says of its block.
struct BlockLayout {
  bool sound = false;        // Its lengths, offsets and counts agree with one another.
  uint64_t plainLength = 0;  // The sum of the lengths it names.
  const Key* key = nullptr;  // The block is sealed under this key.

  // The bytes that follow the reply: what the payload cipher adds, unless the block is empty.
  uint64_t WireLength() const;
};

// One per call; each try starts with Reset. SetupIovCB runs on the RPC thread while the caller
// waits for the reply, or, for a reply kept as it came (kept_reply.h), on the thread that finishes
// the call; everything else on the caller's thread.
class ReplyBlock {
 public:
  // The layout of the reply of the current try. Must read nothing but the parsed reply and what
  // the call sent.
  using LayoutFn = BlockLayout(const void* arg);
  // Room for `bytes` bytes, for as long as the caller needs the block; null when there is none.
  using AllocateFn = uint8_t*(void* arg, size_t bytes);

  ReplyBlock(LayoutFn* layout, const void* layoutArg, AllocateFn* allocate, void* allocateArg)
      : layout_(layout), layoutArg_(layoutArg), allocate_(allocate), allocateArg_(allocateArg) {}
  ReplyBlock(const ReplyBlock&) = delete;
  ReplyBlock& operator=(const ReplyBlock&) = delete;

  // An AllocateFn whose argument is an Arena.
  static uint8_t* FromArena(void* arena, size_t bytes);

  // Forgets what an earlier try received.
  void Reset();

  // An RpcIovSetupCallback whose argument is this object. Called with 0 bytes pending it changes
  // nothing: a block received earlier in the try stays.
  static void SetupIovCB(void* arg, int numBytesPendingOnWire, bool hasRdmaPayload, int* niovs,
                         iovec** iovp);

  // For a try whose reply reports success: 0 if the block that arrived in this try is the one its
  // reply describes; EBADMSG if not, ENOMEM if there was no room for it.
  [[nodiscard]] int Check() const;

  // After Check passed: the block's plain bytes in `plain`. A block in the clear is handed out
  // where it was received. A sealed one is opened into room from `allocate`; EBADMSG if it does
  // not open, or not to exactly the length the reply names, and `plain` is then left alone.
  // `who` names the call in traces, and `fid`, when given, what was read.
  [[nodiscard]] int Open(const char* who, std::span<const uint8_t>* plain, AllocateFn* allocate,
                         void* arg, const Fid* fid = nullptr) const;

  // As it came off the wire in this try; empty if nothing did, or it was drained.
  std::span<const uint8_t> received() const { return received_; }
  uint64_t plainLength() const { return layout_(layoutArg_).plainLength; }

 private:
  void Receive(uint32_t pending, int* niovs, iovec** iovp);

  LayoutFn* const layout_;
  const void* const layoutArg_;
  AllocateFn* const allocate_;
  void* const allocateArg_;

  iovec incoming_ = {};
  std::span<const uint8_t> received_;
  bool drained_ = false;
  bool noRoom_ = false;
  std::unique_ptr<uint8_t[]> scratch_;
  std::vector<iovec> drain_;
};

}  // namespace vekt::fs

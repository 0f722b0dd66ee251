/*
 * Receives the data block behind a reply and turns it into plain bytes. SetupIovCB passes the
 * pending byte count to Receive, which asks the layout callback what the reply promised and picks
 * either the caller's memory or a throwaway scratch buffer. Afterwards Check turns the flags and
 * span that Receive left into an errno, and Open, which relies on Check having passed, hands out
 * or decrypts the bytes.
 */
#include "table/data/reply_block.h"

#include <cerrno>
#include <climits>

#include "base/arena.h"
#include "cluster/fid.h"
#include "proto/security.pb.h"
#include "security/crypto/aes.h"
#include "security/payload_cipher.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// What a drained block passes through, again and again.
constexpr size_t kScratchSize = 64 * 1024;

}  // namespace

uint64_t BlockLayout::WireLength() const {
  return key != nullptr && plainLength != 0 ? plainLength + kGcmOverhead : plainLength;
}

uint8_t* ReplyBlock::FromArena(void* arena, size_t bytes) {
  return reinterpret_cast<uint8_t*>(static_cast<Arena*>(arena)->Allocate(bytes));
}

void ReplyBlock::Reset() {
  incoming_ = {};
  received_ = {};
  drained_ = noRoom_ = false;
  drain_.clear();
}

void ReplyBlock::SetupIovCB(void* arg, int numBytesPendingOnWire, bool /*hasRdmaPayload*/,
                            int* niovs, iovec** iovp) {
  if (numBytesPendingOnWire == 0) return;
  // The frame counts its data in 32 bits, which the RPC layer passes on as an int.
  static_cast<ReplyBlock*>(arg)->Receive(static_cast<uint32_t>(numBytesPendingOnWire), niovs, iovp);
}

void ReplyBlock::Receive(uint32_t pending, int* niovs, iovec** iovp) {
  Reset();
  // The layout comes from the parsed reply, so the message has to be read before this callback
  // runs.
  const BlockLayout layout = layout_(layoutArg_);
  // Beyond an int, the RPC layer has already lost count.
  if (layout.sound && layout.WireLength() == pending && pending <= INT_MAX) {
    if (uint8_t* room = allocate_(allocateArg_, pending)) {
      incoming_ = {room, pending};
      received_ = {room, pending};
      *niovs = 1;
      *iovp = &incoming_;
      return;
    }
    // Kept apart from drained_: received_ stays empty either way, but here the reply was
    // consistent, and Check reports ENOMEM instead of EBADMSG.
    noRoom_ = true;
  } else {
    drained_ = true;
    VEKT_TRACE(Table, Err,
               "Reply block of %u bytes does not match its reply: %llu plain bytes, sealed %d, "
               "consistent %d",
               pending, layout.plainLength, layout.key != nullptr, layout.sound);
  }
  if (!scratch_) scratch_ = std::make_unique<uint8_t[]>(kScratchSize);
  // Rounds up to whole scratch buffers: 150000 pending bytes give (150000 + 65535) / 65536 = 3
  // entries. Each entry points at the same 64 KiB, so later bytes overwrite earlier ones. The
  // 64-bit sum keeps a count near 4 GiB from wrapping to almost no entries.
  drain_.assign((uint64_t{pending} + kScratchSize - 1) / kScratchSize,
                iovec{scratch_.get(), kScratchSize});
  *niovs = static_cast<int>(drain_.size());
  *iovp = drain_.data();
}

int ReplyBlock::Check() const {
  if (noRoom_) return ENOMEM;
  if (drained_) return EBADMSG;
  const BlockLayout layout = layout_(layoutArg_);
  // Catches the block that never came: with 0 bytes pending SetupIovCB returns early and sets no
  // flag, so a reply naming 500 plain bytes meets an empty received_ here.
  if (!layout.sound || layout.WireLength() != received_.size()) {
    VEKT_TRACE(Table, Err,
               "Reply names %llu plain bytes, sealed %d, consistent %d, but %zu bytes followed it",
               layout.plainLength, layout.key != nullptr, layout.sound, received_.size());
    return EBADMSG;
  }
  return 0;
}

int ReplyBlock::Open(const char* who, std::span<const uint8_t>* plain, AllocateFn* allocate,
                     void* arg, const Fid* fid) const {
  const BlockLayout layout = layout_(layoutArg_);
  if (layout.key == nullptr) {
    *plain = received_;
    return 0;
  }
  // An empty sealed block has no ciphertext on the wire, so there is nothing to decrypt and
  // allocate is not called.
  if (layout.plainLength == 0) {
    *plain = {};
    return 0;
  }
  const uint64_t expected = layout.plainLength;
  uint8_t* room = allocate(arg, expected);
  if (room == nullptr) return ENOMEM;
  int opened = 0;
  // Receive takes at most INT_MAX bytes, so the received size survives the cast to int.
  const int rc =
      PayloadCipher::Decrypt(layout.key, received_.data(), static_cast<int>(received_.size()), room,
                             static_cast<int>(expected), &opened);
  if (rc != 0) {
    if (fid != nullptr) {
      VEKT_TRACE(Table, Err,
                 "%s: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
                 "returned length %d for fid %llu.%llu.%llu",
                 who, rc, received_.size(), expected, opened, VEKT_FID(*fid));
    } else {
      VEKT_TRACE(Table, Err,
                 "%s: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
                 "returned length %d",
                 who, rc, received_.size(), expected, opened);
    }
    return EBADMSG;
  }
  if (static_cast<uint64_t>(opened) != expected) {
    if (fid != nullptr) {
      VEKT_TRACE(Table, Err,
                 "%s: Decryption returned unexpected length; expected %d, received %d for fid "
                 "%llu.%llu.%llu",
                 who, static_cast<int>(expected), opened, VEKT_FID(*fid));
    } else {
      VEKT_TRACE(Table, Err, "%s: Decryption returned unexpected length; expected %d, received %d",
                 who, static_cast<int>(expected), opened);
    }
    return EBADMSG;
  }
  *plain = {room, expected};
  return 0;
}

}  // namespace vekt::fs

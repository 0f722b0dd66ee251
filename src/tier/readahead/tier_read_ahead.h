// Read-ahead of offloaded files: each tiered chunk read is tracked by its file's read pattern, and
// the ranges that the pattern grants go, in pieces of one token fetch each, to the read-ahead
// threads. A token piece fetches the range's stripelet tokens, which the file's token cache then
// holds for the reader; an advice piece also asks the servers of the range's backend fragments to
// bring them in, or the tiering gateway when their container is known to be offline.
#pragma once

#include <atomic>
#include <cstdint>

#include "cluster/call/async.h"
#include "cluster/identity/thread_user.h"
#include "proto/common.pb.h"
#include "tier/readahead/read_pattern.h"

namespace vekt::fs {

class ChunkFids;
class ClientCore;
class FragmentReads;
class GatewayReads;
class Inode;
class Tiering;

// One piece: a range of one chunk, its file held by the piece (one reference and one count of its
// active read-ahead) until the piece ends.
struct TierReadAheadPiece {
  Inode* inode = nullptr;
  FidMsg fid;  // The chunk's.
  uint32_t uid = 0;
  uint32_t chunkIndex = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t ecStripeletSize = 0;
  bool tokensOnly = false;
  CapturedUser user;  // The reader's: every request of the piece goes out as that user.
};

// One per client. Thread-safe.
class TierReadAheads {
 public:
  TierReadAheads(ClientCore& core, Tiering& tiering, ChunkFids& chunks, FragmentReads& fragments,
                 GatewayReads& gateway)
      : core_(core), tiering_(tiering), chunks_(chunks), fragments_(fragments), gateway_(gateway) {}

  // The trigger of the blocking chunk read of `length` bytes at `offset` of chunk `chunkIndex`
  // (fid `fid`) of the held `inode`, on the reading thread, after the read is set up. Never fails
  // the read; may block to find the next chunk's fid.
  void UpdateTierReadAhead(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t offset,
                           uint64_t length, uint64_t ecStripeletSize);

  // The same for the asynchronous chunk read, on a work queue or any thread: its decisions take
  // no wait, and only the lookup of a next chunk's fid runs in a blocking step. Ends with 0.
  Async UpdateTierReadAheadAsync(Inode& inode, FidMsg fid, uint32_t chunkIndex, uint64_t offset,
                                 uint64_t length, uint64_t ecStripeletSize);

  // Runs a piece to its end on the calling thread, which may block, and ends the piece's hold.
  void RunPiece(TierReadAheadPiece piece);

  // Read-ahead that is off grants nothing: for comparing reads with and without it.
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

 private:
  struct Grants {
    TierReadPattern::Grant tokens, advice;
    bool ra = false, adviseRA = false;
  };
  // A grant's part past its chunk's end, once it has been carried over.
  struct Spill {
    TierReadAheadSpan span;
    uint64_t ecStripeletSize = 0;
  };

  // Tracks the read under the file's pattern lock: whether any read-ahead is granted.
  bool Decide(Inode& inode, uint32_t chunkIndex, uint64_t offset, Grants* grants);
  // Issues the part of a grant of `raLen` bytes at `raOff` within the chunk, and returns what
  // spills into the next chunk, if that is due: once per chunk.
  Spill IssueInChunk(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t offset,
                     uint64_t length, uint64_t raOff, uint64_t raLen, uint64_t ecStripeletSize,
                     bool tokensOnly, const CapturedUser& user);
  // Finds the next chunk's fid, which may block, and issues the spill there as advice.
  void IssueSpill(Inode& inode, uint32_t chunkIndex, uint64_t offset, uint64_t length,
                  const Spill& spill, const CapturedUser& user);
  // Cuts a range into pieces and queues each, with its hold, for the read-ahead threads.
  void HandOff(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t raOffset,
               uint64_t raLength, uint64_t ecStripeletSize, bool tokensOnly,
               const CapturedUser& user);

  ClientCore& core_;
  Tiering& tiering_;
  ChunkFids& chunks_;
  FragmentReads& fragments_;
  GatewayReads& gateway_;
  std::atomic<bool> enabled_ = true;
};

}  // namespace vekt::fs

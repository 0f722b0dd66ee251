// Read-ahead of offloaded files: each tiered chunk read is tracked by its file's read pattern, and
// the ranges that the pattern grants go, in pieces of one token fetch each, to the read-ahead
// threads (blocking reads) or straight to the work queues (asynchronous reads). A token piece
// fetches the range's stripelet tokens, which the file's token cache then holds for the reader; an
// advice piece also asks the servers of the range's backend fragments to bring them in, or the
// tiering gateway when their container is known to be offline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "cluster/call/async.h"
#include "cluster/identity/thread_user.h"
#include "proto/common.pb.h"
#include "tier/readahead/read_pattern.h"

namespace vekt::fs {

class AsyncFragmentAdvice;
class ChunkFids;
class ClientCore;
class Inode;
class Tiering;
struct StripeletTokenParam;

// The hold of a read-ahead piece on its file: one reference and one count among the file's active
// read-ahead (InodeTab::HoldForReadAhead), given back once, by whatever has the piece as it ends:
// after it ran, or when it never got to run because its start was refused or memory ran out.
class ReadAheadHold {
 public:
  ReadAheadHold() = default;
  // Takes the hold on the held `inode`.
  explicit ReadAheadHold(Inode& inode);
  ReadAheadHold(ReadAheadHold&& other) noexcept : inode_(std::exchange(other.inode_, nullptr)) {}
  ReadAheadHold& operator=(ReadAheadHold&&) = delete;
  ~ReadAheadHold() { reset(); }

  // Gives it back now, if still held; the last may block, as InodeRef's does.
  void reset();
  // The same where nothing may block: false, and the hold kept, if giving it back would.
  [[nodiscard]] bool TryReset();

 private:
  Inode* inode_ = nullptr;
};

// One piece: a range of one chunk, its file held by the piece until the piece ends.
struct TierReadAheadPiece {
  Inode* inode = nullptr;
  ReadAheadHold hold;  // On `inode`.
  FidMsg fid;          // The chunk's.
  uint32_t uid = 0;
  uint32_t chunkIndex = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t ecStripeletSize = 0;
  bool tokensOnly = false;
  bool isStripelet = false;  // `fid` is a whole stripelet's backend file, advised as such.
  CapturedUser user;         // The reader's: every request of the piece goes out as that user.
};

// One per client. Thread-safe.
class TierReadAheads {
 public:
  TierReadAheads(ClientCore& core, Tiering& tiering, ChunkFids& chunks, AsyncFragmentAdvice& advice)
      : core_(core), tiering_(tiering), chunks_(chunks), advice_(advice) {}

  // The trigger of the blocking chunk read of `length` bytes at `offset` of chunk `chunkIndex`
  // (fid `fid`) of the held `inode`, on the reading thread, after the read is set up. Never fails
  // the read; may block to find the next chunk's fid.
  void UpdateTierReadAhead(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t offset,
                           uint64_t length, uint64_t ecStripeletSize);

  // The same for the asynchronous chunk read, on a work queue or any thread: its decisions take
  // no wait, and only the lookup of a next chunk's fid runs in a blocking step. Its pieces start
  // at once, each an operation of its own on its chunk's work queue. Ends with 0.
  Async UpdateTierReadAheadAsync(Inode& inode, FidMsg fid, uint32_t chunkIndex, uint64_t offset,
                                 uint64_t length, uint64_t ecStripeletSize);

  // Runs a piece to its end on the calling thread, a read-ahead thread that may block, and ends
  // the piece's hold.
  void RunPiece(TierReadAheadPiece piece);
  // The same without a thread that waits, from the chunk's work queue: its requests go out as the
  // piece's user (the operation's), and only the last release of its hold runs in BlockingEnd().
  // Ends with 0 once the piece ran, whatever it met; ENOMEM if it could not run.
  Async RunPieceAsync(TierReadAheadPiece piece);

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
  bool Decide(Inode& inode, uint32_t chunkIndex, uint64_t offset, bool async, Grants* grants);
  // Issues the part of a grant of `raLen` bytes at `raOff` within the chunk, and returns what
  // spills into the next chunk, if that is due: once per chunk.
  Spill IssueInChunk(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t offset,
                     uint64_t length, uint64_t raOff, uint64_t raLen, uint64_t ecStripeletSize,
                     bool tokensOnly, const CapturedUser& user, bool async);
  // Finds the next chunk's fid, which may block, and issues the spill there as advice.
  void IssueSpill(Inode& inode, uint32_t chunkIndex, uint64_t offset, uint64_t length,
                  const Spill& spill, const CapturedUser& user, bool async);
  // Cuts a range into pieces and hands each, with its hold, to the read-ahead threads, or with
  // `async` starts it at once.
  void HandOff(Inode& inode, const FidMsg& fid, uint32_t chunkIndex, uint64_t raOffset,
               uint64_t raLength, uint64_t ecStripeletSize, bool tokensOnly,
               const CapturedUser& user, bool async);
  // The work of a piece, either form's, on its chunk's work queue.
  Async Work(const TierReadAheadPiece& piece, bool threadForm);
  // The work of a token or advice piece, either form's: with `threadForm`, a fragment whose advice
  // has just found its container offline is also read ahead through the gateway; the
  // asynchronous form moves on. Ends with 0.
  // Groups of clusters that hold nothing purged are passed by.
  Async DoReadAhead(const TierReadAheadPiece& piece, bool threadForm);
  // The same for `length` bytes at `offset` of the piece's chunk, in one fetch of tokens.
  Async ReadAheadRange(const TierReadAheadPiece& piece, uint64_t offset, uint64_t length,
                       bool threadForm);
  // One fragment's object read-ahead through the gateway: by its VCD ranges for a token located
  // without the gateway, else by the fragment's access token. A negated errno or 0 in `*result`.
  Async ObjectReadAhead(const FidMsg& fid, std::span<const StripeletTokenParam> tokens,
                        size_t tokenIdx, int fragIdx, int* result);

  ClientCore& core_;
  Tiering& tiering_;
  ChunkFids& chunks_;
  AsyncFragmentAdvice& advice_;
  std::atomic<bool> enabled_ = true;
};

}  // namespace vekt::fs

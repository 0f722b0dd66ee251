// Reading one piece of an offloaded chunk: widened to whole blocks, its tokens fetched, and the
// read strategies tried in turn until one gives data that checks out.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "cluster/fid.h"

namespace vekt::fs {

class ClientCore;
class FragmentReads;
class GatewayReads;
class GatewayRequests;
class Inode;
class Tiering;

// The strategies, in the order they are tried.
enum class ReadState {
  kClean,       // Backend fragments; offloaded ones without the read's own checksum check.
  kBackendCrc,  // Backend fragments, every read checked.
  kGW,          // The gateway, one object read per fragment; only for erasure-coded tiers.
  kGWCrc,       // The gateway's read of each token, checksums checked on its side.
  kError,
};

// A piece widened to whole 8 KiB blocks, and the clusters that it touches.
struct PaddedRange {
  static PaddedRange Of(uint64_t reqOff, uint32_t reqLength);

  uint32_t startPadLen = 0;
  uint64_t padStartOff = 0;
  uint32_t endPadLen = 0;
  uint32_t padLength = 0;
  uint64_t padEndOff = 0;
  int numToken = 0;
};

// Whose lines a chunk read writes: the blocking reader and the asynchronous one name the strategy
// each in their own words, which readers of the logs match.
enum class ChunkReadLines { kBlocking, kAsync };

// The decisions of one chunk read, free of I/O: which step follows each outcome. The blocking
// reader below runs it, and an asynchronous one can.
class ChunkReadPlan {
 public:
  enum class Action {
    kFetchTokens,  // Fetch the tokens (again), then read in state().
    kRead,         // Read in state().
    kBackOff,      // Sleep ZivuBackoff(backoffTries(), hardMount), then read in state().
    kExit,         // Done with result().
  };
  static constexpr int kGatewayCannotRebuild = -10033;

  ChunkReadPlan(uint64_t reqOff, uint32_t reqLength, bool isECTier, bool hardMount,
                ChunkReadLines lines);

  const PaddedRange& range() const { return range_; }
  ReadState state() const { return state_; }
  int result() const { return result_; }
  int backoffTries() const { return numTries_; }
  bool blocking() const { return lines_ == ChunkReadLines::kBlocking; }
  // Whether the read in state() reads only the tokens that the strategies before it left marked,
  // the others keeping the bytes that they placed. The asynchronous reader's fallbacks do so; the
  // blocking reader reads the whole range again in each but the gateway's read with checksums.
  bool errTokensOnly() const;
  // Whether the last outcome asks for the piece's cached tokens to be dropped first.
  bool invalidateTokens() const { return invalidate_; }

  // The first step, and the outcome of each.
  Action Start() { return Action::kFetchTokens; }
  Action Fetched(int err);
  Action ReadFailed(int err);
  // The processing of a successful read: 0 with the bytes of the widened range it gave, or not.
  Action Processed(int err, int bytes);

 private:
  Action Next();
  Action Enter(ReadState state);
  Action Exit(int result);

  const PaddedRange range_;
  const uint32_t reqLength_;
  const bool isECTier_;
  const bool hardMount_;
  const ChunkReadLines lines_;
  ReadState state_ = ReadState::kClean;
  int numTries_ = 0;
  int tokenRescanRetry_;
  bool invalidate_ = false;
  int result_ = -EIO;
};

// The blocking chunk read. Thread-safe; never on a dispatch or RPC thread.
class ChunkReads {
 public:
  ChunkReads(ClientCore& core, Tiering& tiering, GatewayRequests& gateways,
             FragmentReads& fragments, GatewayReads& gateway)
      : core_(core),
        tiering_(tiering),
        gateways_(gateways),
        fragments_(fragments),
        gateway_(gateway) {}

  // Reads `reqLength` bytes at `reqOff` of chunk `fid` (index `chunkIdx`) of the held `inode`
  // into `iov`, however it is cut. The bytes read, or a negated errno: -EFAULT when the file's
  // layout has changed under the tokens, -ESTALE when the chunk's fid is stale, -EIO when no
  // strategy gave data that checks out.
  [[nodiscard]] int TieredChunkRead(Inode& inode, const FidMsg& fid, uint32_t chunkIdx,
                                    uint64_t reqOff, uint32_t reqLength, std::span<const iovec> iov,
                                    bool* peof, uint64_t* plBytesRead);

 private:
  ClientCore& core_;
  Tiering& tiering_;
  GatewayRequests& gateways_;
  FragmentReads& fragments_;
  GatewayReads& gateway_;
};

}  // namespace vekt::fs

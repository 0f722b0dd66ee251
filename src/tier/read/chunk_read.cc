/*
 * Reads one piece of an offloaded chunk with a plan that decides and a loop that does the I/O. The
 * plan holds the current strategy, the retry counts and the result; the loop carries out the step
 * it asks for, hands the outcome back through the buffers and gets the next step. Tokens are
 * fetched before the first read, and each successful fetch starts the strategies over, while the
 * retry counts carry on across fetches. Bounced bytes are copied out only once the plan ends with
 * a positive result.
 */
#include "tier/read/chunk_read.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cluster/call/backoff.h"
#include "cluster/client_core.h"
#include "tier/client/gateway_requests.h"
#include "tier/read/chunk_buffers.h"
#include "tier/read/fragment_reads.h"
#include "tier/read/gateway_reads.h"
#include "tier/read/tiered_data.h"
#include "tier/tiering.h"
#include "tier/tokens/token_fetch.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr const char* kChunkRead = "TieredChunkRead";

// What each strategy is called in the traces: as it starts, and when its read fails.
struct StrategyNames {
  const char* doing;
  const char* failed;
};
// The asynchronous plan alone prints these. kClean is spelled differently at its start and its
// failure, and log readers match both.
StrategyNames NamesOf(ReadState state) {
  switch (state) {
    case ReadState::kClean:
      return {"BackEndRead", "BackendRead"};
    case ReadState::kBackendCrc:
      return {"BackendReadWithCrc", "BackendReadWithCrc"};
    case ReadState::kGW:
      return {"GWRead", "GWRead"};
    case ReadState::kGWCrc:
      return {"GWReadWithCrc", "GWReadWithCrc"};
    case ReadState::kError:
      break;
  }
  return {"Error", "Error"};
}

// Steps by enumerator value, so ReadState must list the strategies in the order they are tried,
// with kError directly after the last.
ReadState After(ReadState state) {
  return state == ReadState::kError ? state : static_cast<ReadState>(static_cast<int>(state) + 1);
}

}  // namespace

// With 8 KiB blocks, 5000 bytes at offset 10000 give a start pad of 1808, a padStartOff of 8192,
// an end pad of 1384 and a padLength of 8192.
PaddedRange PaddedRange::Of(uint64_t reqOff, uint32_t reqLength) {
  PaddedRange r;
  r.startPadLen = static_cast<uint32_t>(reqOff % kBlockSize);
  r.padStartOff = reqOff - r.startPadLen;
  r.endPadLen =
      kBlockSize - static_cast<uint32_t>((uint64_t{reqLength} + r.startPadLen) % kBlockSize);
  // A piece that ends on a block boundary leaves remainder 0, for which the subtraction gives a
  // whole block too many.
  if (r.endPadLen == kBlockSize) r.endPadLen = 0;
  r.padLength = reqLength + r.startPadLen + r.endPadLen;
  r.padEndOff = r.padStartOff + r.padLength;
  // The offset within the first cluster is added before rounding up, so two blocks that straddle a
  // cluster boundary count as two tokens.
  r.numToken = static_cast<int>(((r.padStartOff % kClusterSize) + r.padLength + kClusterSize - 1) /
                                kClusterSize);
  return r;
}

// The retry count reads range_, which must stay declared before it. For one token it starts at 3:
// two -EACCES failures fetch again, and the third moves on to the next strategy.
ChunkReadPlan::ChunkReadPlan(uint64_t reqOff, uint32_t reqLength, bool isECTier, bool hardMount,
                             ChunkReadLines lines)
    : range_(PaddedRange::Of(reqOff, reqLength)),
      reqLength_(reqLength),
      isECTier_(isECTier),
      hardMount_(hardMount),
      lines_(lines),
      tokenRescanRetry_(range_.numToken + 2) {}

ChunkReadPlan::Action ChunkReadPlan::Exit(int result) {
  result_ = result;
  return Action::kExit;
}

// Strategy changes other than the back-off's pass through here, so the skip of kGW without erasure
// coding and the exit on kError hold however the state was reached.
ChunkReadPlan::Action ChunkReadPlan::Enter(ReadState state) {
  if (blocking() && state != ReadState::kError) {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: state %d", static_cast<int>(state));
  }
  if (state == ReadState::kGW && !isECTier_) {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: Skipping non-Crc GW Read for Cache Volume");
    state = ReadState::kGWCrc;
    if (blocking()) {
      VEKT_TRACE(Client, Debug, "TieredChunkRead: state %d", static_cast<int>(state));
    }
  }
  state_ = state;
  if (state_ == ReadState::kError) return Exit(-EIO);
  if (!blocking()) VEKT_TRACE(Client, Debug, "TieredChunkRead: Doing %s", NamesOf(state_).doing);
  return Action::kRead;
}

ChunkReadPlan::Action ChunkReadPlan::Next() { return Enter(After(state_)); }

bool ChunkReadPlan::errTokensOnly() const {
  switch (state_) {
    case ReadState::kClean:
    case ReadState::kError:
      return false;
    case ReadState::kBackendCrc:
    case ReadState::kGW:
      return !blocking();
    case ReadState::kGWCrc:
      return true;
  }
  return false;
}

ChunkReadPlan::Action ChunkReadPlan::Fetched(int err) {
  invalidate_ = false;
  if (err != 0) return Exit(-err);
  return Enter(ReadState::kClean);
}

ChunkReadPlan::Action ChunkReadPlan::ReadFailed(int err) {
  if (blocking()) {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: TieredDataRead failed! state %d err %d",
               static_cast<int>(state_), err);
  } else {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: TieredDataRead failed! %s err %d",
               NamesOf(state_).failed, err);
  }
  // Either error casts doubt on the tokens, so the cached ones are dropped: -EACCES then fetches
  // again while retries last, and -EFAULT ends the read.
  invalidate_ = err == -EACCES || err == -EFAULT;
  if (err == -EACCES) {
    if (tokenRescanRetry_ > 0) --tokenRescanRetry_;
    VEKT_TRACE(Client, Debug, "TieredChunkRead Failed with EACCES tokenRescanRetry %d",
               tokenRescanRetry_);
    if (tokenRescanRetry_ == 0) return Next();
    return Action::kFetchTokens;
  }
  if (err == -EFAULT) return Exit(-EFAULT);
  // An unreachable container would fail the checked backend read as well, so kBackendCrc is passed
  // over.
  if (err == -ENODEV && state_ == ReadState::kClean) return Enter(ReadState::kGW);
  if (err == kGatewayCannotRebuild && (state_ == ReadState::kGW || state_ == ReadState::kGWCrc)) {
    // On a soft mount the first two such failures wait and return to the backend, and the third
    // takes the next strategy. On a hard mount they wait each time, with the count capped at 9.
    if (numTries_ == 0) {
      numTries_ = 1;
    } else if (hardMount_) {
      numTries_ = std::min(numTries_ + 1, 9);
    } else if (++numTries_ > 2) {
      return Next();
    }
    state_ = ReadState::kBackendCrc;
    return Action::kBackOff;
  }
  return Next();
}

ChunkReadPlan::Action ChunkReadPlan::Processed(int err, int bytes) {
  invalidate_ = false;
  if (err != 0) return Next();
  // The pads are the caller's bounce; what is left of the data is the piece's.
  const int64_t placed = int64_t{bytes} - range_.startPadLen - range_.endPadLen;
  // The subtraction is signed, so fewer bytes than the pads end in -EIO and not in a huge length.
  // From 8192 bytes with pads of 1808 and 1384, 5000 remain.
  if (placed <= 0) return Exit(-EIO);
  return Exit(static_cast<int>(std::min<int64_t>(placed, reqLength_)));
}

int ChunkReads::TieredChunkRead(Inode& inode, const FidMsg& fid, uint32_t chunkIdx, uint64_t reqOff,
                                uint32_t reqLength, std::span<const iovec> iov, bool* peof,
                                uint64_t* plBytesRead) {
  bool isECTier = false;
  uint64_t ecStripeletSize = 0;
  if (const int err = gateways_.GetECProps(fid.cid(), &isECTier, &ecStripeletSize)) {
    VEKT_TRACE(Client, Debug, "%s: Error in GetECProps %llu.%llu.%llu err:%d", kChunkRead,
               VEKT_FID(fid), err);
    return -err;
  }
  // Zero is how the fragment reads are told that the tier is not erasure-coded.
  if (!isECTier) ecStripeletSize = 0;
  const bool hardMount = core_.calls().isHardMount();
  VEKT_TRACE(Client, Debug, "TieredChunkRead: reqOff %lld reqLength %lu", reqOff, reqLength);
  ChunkReadPlan plan(reqOff, reqLength, isECTier, hardMount, ChunkReadLines::kBlocking);
  tiering_.readAheads().UpdateTierReadAhead(inode, fid, chunkIdx, reqOff, reqLength,
                                            ecStripeletSize);
  const PaddedRange& range = plan.range();
  VEKT_TRACE(Client, Debug,
             "TieredChunkRead: padStartOff %lld padEndOff %lld padLength %lu sPad %u ePad %u",
             range.padStartOff, range.padEndOff, range.padLength, range.startPadLen,
             range.endPadLen);
  ChunkReadBuffers buffers(iov, range, reqLength);
  const std::span<StripeletTokenParam> tokens = buffers.tokens();
  const uint32_t uid = core_.GetThreadLocalUserId();

  for (ChunkReadPlan::Action action = plan.Start(); action != ChunkReadPlan::Action::kExit;) {
    // Has to come before the fetch, which could otherwise give back the rejected tokens from the
    // cache.
    if (plan.invalidateTokens()) {
      TieredTokenInvalidate(inode, chunkIdx, range.padStartOff, range.padLength, range.numToken,
                            uid);
    }
    if (action == ChunkReadPlan::Action::kFetchTokens) {
      buffers.BeforeFetch();
      const int err = FetchTieredTokens(tiering_, hardMount, inode, fid, uid, chunkIdx,
                                        range.padStartOff, range.padLength, tokens,
                                        buffers.isCompressed(), buffers.wireSecurityEnabled());
      action = buffers.AfterFetch(plan, err, fid, chunkIdx, *peof);
      continue;
    }
    if (action == ChunkReadPlan::Action::kBackOff) {
      ChunkReadBuffers::TraceBackOff(plan, fid, hardMount);
      ZivuBackoff(plan.backoffTries(), hardMount);
    }
    const ReadState state = plan.state();
    int rawBytesRead = 0;
    *peof = false;
    int err = 0;
    if (state == ReadState::kGWCrc) {
      err = gateway_.TieredGWDataReadWithCrc(fid, tokens, buffers.dest(), &rawBytesRead,
                                             plan.errTokensOnly(), buffers.cipher(state));
    } else {
      err = fragments_.TieredDataRead(inode, fid, tokens, buffers.dest(), buffers.windows(),
                                      buffers.cipher(state), &rawBytesRead, peof, plBytesRead,
                                      buffers.Options(plan, ecStripeletSize));
    }
    action = buffers.AfterRead(plan, err);
  }
  // An outcome such as -EFAULT asks for the drop and ends the loop at once, so the check inside
  // the loop does not see it.
  if (plan.invalidateTokens()) {
    TieredTokenInvalidate(inode, chunkIdx, range.padStartOff, range.padLength, range.numToken, uid);
  }
  const int result = plan.result();
  // Nothing is copied out on failure, though blocks read in place may already have changed the
  // caller's buffers.
  if (result > 0) buffers.CopyOut(static_cast<uint64_t>(result));
  return result;
}

}  // namespace vekt::fs

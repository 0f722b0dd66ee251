/*
 * Supplies the memory for one tiered chunk read and passes the outcome of each step to the
 * ChunkReadPlan. The constructor gives each block of the padded range a window, either straight
 * into the caller's buffers or onto a bounce page. BeforeFetch drops old pages, AfterFetch takes
 * those that the fetched data needs, and AfterRead processes the data and reports to the plan.
 * CopyOut then moves the bounced bytes to the caller, so it has to run before the object is
 * destroyed.
 */
#include "tier/read/chunk_buffers.h"

#include <algorithm>

#include "file/data/regular_pages.h"
#include "tier/read/tiered_data.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {

void ReadPages::Take(size_t count) {
  // Frees the current pages first, since resizing over them would lose track of them.
  Free();
  pages_.resize(count);
  AllocRegIov(pages_);
}

void ReadPages::Free() {
  FreeRegIov(pages_);
  pages_.clear();
}

// `lo` and `hi` bound the request bytes that a block holds. With a block size B, a start padding
// of 100 and a request of 2B bytes, block 0 holds bytes 0 to B-100, block 1 the next B, and block
// 2 the last 100. Blocks 0 and 2 bounce; block 1 can be read in place if the caller's memory is
// contiguous there.
ChunkReadBuffers::ChunkReadBuffers(std::span<const iovec> iov, const PaddedRange& range,
                                   uint32_t reqLength)
    : range_(range), tokens_(static_cast<size_t>(range.numToken)) {
  const size_t blocks = range.padLength / kBlockSize;
  windows_.resize(blocks);
  IovCursor at(iov);
  for (size_t i = 0; i < blocks; ++i) {
    const int64_t first = static_cast<int64_t>(i * kBlockSize) - range.startPadLen;
    const uint64_t lo = static_cast<uint64_t>(std::max<int64_t>(first, 0));
    const uint64_t hi = std::min<uint64_t>(reqLength, static_cast<uint64_t>(first + kBlockSize));
    uint8_t* direct = first >= 0 && hi - lo == kBlockSize ? at.Contiguous(kBlockSize) : nullptr;
    if (direct != nullptr) {
      windows_[i] = {direct, kBlockSize};
    } else {
      if (i == 0) VEKT_TRACE(Client, Debug, "Allocated startIov and replaced pIov[0]");
      windows_[i] = {nullptr, kBlockSize};
      // The cursor is stored before Skip moves it, so CopyOut can later write at this block's
      // place in the caller's buffers.
      bounces_.push_back({i, lo, hi, at});
    }
    at.Skip(hi - lo);
  }
  std::vector<iovec> pages(bounces_.size());
  AllocRegIov(pages);
  for (size_t b = 0; b < bounces_.size(); ++b) windows_[bounces_[b].block] = pages[b];
}

// Frees the bounce pages alone; the other windows point into the caller's memory.
ChunkReadBuffers::~ChunkReadBuffers() {
  std::vector<iovec> pages;
  for (const Bounce& bounce : bounces_) pages.push_back(windows_[bounce.block]);
  FreeRegIov(pages);
}

// Fetched takes pages only for compressed or encrypted data, so pages of an earlier fetch would
// otherwise linger when the next one needs none.
void ChunkReadBuffers::BeforeFetch() {
  stored_.Free();
  sealed_.Free();
}

ChunkReadPlan::Action ChunkReadBuffers::AfterFetch(ChunkReadPlan& plan, int err, const FidMsg& fid,
                                                   uint32_t chunkIdx, bool eof) {
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "TieredChunkRead: FetchTieredTokens failed for fid %llu.%llu.%llu chunkIdx %u "
               "offset %llu length %u err %d eof %d",
               VEKT_FID(fid), chunkIdx, range_.padStartOff, range_.padLength, err, eof);
  } else if (plan.blocking()) {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: numToken %d isCompressed %d wireSecurityEnabled %d",
               range_.numToken, isCompressed_, wireSecurityEnabled_);
    Fetched();
  } else {
    VEKT_TRACE(Client, Debug,
               "TieredChunkRead: %s numToken %d isCompressed %d wireSecurityEnabled  %d "
               "chunkIdx %d",
               "FetchTieredTokensDone", range_.numToken, isCompressed_, wireSecurityEnabled_,
               chunkIdx);
    Fetched();
  }
  // The plan hears of the fetch only after the pages are in place, so the action it returns can
  // use them.
  return plan.Fetched(err);
}

ChunkReadPlan::Action ChunkReadBuffers::AfterRead(ChunkReadPlan& plan, int err) {
  const int state = static_cast<int>(plan.state());
  if (err < 0) return plan.ReadFailed(err);
  int bytesRead = 0;
  err = Process(&bytesRead);
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "TieredChunkRead: TieredDataProcess failed! state %d err %d", state,
               err);
  }
  return plan.Processed(err, bytesRead);
}

void ChunkReadBuffers::TraceBackOff(const ChunkReadPlan& plan, const FidMsg& fid, bool hardMount) {
  if (plan.backoffTries() == 1) {
    VEKT_TRACE(Client, Err,
               "EC backend read failed as sufficient num of containers are unavailable for "
               "rebuild, fid %llu.%llu.%llu, retrying ..",
               VEKT_FID(fid));
  }
  VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d", "BackOffSecs",
             __LINE__, plan.backoffTries(), hardMount);
}

void ChunkReadBuffers::Fetched() {
  // One page per block, and one more for a stored block that straddles two of them.
  if (isCompressed_) stored_.Take(windows_.size() + 1);
  if (wireSecurityEnabled_) sealed_.Take(windows_.size() + 2);
}

std::span<const iovec> ChunkReadBuffers::cipher(ReadState state) const {
  // Encrypted pages are handed out only for the two gateway states; other reads get an empty span
  // even with wire security on.
  const bool overGateway = state == ReadState::kGW || state == ReadState::kGWCrc;
  return wireSecurityEnabled_ && overGateway ? sealed_.get() : std::span<const iovec>();
}

TieredDataReadOptions ChunkReadBuffers::Options(const ChunkReadPlan& plan,
                                                uint64_t ecStripeletSize) const {
  // `finalEnd` is measured from the start of the padded range, so it includes the start padding.
  return {.finalEnd = range_.padLength - range_.endPadLen,
          .forceCRCCheck = plan.state() == ReadState::kBackendCrc,
          .errTokensOnly = plan.errTokensOnly(),
          .readFromGW = plan.state() == ReadState::kGW,
          .ecStripeletSize = ecStripeletSize};
}

int ChunkReadBuffers::Process(int* bytesRead) {
  *bytesRead = 0;
  int err = TieredDataProcess(tokens_, dest(), isCompressed_ ? windows() : std::span<const iovec>(),
                              isCompressed_, bytesRead);
  // A token that is still marked was not checked: none of its bytes may pass as data.
  if (err == 0 &&
      std::any_of(tokens_.begin(), tokens_.end(), [](const auto& t) { return t.err != 0; })) {
    err = kTieredBlockBad;
  }
  return err;
}

// Copies only bounced blocks, and of those only request bytes below `length`, so a short read
// leaves the caller's memory beyond it untouched by this step.
void ChunkReadBuffers::CopyOut(uint64_t length) {
  for (Bounce& bounce : bounces_) {
    const uint64_t hi = std::min(bounce.hi, length);
    if (hi <= bounce.lo) continue;
    const auto* page = static_cast<const uint8_t*>(windows_[bounce.block].iov_base);
    // Turns a request offset into a page offset. In the constructor's example, block 0 starts
    // copying at 100, past the padding, and block 2 at 0.
    const uint64_t inPage = bounce.lo + range_.startPadLen - bounce.block * kBlockSize;
    bounce.at.CopyFrom(page + inPage, hi - bounce.lo);
  }
}

}  // namespace vekt::fs

#include "tier/readahead/read_pattern.h"

#include <algorithm>
#include <iterator>

namespace vekt::fs {
namespace {

// By the pattern's hits: how many MiB past the window a grant may start, and its size.
struct GrantStep {
  uint32_t minHits;
  uint64_t lead;
  uint32_t size;
};

constexpr uint32_t kGrantMiB = 1 << 20;

// The size stays 48 MiB from 64 hits on.
constexpr GrantStep kTokenSteps[] = {
    {0, 2, 1 * kGrantMiB},     {4, 4, 2 * kGrantMiB},      {8, 8, 4 * kGrantMiB},
    {16, 16, 8 * kGrantMiB},   {32, 32, 16 * kGrantMiB},   {64, 64, 48 * kGrantMiB},
    {96, 128, 48 * kGrantMiB}, {128, 256, 48 * kGrantMiB},
};
constexpr GrantStep kAdviceSteps[] = {
    {0, 2, 1 * kGrantMiB},    {4, 6, 1 * kGrantMiB},      {8, 12, 2 * kGrantMiB},
    {16, 18, 3 * kGrantMiB},  {32, 24, 4 * kGrantMiB},    {64, 48, 6 * kGrantMiB},
    {96, 96, 12 * kGrantMiB}, {128, 192, 24 * kGrantMiB}, {256, 384, 48 * kGrantMiB},
};

template <size_t N>
const GrantStep& StepOf(const GrantStep (&steps)[N], uint32_t hits) {
  const GrantStep* step = std::begin(steps);
  for (const GrantStep& s : steps) {
    if (hits >= s.minHits) step = &s;
  }
  return *step;
}

template <size_t N>
bool Grant(const GrantStep (&steps)[N], uint32_t hits, uint64_t window, bool* wanted, uint64_t* pos,
           uint32_t* lastSize, TierReadPattern::Grant* grant) {
  if (!*wanted) return false;
  const GrantStep& step = StepOf(steps, hits);
  // Refused while too far ahead: the request stands until the reader catches up.
  if ((*pos >> TierReadPattern::kWindowShift) > window + step.lead) return false;
  *lastSize = step.size;
  *grant = {.offset = *pos, .length = step.size};
  *pos += step.size;
  *wanted = false;
  return true;
}

}  // namespace

void TierReadPattern::Init() {
  raPos_ = 0;
  adviseRAPos_ = 0;
  chunkIndex_ = 0;
  raHits_ = 0;
  raMisses_ = 0;
  raSize_ = kResetSize;
  adviseRASize_ = kResetSize;
  raWindow_ = 0;
  raMap_ = 0;
  nextChunkRAPos_ = 0;
  nextChunkAdviseRAPos_ = 0;
  doRA_ = false;
  doAdviseRA_ = false;
}

bool TierReadPattern::MoveToChunk(uint32_t chunkIndex) {
  if (chunkIndex < chunkIndex_) return false;
  if (chunkIndex == chunkIndex_) return true;
  const uint32_t hits = raHits_;
  const uint64_t tokens = nextChunkRAPos_;
  const uint64_t advice = nextChunkAdviseRAPos_;
  Init();
  raHits_ = hits;
  raPos_ = tokens;
  adviseRAPos_ = advice;
  chunkIndex_ = chunkIndex;
  return true;
}

void TierReadPattern::TrackRead(uint64_t offset) {
  const uint64_t curWindow = offset >> kWindowShift;
  const uint64_t block = (offset >> kBlockShift) % 8;
  doRA_ = doAdviseRA_ = false;
  if (raWindow_ != 0 && curWindow < raWindow_ - 1) {
    if (++raMisses_ > 3) Init();
    return;
  }
  if (curWindow == raWindow_) {
    const uint64_t bit = uint64_t{1} << block;
    if ((raMap_ & bit) != 0) return;
    raMap_ |= bit;
    ++raHits_;
    if (raHits_ % 3 == 0 && raMisses_ > 0) --raMisses_;
    doRA_ = doAdviseRA_ = true;
    int shifts = 0;
    while ((raMap_ & 0xFF) == 0xFF) {
      raMap_ >>= 8;
      ++raWindow_;
      ++shifts;
    }
    if (shifts >= 2) {
      // Each further MiB already read whole counts as eight hits.
      raMisses_ = 0;
      raHits_ += 8 * (shifts - 1);
      return;
    }
  } else if (curWindow < raWindow_ + 4) {
    // The MiB just before the window lies outside the map: it asks for read-ahead and marks
    // nothing.
    if (curWindow > raWindow_) raMap_ |= uint64_t{1} << (block + 8 * (curWindow - raWindow_));
    doRA_ = doAdviseRA_ = true;
  } else {
    ++raMisses_;
  }
  if (raMisses_ > 4) {
    Init();
    raWindow_ = curWindow + 1;
  }
}

bool TierReadPattern::GetTokenRAParams(Grant* grant) {
  return vekt::fs::Grant(kTokenSteps, raHits_, raWindow_, &doRA_, &raPos_, &raSize_, grant);
}

bool TierReadPattern::GetAdviseRAParams(Grant* grant) {
  return vekt::fs::Grant(kAdviceSteps, raHits_, raWindow_, &doAdviseRA_, &adviseRAPos_,
                         &adviseRASize_, grant);
}

bool TierReadPattern::CarryIntoNextChunk(uint64_t end, bool tokensOnly) {
  if (nextChunkRAPos_ != 0) return false;
  nextChunkRAPos_ = end;
  if (!tokensOnly) nextChunkAdviseRAPos_ = end;
  return true;
}

TierChunkExtent TierChunkExtentOf(uint32_t chunkIndex, uint64_t chunkSize) {
  constexpr uint64_t kFirstPiece = 65536;
  if (chunkSize == 0) return {0, std::numeric_limits<uint64_t>::max(), 0};
  if (chunkIndex == 0) return {0, std::min(kFirstPiece, chunkSize), 0};
  return {chunkIndex == 1 ? std::min(kFirstPiece, chunkSize) : 0, chunkSize,
          (chunkIndex - uint64_t{1}) * chunkSize};
}

TierReadAheadSpan SplitTierReadAhead(uint32_t chunkIndex, uint64_t chunkSize, uint64_t fileSize,
                                     uint64_t raOff, uint64_t raLen, bool openedWithFileletFid) {
  const TierChunkExtent extent = TierChunkExtentOf(chunkIndex, chunkSize);
  if (extent.fileBase + raOff >= fileSize) return {};
  // A grant may start past the chunk's end, as the positions run ahead of the window; what lies
  // there is the next chunk's, which its own reads will grant.
  if (raOff >= extent.end) return {};
  TierReadAheadSpan span;
  span.currentLength = std::min(raLen, extent.end - raOff);
  const uint64_t rem = raLen - span.currentLength;
  if (rem == 0 || chunkSize == 0 || openedWithFileletFid) return span;
  // Index 0 goes on in index 1 at 64 KiB, in the first chunk's fid rather than the primary's:
  // tokens of one index fetched from another's fid would be cached as that index's.
  const TierChunkExtent next = TierChunkExtentOf(chunkIndex + 1, chunkSize);
  if (next.fileBase + next.begin < fileSize) {
    span.spill = std::min(rem, next.end - next.begin);
    span.spillOffset = next.begin;
    span.spillFileOffset = next.fileBase + next.begin;
  }
  return span;
}

uint64_t TierReadAheadPieceLength(uint64_t offset, uint64_t remaining) {
  constexpr uint64_t kCluster = 65536;
  return std::min(remaining, kTierReadAheadPiece - offset % kCluster);
}

}  // namespace vekt::fs

/*
 * Turns a byte range of a chunk into one token per 64 KiB cluster. FetchTieredTokens drives a
 * TokenFetchPlan: Check once, then Next, TieredGetToken and Fetched in that order for each cluster
 * until Next returns false. TieredGetToken asks Tiering for the token, waits out EAGAIN and has
 * FillTokenParamFragInfo cut it to the wanted bytes. Fetched then tries to merge it into the run
 * before it, which needs fragments already cut. The first error ends the walk.
 */
#include "tier/tokens/token_fetch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/call/backoff.h"
#include "file/inode/inode.h"
#include "tier/tiering.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {

int TieredGetToken(Tiering& tiering, bool hardMount, Inode& inode, const FidMsg& fid, uint32_t uid,
                   uint32_t chunkIdx, uint32_t clusterIdx, StripeletTokenParam* token,
                   uint64_t clusterOff, uint32_t length) {
  VEKT_TRACE(Client, Debug, "%s: %llu.%llu.%llu uid %d off %llu len %u", "TieredGetToken",
             VEKT_FID(fid), uid, clusterOff, length);
  int err = 0;
  // At most two looks: the second follows only a success that TokenVouches refused, and its answer
  // is taken as it is, so a cluster that stays empty cannot loop here.
  for (int looks = 1;; ++looks) {
    // Counted, so that the back-off grows rather than spins.
    for (int tries = 1;; ++tries) {
      err = tiering.GetTieredAccessToken(inode, fid, chunkIdx, clusterIdx, token, uid,
                                         KnownChunkEnd(inode, chunkIdx));
      if (err != EAGAIN) break;
      VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
                 "TieredGetToken", __LINE__, tries, hardMount);
      if (const long secs = GatewayBackoffSecs(tries, hardMount)) {
        SleepFor(std::chrono::seconds(secs));
      }
    }
    if (err != 0 || looks > 1 ||
        TokenVouches(*token, clusterIdx,
                     WantedClusterEnd(inode, chunkIdx, clusterIdx, clusterOff, length),
                     CoarseMonotonicSeconds()))
      break;
    VEKT_TRACE(Client, Debug, "%s: cluster %u of chunk %u was empty for its fill: asking again",
               "TieredGetToken", clusterIdx, chunkIdx);
    // Without this drop the second look could be served from the same entry.
    TierState::Of(inode).tokens().InvalidateStripeletToken(chunkIdx, clusterIdx, uid);
  }
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "%s: GetTieredAccessToken failed for fid %llu.%llu.%llu chunkIdx %u clusterIdx %u "
               "with error %d",
               "TieredGetToken", VEKT_FID(fid), chunkIdx, clusterIdx, err);
    return err;
  }
  // The cut changes the fragments in place, so it runs once, after the last look.
  return FillTokenParamFragInfo(token, fid, clusterIdx, clusterOff, length);
}

uint64_t KnownChunkEnd(const Inode& inode, uint32_t chunkIdx) {
  const uint64_t chunkSize = inode.chunkSize();
  // Chunk index 0 is the file's first 64 KiB, and index n + 1 is chunk n, which holds it.
  const uint64_t start = chunkSize == 0 || chunkIdx == 0 ? 0 : (chunkIdx - 1) * chunkSize;
  const uint64_t size = inode.fileSize();
  // With 256 MiB chunks and a 300 MiB file, index 2 gives 44 MiB and index 3 gives 0. The result
  // is not capped at the chunk size: index 1 gives the full 300 MiB.
  return size > start ? size - start : 0;
}

uint64_t WantedClusterEnd(const Inode& inode, uint32_t chunkIdx, uint32_t clusterIdx,
                          uint64_t clusterOff, uint32_t length) {
  const uint64_t start = uint64_t{clusterIdx} * kClusterSize;
  const uint64_t known = KnownChunkEnd(inode, chunkIdx);
  const uint64_t wanted = clusterOff + length;
  // For cluster 1, a known end of 70000 leaves 4464 bytes, so a read of 8192 at 0 wants up to
  // 4464. When the known end is not past the cluster's start, the request stands uncut.
  return known > start ? std::min(wanted, known - start) : wanted;
}

TokenFetchPlan::TokenFetchPlan(uint64_t reqOff, uint32_t reqLength,
                               std::span<StripeletTokenParam> tokens, bool* isCompressed,
                               bool* wireSecurityEnabled)
    : reqOff_(reqOff),
      reqLength_(reqLength),
      tokens_(tokens),
      isCompressed_(isCompressed),
      wireSecurityEnabled_(wireSecurityEnabled) {
  *isCompressed_ = false;
  *wireSecurityEnabled_ = false;
}

int TokenFetchPlan::Check() const {
  // 8192 bytes at 61440 touch two clusters: 69631 / 65536 - 0 + 1. An empty range is set apart
  // because the -1 would wrap at offset 0; it passes with an empty span.
  const uint64_t clusters =
      reqLength_ == 0 ? 0 : (reqOff_ + reqLength_ - 1) / kClusterSize - reqOff_ / kClusterSize + 1;
  if (tokens_.size() > static_cast<size_t>(kMaxTokensPerFetch) || tokens_.size() != clusters) {
    return EINVAL;
  }
  return 0;
}

bool TokenFetchPlan::Next(TokenSlice* slice) const {
  if (next_ >= tokens_.size()) return false;
  // Only the first slice can start inside a cluster. For 8192 bytes at 61440 the slices are 4096
  // bytes at 61440 of the first cluster, then 4096 at 0 of the second.
  const auto inCluster = static_cast<uint32_t>((reqOff_ + covered_) % kClusterSize);
  *slice = {.tokenIdx = next_,
            .clusterIdx = static_cast<uint32_t>(reqOff_ >> 16) + static_cast<uint32_t>(next_),
            .clusterOff = inCluster,
            .length = std::min(reqLength_ - covered_, kClusterSize - inCluster)};
  return true;
}

void TokenFetchPlan::Fetched() {
  StripeletTokenParam& token = tokens_[next_];
  *isCompressed_ = *isCompressed_ || token.isCompressed;
  *wireSecurityEnabled_ = *wireSecurityEnabled_ || token.wireSecurityEnabled;
  // mergeInto_ moves on only when a token stands by itself. If token 1 merged into token 0, token
  // 2 is tried against token 0 as well, whose last fragment has grown.
  if (next_ > 0) {
    TieredTokenMerge(&tokens_[mergeInto_], &token);
    if (!token.isMerged) mergeInto_ = next_;
  }
  // Next changes no state, so it gives the slice just filled again. It must run before next_
  // moves: after the last token it would give nothing.
  TokenSlice slice;
  (void)Next(&slice);
  covered_ += slice.length;
  ++next_;
}

int FetchTieredTokens(Tiering& tiering, bool hardMount, Inode& inode, const FidMsg& fid,
                      uint32_t uid, uint32_t chunkIdx, uint64_t reqOff, uint32_t reqLength,
                      std::span<StripeletTokenParam> tokens, bool* isCompressed,
                      bool* wireSecurityEnabled) {
  const bool profile = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = profile ? MonotonicMicros() : 0;
  VEKT_TRACE(Client, Debug,
             ">FetchTieredTokens uid %u FID %llu.%llu.%llu reqOff %llu reqLen %u "
             "numToken %d",
             uid, VEKT_FID(fid), reqOff, reqLength, tokens.size());
  TokenFetchPlan plan(reqOff, reqLength, tokens, isCompressed, wireSecurityEnabled);
  // A refused request leaves the tokens untouched, but the plan has already cleared both flags.
  if (const int err = plan.Check()) return err;
  for (TokenSlice slice; plan.Next(&slice);) {
    VEKT_TRACE(Client, Debug,
               "%s: Token %d FID %llu.%llu.%llu clusterIdx %u reqOffInCluster %u clstLenToRead %u",
               "FetchTieredTokens", static_cast<int>(slice.tokenIdx), VEKT_FID(fid),
               slice.clusterIdx, slice.clusterOff, slice.length);
    if (const int err =
            TieredGetToken(tiering, hardMount, inode, fid, uid, chunkIdx, slice.clusterIdx,
                           &tokens[slice.tokenIdx], slice.clusterOff, slice.length)) {
      VEKT_TRACE(Client, Debug,
                 "%s: TieredGetToken failed for fid %llu.%llu.%llu cluster offset %llu err %d",
                 "FetchTieredTokens", VEKT_FID(fid), slice.clusterOff, err);
      return err;
    }
    plan.Fetched();
  }
  if (profile) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "<FetchTieredTokens took %ld 100us FID %llu.%llu.%llu off %llu len %u",
               (MonotonicMicros() - start) / 100, VEKT_FID(fid), reqOff, reqLength);
  }
  return 0;
}

void TieredTokenInvalidate(Inode& inode, uint32_t chunkIdx, uint64_t reqOff, uint32_t reqLength,
                           int numToken, uint32_t uid) {
  VEKT_TRACE(Client, Debug, "%s: reqOff %llu reqLength %u numToken %d", "TieredTokenInvalidate",
             reqOff, reqLength, numToken);
  const auto first = static_cast<uint32_t>(reqOff >> 16);
  // numToken alone sets how many clusters are dropped; reqLength is just traced. Each drop takes
  // the entry of the whole group, so the cluster's neighbours lose theirs too.
  for (int t = 0; t < numToken; ++t) {
    VEKT_TRACE(Client, Debug, "%s: Token %d chunkIdx %u clusterIdx %u uid %u",
               "TieredTokenInvalidate", t, chunkIdx, first + static_cast<uint32_t>(t), uid);
    TierState::Of(inode).tokens().InvalidateStripeletToken(chunkIdx,
                                                           first + static_cast<uint32_t>(t), uid);
  }
}

}  // namespace vekt::fs

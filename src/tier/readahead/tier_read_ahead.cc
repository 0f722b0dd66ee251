#include "tier/readahead/tier_read_ahead.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "cluster/client_core.h"
#include "file/data/chunk_fids.h"
#include "file/handle/ra_runner.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "tier/read/fragment_reads.h"
#include "tier/read/gateway_reads.h"
#include "tier/readahead/read_pattern.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_fetch.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kTokenCluster = 65536;

// A piece on the read-ahead list.
class TierReadAheadWorker final : public RAWorker {
 public:
  TierReadAheadWorker(TierReadAheads& owner, TierReadAheadPiece piece)
      : owner_(owner), piece_(std::move(piece)) {}

  void Run() override {
    owner_.RunPiece(std::move(piece_));
    delete this;
  }

 private:
  TierReadAheads& owner_;
  TierReadAheadPiece piece_;
};

}  // namespace

bool TierReadAheads::Decide(Inode& inode, uint32_t chunkIndex, uint64_t offset, Grants* grants) {
  // Without read-ahead threads nothing queued would ever run.
  if (!enabled_.load(std::memory_order_relaxed) || g_RARunner().numThreads() == 0) return false;
  if (inode.attr(&VekClntFileAttr::fileType) != FTRegular) return false;
  TierState& state = TierState::Of(inode);
  const std::lock_guard lock(state.raLock());
  TierReadPattern& pattern = state.raState();
  if (!pattern.MoveToChunk(chunkIndex)) return false;
  pattern.TrackRead(offset);
  grants->ra = pattern.GetTokenRAParams(&grants->tokens);
  grants->adviseRA = pattern.GetAdviseRAParams(&grants->advice);
  return grants->ra || grants->adviseRA;
}

void TierReadAheads::UpdateTierReadAhead(Inode& inode, const FidMsg& fid, uint32_t chunkIndex,
                                         uint64_t offset, uint64_t length,
                                         uint64_t ecStripeletSize) {
  Grants grants;
  if (!Decide(inode, chunkIndex, offset, &grants)) return;
  const CapturedUser user = ThreadUser::Capture();
  for (const bool tokensOnly : {true, false}) {
    if (!(tokensOnly ? grants.ra : grants.adviseRA)) continue;
    const TierReadPattern::Grant& grant = tokensOnly ? grants.tokens : grants.advice;
    const Spill spill = IssueInChunk(inode, fid, chunkIndex, offset, length, grant.offset,
                                     grant.length, ecStripeletSize, tokensOnly, user);
    if (spill.span.spill != 0) IssueSpill(inode, chunkIndex, offset, length, spill, user);
  }
}

Async TierReadAheads::UpdateTierReadAheadAsync(Inode& inode, FidMsg fid, uint32_t chunkIndex,
                                               uint64_t offset, uint64_t length,
                                               uint64_t ecStripeletSize) {
  Grants grants;
  if (!Decide(inode, chunkIndex, offset, &grants)) co_return 0;
  const CapturedUser user = ThreadUser::Capture();
  for (const bool tokensOnly : {true, false}) {
    if (!(tokensOnly ? grants.ra : grants.adviseRA)) continue;
    const TierReadPattern::Grant& grant = tokensOnly ? grants.tokens : grants.advice;
    const Spill spill = IssueInChunk(inode, fid, chunkIndex, offset, length, grant.offset,
                                     grant.length, ecStripeletSize, tokensOnly, user);
    // The next chunk's fid may have to be asked for.
    if (spill.span.spill != 0) {
      (void)co_await Blocking([&] {
        IssueSpill(inode, chunkIndex, offset, length, spill, user);
        return 0;
      });
    }
  }
  co_return 0;
}

TierReadAheads::Spill TierReadAheads::IssueInChunk(Inode& inode, const FidMsg& fid,
                                                   uint32_t chunkIndex, uint64_t offset,
                                                   uint64_t length, uint64_t raOff, uint64_t raLen,
                                                   uint64_t ecStripeletSize, bool tokensOnly,
                                                   const CapturedUser& user) {
  const TierReadAheadSpan span = SplitTierReadAhead(chunkIndex, inode.chunkSize(), inode.fileSize(),
                                                    raOff, raLen, inode.openedWithFileletFid);
  if (span.currentLength == 0) return {};
  const char* kind = tokensOnly ? "tokensOnly" : "tokensAndAdvise";
  VEKT_TRACE(Inode, Debug, "Issue TRA %s fid %llu.%llu.%llu c:%u Read %llu %u RA %llu %u", kind,
             VEKT_FID(fid), chunkIndex, offset, length, raOff, span.currentLength);
  HandOff(inode, fid, chunkIndex, raOff, span.currentLength, ecStripeletSize, tokensOnly, user);
  if (span.spill == 0) return {};
  {
    TierState& state = TierState::Of(inode);
    const std::lock_guard lock(state.raLock());
    if (!state.raState().CarryIntoNextChunk(span.spillOffset + span.spill, tokensOnly)) return {};
  }
  return {.span = span, .ecStripeletSize = ecStripeletSize};
}

void TierReadAheads::IssueSpill(Inode& inode, uint32_t chunkIndex, uint64_t offset, uint64_t length,
                                const Spill& spill, const CapturedUser& user) {
  FidLookup lookup = ChunkFids::LookupFor(inode, spill.span.spillFileOffset);
  lookup.eof = true;
  if (chunks_.GetFidForOffset(lookup) != 0 || lookup.eof) return;
  FidMsg next;
  lookup.fid.CopyTo(&next);
  VEKT_TRACE(Inode, Debug, "Issue TRA %s fid %llu.%llu.%llu c:%u Read %llu %u RA %llu %u",
             "tokensAdvise", VEKT_FID(next), chunkIndex + 1, offset, length, spill.span.spillOffset,
             spill.span.spill);
  // What spills into the next chunk is always advised.
  HandOff(inode, next, chunkIndex + 1, spill.span.spillOffset, spill.span.spill,
          spill.ecStripeletSize, /*tokensOnly=*/false, user);
}

void TierReadAheads::HandOff(Inode& inode, const FidMsg& fid, uint32_t chunkIndex,
                             uint64_t raOffset, uint64_t raLength, uint64_t ecStripeletSize,
                             bool tokensOnly, const CapturedUser& user) {
  // The reading thread's, under which the reader looks its tokens up.
  const uint32_t uid = core_.GetThreadLocalUserId();
  for (uint64_t rem = raLength; rem > 0;) {
    const uint64_t len = TierReadAheadPieceLength(raOffset, rem);
    InodeTab::IncrementRef(inode);
    // Counted before the hand-off: the piece may end before enq returns.
    inode.IncActiveRA();
    VEKT_TRACE(Inode, Debug, "Enqueing tiered RA %llu %u c:%u", raOffset, len, chunkIndex);
    g_RARunner().raList().enq(
        new TierReadAheadWorker(*this, TierReadAheadPiece{.inode = &inode,
                                                          .fid = fid,
                                                          .uid = uid,
                                                          .chunkIndex = chunkIndex,
                                                          .offset = raOffset,
                                                          .length = len,
                                                          .ecStripeletSize = ecStripeletSize,
                                                          .tokensOnly = tokensOnly,
                                                          .user = user}));
    raOffset += len;
    rem -= len;
  }
}

void TierReadAheads::RunPiece(TierReadAheadPiece piece) {
  Inode& inode = *piece.inode;
  InodeRef hold = InodeRef::Adopt(piece.inode);
  {
    const ScopedUser as(piece.user);
    const FidMsg& fid = piece.fid;
    // The piece's own hold is the only one left once every reader has closed the file.
    if (inode.refCount() > 1) {
      const auto numToken = static_cast<size_t>(
          (piece.offset % kTokenCluster + piece.length + kTokenCluster - 1) / kTokenCluster);
      std::vector<StripeletTokenParam> tokens(numToken);
      bool isCompressed = false, wireSecurityEnabled = false;
      VEKT_TRACE(Inode, Debug, ">TieredRA fid %llu.%llu.%llu chunkIdx %u offset %llu length %u",
                 VEKT_FID(fid), piece.chunkIndex, piece.offset, piece.length);
      int err =
          FetchTieredTokens(tiering_, core_.calls().isHardMount(), inode, fid, piece.uid,
                            piece.chunkIndex, piece.offset, static_cast<uint32_t>(piece.length),
                            tokens, &isCompressed, &wireSecurityEnabled);
      if (err != 0) {
        VEKT_TRACE(Inode, Debug,
                   "%s: RA:FetchTieredTokens failed for fid %llu.%llu.%llu uid %u chunkIdx %u "
                   "offset %llu length %u err %d",
                   "TieredDoReadAhead", VEKT_FID(fid), piece.uid, piece.chunkIndex, piece.offset,
                   piece.length, err);
      } else if (!piece.tokensOnly && inode.refCount() > 1) {
        OfflineCidCache& offline = TierState::Of(inode).offlineCids();
        for (const StripeletTokenParam& token : tokens) {
          if (!token.isOffloaded || token.isMerged) continue;
          for (int f = 0; f < token.numFrags && f < 2; ++f) {
            const StripeletTokenFrag& frag = token.frags[f];
            const std::string* access = frag.token.empty() ? nullptr : &frag.token;
            if (!offline.IsContainerOffline(frag.fid.cid())) {
              err = fragments_.TieredFragAdvise(inode, frag.fid, frag.offset, frag.length, access,
                                                frag.tokenExpiryTime, piece.ecStripeletSize);
              if (err < 0) {
                VEKT_TRACE(Inode, Debug,
                           "%s: TieredFragAdvise failed for backend fid %llu.%llu.%llu offset "
                           "%llu length %u err %d",
                           "TieredDoReadAhead", VEKT_FID(frag.fid), frag.offset, frag.length, err);
              }
            }
            // Also when the advice has just found the container offline.
            if (offline.IsContainerOffline(frag.fid.cid())) {
              err = gateway_.TieredObjectRA(fid, frag.offset, frag.length, access,
                                            frag.tokenExpiryTime);
              if (err < 0) {
                VEKT_TRACE(Inode, Debug,
                           "%s: TieredObjectRA failed for backend fid %llu.%llu.%llu offset %llu "
                           "length %u err %d",
                           "TieredDoReadAhead", VEKT_FID(frag.fid), frag.offset, frag.length, err);
              }
            }
          }
        }
      }
      VEKT_TRACE(Inode, Debug,
                 "<TieredRA fid %llu.%llu.%llu chunkIdx %u offset %llu length %u err %d",
                 VEKT_FID(fid), piece.chunkIndex, piece.offset, piece.length, err);
    }
  }
  // The last release waits for the file's read-ahead, this piece's included.
  inode.DecActiveRA();
  hold.reset();
}

}  // namespace vekt::fs

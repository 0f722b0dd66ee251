#include "tier/readahead/tier_read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "cluster/client_core.h"
#include "file/async/start_and_wait.h"
#include "file/data/chunk_fids.h"
#include "file/handle/ra_runner.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "tier/async/async_tiered_reads.h"
#include "tier/read/gateway_reads.h"
#include "tier/readahead/fragment_advice.h"
#include "tier/readahead/read_pattern.h"
#include "tier/tiering.h"
#include "tier/tokens/tier_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kTokenCluster = 65536;
constexpr uint64_t kTokenGroup = uint64_t{kClustersPerAccessGroup} * kTokenCluster;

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

// The end of a piece started on the work queues, whose hold went with its frame. A piece that
// ran ends with 0; one that never ran, its start refused or its memory lacking, with the reason.
void PieceEnded(void*, int err) {
  if (err != 0) VEKT_TRACE(Inode, Err, "Tiered RA could not start: err %d", err);
}

}  // namespace

ReadAheadHold::ReadAheadHold(Inode& inode) : inode_(&inode) {
  inode.table().HoldForReadAhead(inode);
}

void ReadAheadHold::reset() {
  if (Inode* const inode = std::exchange(inode_, nullptr)) inode->table().ReleaseReadAhead(inode);
}

bool ReadAheadHold::TryReset() {
  if (inode_ != nullptr && !inode_->table().TryReleaseReadAhead(inode_)) return false;
  inode_ = nullptr;
  return true;
}

bool TierReadAheads::Decide(Inode& inode, uint32_t chunkIndex, uint64_t offset, bool async,
                            Grants* grants) {
  if (!enabled_.load(std::memory_order_relaxed)) return false;
  // Without read-ahead threads nothing queued would ever run; asynchronous pieces need none.
  if (!async && g_RARunner().numThreads() == 0) return false;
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
  if (!Decide(inode, chunkIndex, offset, false, &grants)) return;
  const CapturedUser user = ThreadUser::Capture();
  for (const bool tokensOnly : {true, false}) {
    if (!(tokensOnly ? grants.ra : grants.adviseRA)) continue;
    const TierReadPattern::Grant& grant = tokensOnly ? grants.tokens : grants.advice;
    const Spill spill = IssueInChunk(inode, fid, chunkIndex, offset, length, grant.offset,
                                     grant.length, ecStripeletSize, tokensOnly, user, false);
    if (spill.span.spill != 0) IssueSpill(inode, chunkIndex, offset, length, spill, user, false);
  }
}

Async TierReadAheads::UpdateTierReadAheadAsync(Inode& inode, FidMsg fid, uint32_t chunkIndex,
                                               uint64_t offset, uint64_t length,
                                               uint64_t ecStripeletSize) {
  Grants grants;
  if (!Decide(inode, chunkIndex, offset, true, &grants)) co_return 0;
  const CapturedUser user = ThreadUser::Capture();
  for (const bool tokensOnly : {true, false}) {
    if (!(tokensOnly ? grants.ra : grants.adviseRA)) continue;
    const TierReadPattern::Grant& grant = tokensOnly ? grants.tokens : grants.advice;
    const Spill spill = IssueInChunk(inode, fid, chunkIndex, offset, length, grant.offset,
                                     grant.length, ecStripeletSize, tokensOnly, user, true);
    // The next chunk's fid may have to be asked for.
    if (spill.span.spill != 0) {
      (void)co_await Blocking([&] {
        IssueSpill(inode, chunkIndex, offset, length, spill, user, true);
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
                                                   const CapturedUser& user, bool async) {
  const TierReadAheadSpan span = SplitTierReadAhead(chunkIndex, inode.chunkSize(), inode.fileSize(),
                                                    raOff, raLen, inode.openedWithFileletFid);
  if (span.currentLength == 0) return {};
  const char* kind = tokensOnly ? "tokensOnly" : "tokensAndAdvise";
  VEKT_TRACE(Inode, Debug, "Issue TRA %s fid %llu.%llu.%llu c:%u Read %llu %u RA %llu %u", kind,
             VEKT_FID(fid), chunkIndex, offset, length, raOff, span.currentLength);
  HandOff(inode, fid, chunkIndex, raOff, span.currentLength, ecStripeletSize, tokensOnly, user,
          async);
  if (span.spill == 0) return {};
  {
    TierState& state = TierState::Of(inode);
    const std::lock_guard lock(state.raLock());
    if (!state.raState().CarryIntoNextChunk(span.spillOffset + span.spill, tokensOnly)) return {};
  }
  return {.span = span, .ecStripeletSize = ecStripeletSize};
}

void TierReadAheads::IssueSpill(Inode& inode, uint32_t chunkIndex, uint64_t offset, uint64_t length,
                                const Spill& spill, const CapturedUser& user, bool async) {
  FidLookup lookup = ChunkFids::LookupFor(inode, spill.span.spillFileOffset);
  lookup.eof = true;
  const int err = chunks_.GetFidForOffset(lookup);
  FidMsg next;
  lookup.fid.CopyTo(&next);
  if (async) {
    VEKT_TRACE(Inode, Debug,
               "Issue TRA fid %llu.%llu.%llu c:%u GetFidForOffset Done err %d eof %d Read %llu %u "
               "RA %llu %u",
               VEKT_FID(next), chunkIndex + 1, err, lookup.eof, offset, length,
               spill.span.spillOffset, spill.span.spill);
  }
  if (err != 0 || lookup.eof) return;
  VEKT_TRACE(Inode, Debug, "Issue TRA %s fid %llu.%llu.%llu c:%u Read %llu %u RA %llu %u",
             "tokensAdvise", VEKT_FID(next), chunkIndex + 1, offset, length, spill.span.spillOffset,
             spill.span.spill);
  // What spills into the next chunk is always advised.
  HandOff(inode, next, chunkIndex + 1, spill.span.spillOffset, spill.span.spill,
          spill.ecStripeletSize, /*tokensOnly=*/false, user, async);
}

void TierReadAheads::HandOff(Inode& inode, const FidMsg& fid, uint32_t chunkIndex,
                             uint64_t raOffset, uint64_t raLength, uint64_t ecStripeletSize,
                             bool tokensOnly, const CapturedUser& user, bool async) {
  // The reading thread's, under which the reader looks its tokens up.
  const uint32_t uid = core_.GetThreadLocalUserId();
  StripeletTokenCache& cache = TierState::Of(inode).tokens();
  const auto resident = [&](uint64_t at) {
    return cache.GroupResidence(chunkIndex, static_cast<uint32_t>(at / kTokenCluster)) ==
           StripeletTokenCache::Residence::kNothingPurged;
  };
  // Nothing past the file's end is worth a fetch: the tokens there are holes.
  const uint64_t fileBase = TierChunkExtentOf(chunkIndex, inode.chunkSize()).fileBase;
  const uint64_t fileSize = inode.fileSize();
  const uint64_t end =
      fileSize > fileBase ? std::min(raOffset + raLength, fileSize - fileBase) : raOffset;
  while (raOffset < end) {
    const uint64_t groupEnd = std::min(end, (raOffset / kTokenGroup + 1) * kTokenGroup);
    if (resident(raOffset)) {
      VEKT_TRACE(Inode, Debug, "Tiered RA skips %llu %u c:%u: nothing purged there", raOffset,
                 groupEnd - raOffset, chunkIndex);
      raOffset = groupEnd;
      continue;
    }
    uint64_t runEnd = groupEnd;
    while (runEnd < end && !resident(runEnd)) runEnd = std::min(end, runEnd + kTokenGroup);
    const uint64_t len = TierReadAheadPieceLength(raOffset, runEnd - raOffset);
    // Held and counted before the hand-off: the piece may end before it returns.
    TierReadAheadPiece piece{.inode = &inode,
                             .hold = ReadAheadHold(inode),
                             .fid = fid,
                             .uid = uid,
                             .chunkIndex = chunkIndex,
                             .offset = raOffset,
                             .length = len,
                             .ecStripeletSize = ecStripeletSize,
                             .tokensOnly = tokensOnly,
                             .user = user};
    if (async) {
      VEKT_TRACE(Client, Debug, "Starting tiered RA %llu %u c:%u", raOffset, len, chunkIndex);
      const ScopedUser as(user);
      try {
        RunPieceAsync(std::move(piece)).Start(PieceEnded, nullptr, WAPool::kTieredRead);
      } catch (const std::bad_alloc&) {
        // The piece's frame, or its operation's, could not be had: the hold went as the call
        // unwound. Read-ahead never fails the read, and a spill hands off on a blocking thread,
        // whose loop would end the process.
        PieceEnded(nullptr, ENOMEM);
      }
    } else {
      VEKT_TRACE(Inode, Debug, "Enqueing tiered RA %llu %u c:%u", raOffset, len, chunkIndex);
      g_RARunner().raList().enq(new TierReadAheadWorker(*this, std::move(piece)));
    }
    raOffset += len;
  }
}

void TierReadAheads::RunPiece(TierReadAheadPiece piece) {
  // Given back last, once the piece's user is the thread's own again.
  const ReadAheadHold hold = std::move(piece.hold);
  const ScopedUser as(piece.user);
  // A read-ahead thread serves no queue, so it may wait; the wait fails only where the work
  // queues cannot start or the piece's frames cannot be had, and then the piece did nothing.
  int err = 0;
  try {
    err = StartAndWait(Work(piece, /*threadForm=*/true));
  } catch (const std::bad_alloc&) {
    // Nothing above would catch it: the read-ahead thread's loop would end the process.
    err = ENOMEM;
  }
  if (err != 0) {
    VEKT_TRACE(Inode, Err, "Tiered RA of fid %llu.%llu.%llu could not run: err %d",
               VEKT_FID(piece.fid), err);
  }
}

Async TierReadAheads::RunPieceAsync(TierReadAheadPiece piece) {
  // Should Work's frame not be had, the piece ends with ENOMEM, and its hold goes with this frame.
  (void)co_await Work(piece, /*threadForm=*/false);
  if (!piece.hold.TryReset()) {
    // Without a thread for it, the end of the frame gives the hold back where it is.
    (void)co_await BlockingEnd([&piece] {
      piece.hold.reset();
      return 0;
    });
  }
  co_return 0;
}

Async TierReadAheads::Work(const TierReadAheadPiece& piece, bool threadForm) {
  co_await OnQueue(Fid(piece.fid));
  if (piece.isStripelet) {
    co_return co_await advice_.TieredStripeletAdvise(*piece.inode, piece.fid, piece.offset,
                                                     piece.length, piece.ecStripeletSize);
  }
  co_return co_await DoReadAhead(piece, threadForm);
}

Async TierReadAheads::DoReadAhead(const TierReadAheadPiece& piece, bool threadForm) {
  Inode& inode = *piece.inode;
  StripeletTokenCache& cache = TierState::Of(inode).tokens();
  const auto residence = [&](uint64_t at) {
    return cache.GroupResidence(piece.chunkIndex, static_cast<uint32_t>(at / kTokenCluster));
  };
  using Residence = StripeletTokenCache::Residence;
  const uint64_t end = piece.offset + piece.length;
  for (uint64_t at = piece.offset; at < end;) {
    // The piece's own hold is the only one left once every reader has closed the file.
    if (inode.refCount() <= 1) co_return 0;
    const uint64_t groupEnd = std::min(end, (at / kTokenGroup + 1) * kTokenGroup);
    Residence here = residence(at);
    if (here == Residence::kUnknown) {
      // A group not seen yet is asked for one token first: were its clusters all still in the
      // cluster, a fetch of all of them would scan it once for each.
      std::vector<StripeletTokenParam> probe(1);
      bool isCompressed = false, wireSecurityEnabled = false;
      (void)co_await tiering_.asyncTieredReads().FetchTieredTokensAsync(
          inode, piece.fid, piece.uid, piece.chunkIndex, at,
          static_cast<uint32_t>(std::min(groupEnd, (at / kTokenCluster + 1) * kTokenCluster) - at),
          probe, &isCompressed, &wireSecurityEnabled);
      here = residence(at);
    }
    if (here == Residence::kNothingPurged) {
      at = groupEnd;
      continue;
    }
    // The groups after it that are known to hold purged clusters go with it in one fetch, so that
    // their tokens merge across the groups' bounds.
    uint64_t runEnd = groupEnd;
    while (runEnd < end && residence(runEnd) == Residence::kSomePurged) {
      runEnd = std::min(end, runEnd + kTokenGroup);
    }
    (void)co_await ReadAheadRange(piece, at, runEnd - at, threadForm);
    at = runEnd;
  }
  co_return 0;
}

Async TierReadAheads::ReadAheadRange(const TierReadAheadPiece& piece, uint64_t offset,
                                     uint64_t length, bool threadForm) {
  Inode& inode = *piece.inode;
  const FidMsg& fid = piece.fid;
  const char* const fn = threadForm ? "TieredDoReadAhead" : "FetchTokensDone";
  const auto numToken =
      static_cast<size_t>((offset % kTokenCluster + length + kTokenCluster - 1) / kTokenCluster);
  std::vector<StripeletTokenParam> tokens(numToken);
  bool isCompressed = false, wireSecurityEnabled = false;
  VEKT_TRACE(Client, Debug, ">TieredRA fid %llu.%llu.%llu chunkIdx %u offset %llu length %u",
             VEKT_FID(fid), piece.chunkIndex, offset, length);
  int err = co_await tiering_.asyncTieredReads().FetchTieredTokensAsync(
      inode, fid, piece.uid, piece.chunkIndex, offset, static_cast<uint32_t>(length), tokens,
      &isCompressed, &wireSecurityEnabled);
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "%s: RA:FetchTieredTokens failed for fid %llu.%llu.%llu uid %u chunkIdx %u "
               "offset %llu length %u err %d",
               fn, VEKT_FID(fid), piece.uid, piece.chunkIndex, offset, length, err);
    co_return 0;
  }
  if (piece.tokensOnly || inode.refCount() <= 1) co_return 0;
  OfflineCidCache& offline = TierState::Of(inode).offlineCids();
  for (size_t t = 0; t < tokens.size(); ++t) {
    const StripeletTokenParam& token = tokens[t];
    if (!token.isOffloaded || token.isMerged) continue;
    for (int f = 0; f < token.numFrags && f < 2; ++f) {
      const StripeletTokenFrag& frag = token.frags[f];
      // A fragment located without the gateway is opened by no token of its own.
      const std::string* access =
          token.isCorraDirectRead || frag.token.empty() ? nullptr : &frag.token;
      bool offlineNow = offline.IsContainerOffline(frag.fid.cid());
      if (!offlineNow) {
        (void)co_await advice_.TieredFragAdvise(inode, frag.fid, frag.offset, frag.length, access,
                                                frag.tokenExpiryTime, piece.ecStripeletSize, &err);
        // The completion's line has its double space where readers of the logs expect it.
        if (err < 0 && threadForm) {
          VEKT_TRACE(Client, Debug,
                     "%s: TieredFragAdvise failed for backend fid %llu.%llu.%llu offset %llu "
                     "length %u err %d",
                     fn, VEKT_FID(frag.fid), frag.offset, frag.length, err);
        } else if (err < 0) {
          VEKT_TRACE(Client, Debug,
                     "%s: TieredFragAdvise failed for backend fid %llu.%llu.%llu offset  %llu "
                     "length %u err %d",
                     "FragAdviseDone", VEKT_FID(frag.fid), frag.offset, frag.length, err);
        }
        if (!threadForm) continue;
        offlineNow = offline.IsContainerOffline(frag.fid.cid());
      }
      if (offlineNow) {
        (void)co_await ObjectReadAhead(fid, tokens, t, f, &err);
        if (err < 0 && threadForm) {
          VEKT_TRACE(Client, Debug,
                     "%s: TieredObjectRA failed for backend fid %llu.%llu.%llu offset %llu "
                     "length %u err %d",
                     fn, VEKT_FID(frag.fid), frag.offset, frag.length, err);
        } else if (err < 0) {
          VEKT_TRACE(Client, Debug,
                     "%s: TieredObjectRA failed for backend fid %llu.%llu.%llu offset %llu  "
                     "length %u err %d",
                     "ObjectRADone", VEKT_FID(frag.fid), frag.offset, frag.length, err);
        }
      }
    }
  }
  VEKT_TRACE(Client, Debug, "<TieredRA fid %llu.%llu.%llu chunkIdx %u offset %llu length %u err %d",
             VEKT_FID(fid), piece.chunkIndex, offset, length, err);
  co_return 0;
}

Async TierReadAheads::ObjectReadAhead(const FidMsg& fid,
                                      std::span<const StripeletTokenParam> tokens, size_t tokenIdx,
                                      int fragIdx, int* result) {
  const StripeletTokenParam& token = tokens[tokenIdx];
  const StripeletTokenFrag& frag = token.frags[fragIdx];
  const GatewayDataRead read =
      token.isCorraDirectRead
          ? GatewayDataRead::VcdRanges(fid, tokens, tokenIdx, fragIdx, frag.length, {}, {},
                                       /*isReadAhead=*/true)
          : GatewayDataRead::Object(fid, frag.offset, frag.length, {}, {},
                                    frag.token.empty() ? nullptr : &frag.token,
                                    frag.tokenExpiryTime, /*isReadAhead=*/true);
  co_return co_await tiering_.asyncTieredReads().GatewayReadAsync(read, result);
}

}  // namespace vekt::fs

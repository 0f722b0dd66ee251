// The asynchronous read of a file range and of one piece of a chunk.
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "cluster/call/backoff.h"
#include "cluster/client_core.h"
#include "cluster/identity/thread_user.h"
#include "file/async/async_attributes.h"
#include "file/async/async_file_reader.h"
#include "file/data/chunk_fids.h"
#include "file/data/iov_cursor.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "tier/async/async_tiered_reads.h"
#include "tier/client/gateway_requests.h"
#include "tier/read/chunk_buffers.h"
#include "tier/read/chunk_read.h"
#include "tier/read/tiered_data.h"
#include "tier/read/tiered_reader.h"
#include "tier/readahead/tier_read_ahead.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_fetch.h"
#include "trace/trace.h"

namespace vekt::fs {

// The two fills differ only in the wire security flag they pass on: entry 0 passes false, entry 1
// true. Both capture this object, so it must stay in place for as long as a fill may be started.
AsyncTieredReads::AsyncTieredReads(ClientCore& core, GatewayRequests& gateways,
                                   DirectLocations& direct, AsyncFileReader& reader,
                                   ChunkFids& chunks, AsyncAttributes& attrs, InodeTab& inodes,
                                   TierReadAheads& readAheads)
    : core_(core),
      gateways_(gateways),
      direct_(direct),
      reader_(reader),
      chunks_(chunks),
      attrs_(attrs),
      inodes_(inodes),
      readAheads_(readAheads),
      fill_{[this](const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                   ferrygateway::ClusterAccessInfo* info, std::function<void(int)> finished) {
              StartFill(fid, clusterIdx, count, info, false, std::move(finished));
            },
            [this](const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                   ferrygateway::ClusterAccessInfo* info, std::function<void(int)> finished) {
              StartFill(fid, clusterIdx, count, info, true, std::move(finished));
            }} {}

// Splits the range into pieces and reads them in turn. For each one it finds the chunk's fid,
// reads through TieredChunkReadAsync, and lets the plan judge the outcome. The plan decides what
// Next returns after a failure, so the branches below do their repair and continue without
// touching the piece themselves.
Async AsyncTieredReads::TieredReadAsync(ReadArgs args, int* nread) {
  if (args.inode == nullptr) {
    *nread = -EINVAL;
    co_return 0;
  }
  Inode& inode = *args.inode;
  // Every request of the read goes out as the reader: the one whom the read's credentials name,
  // when it has them, whoever the operation was started for. The operation takes the thread's user
  // from step to step, so the scope holds across its waits and ends with the read.
  std::optional<ScopedUser> reader;
  if (args.creds != nullptr) reader.emplace(UserInfo::From(*args.creds));
  // Stands in when the caller does not ask about the end of the file, so the steps below can write
  // through eofp without a check.
  bool eofIgnored = false;
  bool* const eofp = args.eofp != nullptr ? args.eofp : &eofIgnored;
  VEKT_TRACE(Client, Debug, "%s: reqOff %lld reqLength %lu", "TieredRead", args.startOff,
             args.reqLength);
  *eofp = false;
  TieredReadPlan plan(inode.fileSize(), inode.chunkSize(), args.startOff, args.reqLength);
  if (plan.pastEnd()) {
    plan.TracePastEnd(inode);
    *eofp = true;
    *nread = 0;
    co_return 0;
  }
  // Awaited steps may resume on another queue, and the chunk read moves to the chunk's own one.
  // OnQueue after such a wait brings the loop back here before it touches the plan again.
  const uint32_t queue = QueueOf(inode.primaryFid());
  std::vector<iovec> window;
  TieredPiece piece;
  while (plan.Next(&piece)) {
    // Kept for the whole pass, since ForgetFid needs the same lookup to drop the cached fid if a
    // server calls it stale.
    FidLookup lookup = ChunkFids::LookupFor(inode, piece.fileOff, false, args.sfid);
    const int err = co_await reader_.asyncChunkFids().GetFidForOffsetAsync(&lookup, args.creds);
    co_await OnQueue(queue);
    FidMsg fid;
    // On true the window and the fid are ready for the chunk read. On false there is nothing to
    // read from a chunk in this pass, and the plan has taken note of the outcome.
    if (!plan.Located(inode, piece, err, lookup, args.iov, &window, &fid, eofp)) continue;
    uint64_t lBytesRead = 0;
    int r = 0;
    (void)co_await TieredChunkReadAsync(inode, fid, piece.chunkIdx, piece.chunkOff, piece.length,
                                        window, eofp, &lBytesRead, args.creds, &r);
    co_await OnQueue(queue);
    // Asked before ChunkRead, so that a stale fid leads to a new lookup and not to an attribute
    // refresh. Without the forget, the next lookup could return the same fid from the cache.
    if (plan.StaleFid(inode, piece, r)) {
      chunks_.ForgetFid(lookup);
      continue;
    }
    if (plan.ChunkRead(inode, piece, r)) {
      plan.Refreshed(inode, piece, co_await RefreshAttrsAsync(inode, args.creds));
      continue;
    }
    // lBytesRead starts at 0 for each piece, so a piece that failed or is to be read again adds
    // nothing to the caller's total.
    if (r >= 0 && args.localBytesReadp != nullptr) *args.localBytesReadp += lBytesRead;
  }
  plan.TraceResult(inode);
  *nread = plan.result();
  co_return 0;
}

// Fetches the file's attributes anew and puts them in the inode table. The old ones are
// invalidated first, so after a failed fetch they do not pass for current. Returns 0 or a positive
// errno, which the plan takes in Refreshed.
Async AsyncTieredReads::RefreshAttrsAsync(Inode& inode, const CredentialsMsg* creds) {
  inode.InvalidateAttrs();
  VekClntFileAttr fattr;
  const int err = co_await attrs_.DoGetAttrAsync(inode.primaryFid(), &fattr,
                                                 {.userCreds = creds, .forceSoftMount = true});
  if (err != 0) co_return err;
  inodes_.CacheThisInode(inode.primaryFid(), fattr, {.touch = true, .updateIfCreated = true});
  co_return 0;
}

// Answers from the cache without leaving the queue when it can, and goes to a blocking thread only
// on a miss. In that case the caller may resume elsewhere, which is why it calls OnQueue
// afterwards.
Async AsyncTieredReads::ECPropsAsync(uint32_t cid, bool* isECTier, uint64_t* ecStripeletSize) {
  if (gateways_.LookupECProps(cid, isECTier, ecStripeletSize)) co_return 0;
  // The volume or its container is not cached: finding them may wait for ZIVU.
  co_return co_await Blocking([&] { return gateways_.GetECProps(cid, isECTier, ecStripeletSize); });
}

// Reads one piece of a chunk by running the actions that ChunkReadPlan names: fetch tokens, back
// off, or read. The work is done on the padded range in ChunkReadBuffers, and the requested bytes
// are copied out at the end. The plan picks the next action from each outcome, so errors within
// the loop do not return directly.
Async AsyncTieredReads::TieredChunkReadAsync(Inode& inode, FidMsg fid, uint32_t chunkIdx,
                                             uint64_t reqOff, uint32_t reqLength,
                                             std::span<const iovec> iov, bool* peof,
                                             uint64_t* plBytesRead, const CredentialsMsg* creds,
                                             int* result) {
  bool isECTier = false;
  uint64_t ecStripeletSize = 0;
  const int propsErr = co_await ECPropsAsync(fid.cid(), &isECTier, &ecStripeletSize);
  const uint32_t queue = QueueOf(Fid(fid));
  co_await OnQueue(queue);
  if (propsErr != 0) {
    VEKT_TRACE(Client, Debug, "%s: Error in GetECProps %llu.%llu.%llu err:%d", "GetECPropsDone",
               VEKT_FID(fid), propsErr);
    *result = -propsErr;
    co_return 0;
  }
  // Zero is how the steps below recognise a tier without erasure coding: TieredDataReadAsync
  // derives its isECTier from this size alone.
  if (!isECTier) ecStripeletSize = 0;
  const bool hardMount = core_.calls().isHardMount();
  VEKT_TRACE(Client, Debug, "TieredChunkRead: reqOff %lld reqLength %lu chunkIdx %d", reqOff,
             reqLength, chunkIdx);
  ChunkReadPlan plan(reqOff, reqLength, isECTier, hardMount, ChunkReadLines::kAsync);
  const PaddedRange& range = plan.range();
  VEKT_TRACE(Client, Debug,
             "TieredChunkRead: padStartOff %lld padEndOff %lld padLength %lu sPad %u ePad %u",
             range.padStartOff, range.padEndOff, range.padLength, range.startPadLen,
             range.endPadLen);
  ChunkReadBuffers buffers(iov, range, reqLength);
  (void)co_await readAheads_.UpdateTierReadAheadAsync(inode, fid, chunkIdx, reqOff, reqLength,
                                                      ecStripeletSize);
  co_await OnQueue(queue);
  const std::span<StripeletTokenParam> tokens = buffers.tokens();
  // One uid serves both the token fetch and the invalidation, so the tokens dropped are those of
  // the user for whom they were fetched.
  const uint32_t uid = creds != nullptr ? creds->uid() : core_.GetThreadLocalUserId();
  // Covers the padded range, the same one for which the tokens are fetched, not just the requested
  // bytes.
  const auto invalidate = [&] {
    TieredTokenInvalidate(inode, chunkIdx, range.padStartOff, range.padLength, range.numToken, uid);
  };

  for (ChunkReadPlan::Action action = plan.Start(); action != ChunkReadPlan::Action::kExit;) {
    // Done ahead of the action, so that a fetch in this pass does not find the tokens that the
    // last outcome condemned.
    if (plan.invalidateTokens()) invalidate();
    if (action == ChunkReadPlan::Action::kFetchTokens) {
      buffers.BeforeFetch();
      const int err = co_await FetchTieredTokensAsync(
          inode, fid, uid, chunkIdx, range.padStartOff, range.padLength, tokens,
          buffers.isCompressed(), buffers.wireSecurityEnabled());
      co_await OnQueue(queue);
      action = buffers.AfterFetch(plan, err, fid, chunkIdx, *peof);
      continue;
    }
    // There is no continue here: once the delay is over, the same pass goes on to the read with
    // the tokens it already has.
    if (action == ChunkReadPlan::Action::kBackOff) {
      ChunkReadBuffers::TraceBackOff(plan, fid, hardMount);
      // A timer, not a sleep: the queue serves other files meanwhile.
      co_await Delay(std::chrono::seconds(ZivuBackoffSecs(plan.backoffTries(), hardMount)));
    }
    // The state is taken after any delay and selects the path: kGWCrc reads through the gateway
    // with CRCs, the others go fragment by fragment. The end flag is cleared for each try because
    // a value left from the last one would make TieredDataReadAsync stop early.
    const ReadState state = plan.state();
    int rawBytesRead = 0;
    *peof = false;
    int err = 0;
    if (state == ReadState::kGWCrc) {
      (void)co_await GWDataReadWithCrcAsync(fid, tokens, buffers.dest(), &rawBytesRead,
                                            plan.errTokensOnly(), buffers.cipher(state), &err);
    } else {
      (void)co_await TieredDataReadAsync(inode, fid, tokens, buffers.dest(), buffers.windows(),
                                         buffers.cipher(state), &rawBytesRead, peof, plBytesRead,
                                         buffers.Options(plan, ecStripeletSize), &err);
    }
    co_await OnQueue(queue);
    action = buffers.AfterRead(plan, err);
  }
  // The outcome that ended the loop may have asked for an invalidation too, and no further pass
  // will carry it out.
  if (plan.invalidateTokens()) invalidate();
  *result = plan.result();
  // A negative result is an errno and zero means no bytes, so only a positive one is taken as a
  // length to copy to the caller's buffers.
  if (*result > 0) buffers.CopyOut(static_cast<uint64_t>(*result));
  co_return 0;
}

}  // namespace vekt::fs

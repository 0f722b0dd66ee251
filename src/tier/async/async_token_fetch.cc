// The asynchronous fetch of a range's stripelet tokens, and of the access information behind
// them.
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/call/backoff.h"
#include "cluster/call/ferry_gw_comms.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/gateway_resend.h"
#include "cluster/client_core.h"
#include "file/inode/inode.h"
#include "proto/ferrygateway.pb.h"
#include "tier/async/async_tiered_reads.h"
#include "tier/client/cluster_scans.h"
#include "tier/client/gateway_requests.h"
#include "tier/direct/direct_locations.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_fetch.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Fixes the procedure number that GatewayReplyStatus needs besides the reply, so that
// GetAccessTokenAsync can pass this as a one-argument callback.
int LocationsStatus(const RpcThr::Message* reply) {
  return GatewayReplyStatus(ferrygateway::GetVcdLocationsProc, *reply);
}

// The cache's completion of a fill, kept until the fill's operation ends.
void FillFinished(void* arg, int err) {
  // Takes back the heap copy that StartFill made and frees it after the call. This must therefore
  // run exactly once per fill: a second run would use freed memory, and none would leak the copy.
  const std::unique_ptr<std::function<void(int)>> finished(
      static_cast<std::function<void(int)>*>(arg));
  (*finished)(err);
}

}  // namespace

// Fills the tokens one after another, each awaited before the next slice is taken. The first error
// ends the operation, and tokens filled before it stay filled. fid is copied into the coroutine's
// frame, but inode, the memory behind tokens and the two flags are only referred to, so the caller
// must keep them alive until the operation ends.
Async AsyncTieredReads::FetchTieredTokensAsync(Inode& inode, FidMsg fid, uint32_t uid,
                                               uint32_t chunkIdx, uint64_t reqOff,
                                               uint32_t reqLength,
                                               std::span<StripeletTokenParam> tokens,
                                               bool* isCompressed, bool* wireSecurityEnabled) {
  VEKT_TRACE(Client, Debug,
             ">FetchTieredTokens uid %u FID %llu.%llu.%llu reqOff %llu reqLen %u numToken %d", uid,
             VEKT_FID(fid), reqOff, reqLength, tokens.size());
  TokenFetchPlan plan(reqOff, reqLength, tokens, isCompressed, wireSecurityEnabled);
  if (const int err = plan.Check()) co_return err;
  for (TokenSlice slice; plan.Next(&slice);) {
    VEKT_TRACE(Client, Debug,
               "%s: Token %d/%d FID %llu.%llu.%llu clusterIdx %u reqOffInCluster %u "
               "clstLenToRead %u",
               "FetchNextToken", slice.tokenIdx, tokens.size(), VEKT_FID(fid), slice.clusterIdx,
               slice.clusterOff, slice.length);
    // The callee takes fid by reference, to this frame's copy. That holds only because the call is
    // awaited here.
    const int err =
        co_await TieredGetTokenAsync(inode, fid, uid, chunkIdx, slice.clusterIdx,
                                     &tokens[slice.tokenIdx], slice.clusterOff, slice.length);
    if (err != 0) {
      VEKT_TRACE(Client, Debug,
                 "%s: TieredGetToken failed for fid %llu.%llu.%llu cluster offset %llu err %d",
                 "TieredGetTokenDone", VEKT_FID(fid), slice.clusterOff, err);
      co_return err;
    }
    // Reported only once the slice's token is complete, and before Next is asked for another
    // slice.
    plan.Fetched();
  }
  co_return 0;
}

// Two loops are nested here: the inner one waits out EAGAIN, the outer one allows a single second
// look at a cluster. If the first look succeeds but TokenVouches says no, the token is invalidated
// and looks becomes 2; whatever that look brings is then taken without asking TokenVouches again.
Async AsyncTieredReads::TieredGetTokenAsync(Inode& inode, const FidMsg& fid, uint32_t uid,
                                            uint32_t chunkIdx, uint32_t clusterIdx,
                                            StripeletTokenParam* token, uint32_t clusterOff,
                                            uint32_t length) {
  VEKT_TRACE(Client, Debug, "%s: %llu.%llu.%llu uid %d off %llu len %u", "TieredGetToken",
             VEKT_FID(fid), uid, clusterOff, length);
  // The cache belongs to this inode's tier state, which is why the invalidation below needs no
  // fid.
  StripeletTokenCache& cache = TierState::Of(inode).tokens();
  const bool hardMount = core_.calls().isHardMount();
  int err = 0;
  for (int looks = 1;; ++looks) {
    // Counted, so that the back-off grows rather than spins; without limit.
    for (int tries = 1;; ++tries) {
      // Turns the cache's callback into something to await. The inner lambda copies cb and arg
      // because the cache may call it after the outer lambda has returned.
      err = co_await Completion([&](CallbackFunc* cb, void* arg) {
        // The inode's wire security setting is read again at each try and picks one of the two
        // fills.
        cache.GetStripeletTokenAsync(
            fid, chunkIdx, clusterIdx, token, uid, fill_[inode.IsWireSecurityEnabled() ? 1 : 0],
            [cb, arg](int result) { cb(arg, result); }, KnownChunkEnd(inode, chunkIdx));
      });
      // Only EAGAIN is retried here; success and other errors leave the loop. The count starts
      // again at 1 for the second look, and so does the back-off.
      if (err != EAGAIN) break;
      VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
                 "TieredGetTokenDone", __LINE__, tries, hardMount);
      co_await Delay(std::chrono::seconds(GatewayBackoffSecs(tries, hardMount)));
    }
    // A cluster that was empty for the fill, and may not be now, is asked about once more.
    if (err != 0 || looks > 1 ||
        TokenVouches(*token, clusterIdx,
                     WantedClusterEnd(inode, chunkIdx, clusterIdx, clusterOff, length),
                     CoarseMonotonicSeconds()))
      break;
    VEKT_TRACE(Client, Debug, "%s: cluster %u of chunk %u was empty for its fill: asking again",
               "TieredGetTokenDone", clusterIdx, chunkIdx);
    // The second look asks the same cache for the same cluster and user, so without this it could
    // be answered with the very token just turned down.
    cache.InvalidateStripeletToken(chunkIdx, clusterIdx, uid);
  }
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "%s: GetTieredAccessToken failed for fid %llu.%llu.%llu chunkIdx %u clusterIdx %u "
               "with error %d",
               "TieredGetTokenDone", VEKT_FID(fid), chunkIdx, clusterIdx, err);
    co_return err;
  }
  // Set once a token has been obtained, and left set even if filling in the fragments below fails.
  inode.isOffloaded = true;
  co_return FillTokenParamFragInfo(token, fid, clusterIdx, clusterOff, length);
}

// Joins the cache's callback style to the coroutine. fid is copied by GetAccessTokenAsync and may
// go away after this call, but info must stay valid until finished has been called. finished moves
// to the heap, where FillFinished picks it up and frees it.
void AsyncTieredReads::StartFill(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                                 ferrygateway::ClusterAccessInfo* info, bool inodeWireSecured,
                                 std::function<void(int)> finished) {
  // An operation of its own: the lookup that began the fill may not be the last to wait for it.
  GetAccessTokenAsync(fid, clusterIdx, count, info, inodeWireSecured)
      .Start(FillFinished, new std::function<void(int)>(std::move(finished)), WAPool::kTieredRead);
}

// Scans the clusters at the file server, gets the locations if NeedsLocations asks for them, from
// the volume's own map or from its gateway, and joins both into the record. The record is handed
// on only in the last step, so an earlier error leaves it untouched.
Async AsyncTieredReads::GetAccessTokenAsync(FidMsg fid, uint32_t clusterIdx, uint32_t count,
                                            ferrygateway::ClusterAccessInfo* record,
                                            bool inodeWireSecured) {
  VEKT_TRACE(Client, Debug, "GetClusterDesc: fid: %llu.%llu.%llucoff %llu count %u", VEKT_FID(fid),
             clusterIdx, count);
  ScanFileClustersResponse scan;
  // The reply is copied into scan only on success, by ScanFileClustersOp::Apply.
  int err = co_await FsrvComms::Run(core_, ScanFileClustersOp{.fid = Fid(fid),
                                                              .idx = clusterIdx,
                                                              .count = count,
                                                              .needVcdLocationToken = true,
                                                              .isTierFileOp = true,
                                                              .out = &scan});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetClusterDesc failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(fid));
    VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: GetClusterDesc failed with err %d", err);
    co_return err;
  }
  // One scan per group: a reply that has more is taken as it is.
  VEKT_TRACE(StripeletTokencache, Debug,
             "FileClusterScanProc Fid %llu.%llu.%llu, count %d, hasMore %d hasToken %d",
             VEKT_FID(fid), scan.clusters_size(), scan.hasmore(), scan.has_vcdlocationtoken());
  // Stays empty when no locations are needed, and is passed on to the assembly like that.
  ferrygateway::GetVcdLocationsResponse locations;
  bool directRead = false;
  if (NeedsLocations(scan, clusterIdx, count)) {
    ferrygateway::GetVcdLocationsRequest request;
    PrepareLocationRequest(scan, &request);
    // Done before the road is chosen, so an error here ends the fetch for either one. The gateway
    // loop reuses the same request, credentials included, for each attempt.
    err = co_await FsrvComms::AddCredentials(core_, nullptr, request.mutable_creds());
    if (err != 0) {
      VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: AddCreds Error %d", err);
      co_return err;
    }
    // Remains 0 unless the volume is found eligible for direct reads. DirectReadVolume traces a
    // failure to find out and leaves 0 as well, so the gateway is asked instead.
    uint64_t volId = 0;
    (void)co_await direct_.DirectReadVolume(fid.cid(), &volId);
    if (volId != 0) {
      // No other road is tried: a volume read directly has its locations in its map.
      directRead = true;
      err = co_await direct_.GetVcdLocationsDirect(fid, volId, scan, clusterIdx, count, &locations);
      if (err != 0) co_return err;
      // The direct lookup fills in only the locations, so this field of the reply has to come from
      // the inode's setting.
      locations.set_wiresecurityenabled(inodeWireSecured);
    } else {
      // Lives outside the loop because RetryLocations gets a pointer to it at each attempt and the
      // pause is taken from it.
      std::chrono::milliseconds wait{0};
      for (int attempt = 1;; ++attempt) {
        err = co_await FerryGWComms::SendReqToFERRYGw(gateways_, Fid(fid),
                                                      ferrygateway::GetVcdLocationsProc, &request,
                                                      &locations, LocationsStatus);
        // Sees every result, success included, and alone decides when the loop ends; the loop
        // itself sets no limit on attempts.
        if (!RetryLocations(err, attempt, &wait)) break;
        co_await Delay(wait);
      }
      if (err != 0) {
        VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: SendReqToFERRYGw failed with err %d",
                   err);
        co_return err;
      }
    }
  }
  co_return AssembleClusterAccessInfo(scan, locations, clusterIdx, count, record, directRead);
}

}  // namespace vekt::fs

// Administration requests of the tier for outside tools: the tiering requests about containers
// and files that file servers answer, and the stripelets and stripes of the erasure-coded tier.
// Nothing inside the library calls these.
#pragma once

#include <cstdint>

#include "proto/fileserver.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class RpcBinding;

// Thread-safe; each call blocks on the caller's thread until its tries end. Results are 0 or an
// errno, from the container cache, the transport, the reply policy or the reply's status.
class VEKT_EXPORT TierAdmin {
 public:
  explicit TierAdmin(ClientCore& core) : core_(core) {}

  // Sends `req` as the caller built it, credentials included, to the master of its container.
  [[nodiscard]] int GetVcdListFromContainer(const ContainerVcdListRequest& req,
                                            ContainerVcdListResponse* resp);
  // Fills the request's credentials with the calling thread's user, then sends it to the master
  // of the filelet's container, else of the primary fid's.
  [[nodiscard]] int SendTieredAuditReq(TieredAuditRequest* req, TieredAuditResponse* resp);
  // Asks any live copy of the container; `resp` is cleared first.
  [[nodiscard]] int GetContainerVcdStats(uint32_t cid, ContainerVcdStatsResponse* resp);
  // `*cookie` is written only on success.
  [[nodiscard]] int GetOffloadReadCookie(uint32_t cid, uint64_t* cookie);
  // Sends `req` as the caller built it to the master of `rwCid`. The stale containers of the last
  // reply go to `staleCids`, at most `capacity` of them, their full number to `*numStaleCids`:
  // an otherwise successful purge with some gives ESTALE, or E2BIG when they did not all fit.
  // EINVAL, with nothing sent, for a request without files.
  [[nodiscard]] int SendTieredDataPurgeReq(uint32_t rwCid, const TieredDataPurgeRequest& req,
                                           uint32_t* staleCids, int capacity, int* numStaleCids);

  // Stripelets in container `cid`: `reqNumStripelets` new ones with `alloc`, else those of
  // `stripeletFids`. The reply's fids replace the array's, as many as the request's count holds;
  // E2BIG, after the copy, when it listed more. `*firstFailureStatus` is the server's, or 0.
  [[nodiscard]] int CreateStripelets(uint32_t cid, uint32_t reqNumStripelets, FidMsg* stripeletFids,
                                     bool alloc, uint32_t* outNumStripelets,
                                     uint32_t* firstFailureStatus);
  // Deletes stripelets that all lie in one container: EINVAL, with nothing sent, for none or for
  // fids of two containers. Outputs as CreateStripelets, written only on success.
  [[nodiscard]] int DeleteStripelets(uint32_t reqNumStripelets, FidMsg* stripeletFids,
                                     uint32_t* outNumStripelets, uint32_t* firstFailureStatus);

  // Stripes of container group `cgId`, on the caller's binding to a tiering gateway, which stays
  // the caller's. `stripeIds` holds `reqNumStripes`; `outNumStripes` may be null.
  [[nodiscard]] int ECAllocStripe(RpcBinding* gwBinding, uint32_t cgId, uint32_t reqNumStripes,
                                  FidMsg* stripeIds, uint32_t* outNumStripes);
  [[nodiscard]] int ECDeleteStripe(RpcBinding* gwBinding, uint32_t cgId, uint32_t reqNumStripes,
                                   const FidMsg* stripeIds);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs

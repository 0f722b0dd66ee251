/*
 * Builds the record that tells a reader where the clusters of a range are stored. The file
 * server's scan comes first; if it shows purged clusters, its location token goes to the gateway,
 * and the two replies are merged by position into one record. The steps that do no I/O are
 * functions of their own, so that a blocking and an asynchronous fill can share them. The merge
 * works on a local record that replaces the caller's only once it is complete and checked, so a
 * failure leaves the caller's record as it was.
 */
#include "tier/tokens/access_info.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "proto/ferrygateway.pb.h"
#include "tier/client/cluster_scans.h"
#include "tier/client/gateway_requests.h"
#include "tier/tokens/stripelet_token.h"
#include "trace/trace.h"

namespace vekt::fs {

// The scan must be in ascending order, because the first cluster past the range ends the count.
// The end is worked out in 64 bits so that a range near the top of uint32_t does not wrap. For
// example, 64 clusters from 64 on end at 127, and a cluster 128 stops the loop.
int CountOffloaded(const ScanFileClustersResponse& scan, uint32_t clusterIdx, uint32_t count) {
  const uint64_t last = uint64_t{clusterIdx} + count - 1;
  int offloaded = 0;
  for (int i = 0; i < scan.clusters_size(); ++i) {
    const auto& cluster = scan.clusters(i);
    if (cluster.idx() > last) break;
    offloaded += cluster.purged() ? 1 : 0;
    VEKT_TRACE(StripeletTokencache, Debug, "cluster %d idx %u purged %d numOffloaded %d", i,
               cluster.idx(), cluster.purged(), offloaded);
  }
  return offloaded;
}

// When this is false the gateway is not asked, and the merge works from an empty location reply.
bool NeedsLocations(const ScanFileClustersResponse& scan, uint32_t clusterIdx, uint32_t count) {
  return scan.clusters_size() > 0 && CountOffloaded(scan, clusterIdx, count) > 0;
}

void PrepareLocationRequest(const ScanFileClustersResponse& scan,
                            ferrygateway::GetVcdLocationsRequest* request) {
  // This also drops any credentials in the request, so they have to be added after this call.
  request->Clear();
  request->set_expirytime(scan.vcdtokenexpirytime());
  request->set_vcdlocationtoken(scan.vcdlocationtoken());
}

// The waits are 300, 600, 900, 1200 and 1500 ms, 4.5 seconds together. When the answer is false,
// the wait is not written.
bool RetryLocations(int err, int attempt, std::chrono::milliseconds* wait) {
  if (err != EAGAIN || attempt > kLocationRetries) return false;
  *wait = std::chrono::milliseconds(300 * attempt);
  return true;
}

namespace {

void TraceFragments(int vcd, const ferrygateway::VcdLocationInfo& location) {
  if (location.has_firstfrag()) {
    const auto& frag = location.firstfrag();
    VEKT_TRACE(StripeletTokencache, Debug,
               "vcd %d firstFrag fid %llu.%llu.%llu offset %lu length %u tokenIdx %u", vcd,
               VEKT_FID(frag.fid()), frag.offset(), frag.length(), frag.tokenidx());
  }
  if (location.has_lastfrag()) {
    const auto& frag = location.lastfrag();
    VEKT_TRACE(StripeletTokencache, Debug,
               "vcd %d lastFrag fid %llu.%llu.%llu offset %lu length %u tokenIdx %u", vcd,
               VEKT_FID(frag.fid()), frag.offset(), frag.length(), frag.tokenidx());
  }
}

}  // namespace

int AssembleClusterAccessInfo(const ScanFileClustersResponse& scan,
                              const ferrygateway::GetVcdLocationsResponse& locations,
                              uint32_t clusterIdx, uint32_t count,
                              ferrygateway::ClusterAccessInfo* record, bool directRead) {
  ferrygateway::ClusterAccessInfo made;
  // The record gets no clusters, which BuildStripeletToken takes for holes, and tokens that it
  // held go with its old contents. No gateway reply dates the access tokens here, so both expiry
  // times come from the scan.
  if (scan.clusters_size() == 0 || count == 0) {
    made.set_vcdtokenexpirytime(scan.vcdtokenexpirytime());
    made.set_accesstokenexpirytime(scan.vcdtokenexpirytime());
    made.set_wiresecurityenabled(false);
    *record = std::move(made);
    return 0;
  }
  const uint64_t last = uint64_t{clusterIdx} + count - 1;
  // Tokens already in the record stay in front, so the indices of the new reply move up by this
  // many. With 3 tokens held, the reply's index 0 becomes 3.
  const auto base = static_cast<uint32_t>(record->stripeletaccesstokens_size());
  uint64_t next = clusterIdx;  // The cluster that the next position stands for.
  int offloadIdx = 0;
  for (const auto& cluster : scan.clusters()) {
    // Each position stands for one cluster: a descriptor out of order, repeated or before the
    // range would describe another cluster's bytes.
    if (cluster.idx() < next) {
      VEKT_TRACE(StripeletTokencache, Err,
                 "GetAccessToken: the scan described cluster %u where %llu was due", cluster.idx(),
                 next);
      return EIO;
    }
    // Gaps become entries with only an index, and an empty location keeps both lists in step. If
    // the range starts at 64 and the scan's first cluster is 66, positions 0 and 1 stand for 64
    // and 65, and 66 lands at position 2.
    for (; next < cluster.idx() && next <= last; ++next) {
      made.add_clusters()->set_idx(next);
      made.add_vcdlocationinfo();
      VEKT_TRACE(StripeletTokencache, Debug, "Added empty cluster idx %u", next);
    }
    // The gap ran to the end of the range, so this cluster lies outside it. Clusters missing after
    // the last one described are not padded: the record is then shorter than the range.
    if (next > last) break;
    *made.add_clusters() = cluster;
    ferrygateway::VcdLocationInfo& location = *made.add_vcdlocationinfo();
    // The gateway's list has entries for purged clusters alone, in scan order, so its index
    // advances only here. If 64 and 66 are purged and 65 is not, 66 takes location 1 although it
    // is at position 2.
    if (cluster.purged()) {
      if (offloadIdx >= locations.vcdlocationinfo_size()) {
        VEKT_TRACE(StripeletTokencache, Err,
                   "GetAccessToken: the gateway located %d of the purged clusters",
                   locations.vcdlocationinfo_size());
        return EIO;
      }
      location = locations.vcdlocationinfo(offloadIdx++);
      // A corrupted VCD stays offloaded and marked, so that its reads fail rather than read as
      // a hole of zeros.
      if (!location.isvcdcorrupted()) {
        TraceFragments(offloadIdx - 1, location);
        if (location.has_firstfrag()) {
          location.mutable_firstfrag()->set_tokenidx(location.firstfrag().tokenidx() + base);
        }
        if (location.has_lastfrag()) {
          location.mutable_lastfrag()->set_tokenidx(location.lastfrag().tokenidx() + base);
        }
      }
    }
    ++next;
  }
  // The old tokens must be copied before the new ones, or the shifted indices would point at the
  // wrong tokens.
  made.mutable_stripeletaccesstokens()->CopyFrom(record->stripeletaccesstokens());
  for (const std::string& token : locations.stripeletaccesstokens()) {
    made.add_stripeletaccesstokens(token);
  }
  made.set_vcdlocationtoken(scan.vcdlocationtoken());
  made.set_vcdtokenexpirytime(scan.vcdtokenexpirytime());
  made.set_accesstokenexpirytime(locations.accesstokenexpirytime());
  made.set_wiresecurityenabled(locations.wiresecurityenabled());
  // This has to precede the check, which would otherwise demand tokens that a direct record does
  // not carry.
  if (directRead) made.set_iscorradirectread(true);
  if (const int err = CheckAccessInfo(made)) return err;
  *record = std::move(made);
  return 0;
}

int AccessInfoFetcher::GetClusterDesc(const FidMsg& fid, uint32_t idx, uint32_t count,
                                      ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                      bool isTierFileOp) {
  return ClusterScans(core_).GetClusterDesc(fid, idx, count, reply, needVcdLocationToken,
                                            isTierFileOp);
}

int AccessInfoFetcher::GetAccessToken(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                                      ferrygateway::ClusterAccessInfo* record) {
  ScanFileClustersResponse scan;
  int err = GetClusterDesc(fid, clusterIdx, count, &scan, true, false);
  if (err != 0) {
    VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: GetClusterDesc failed with err %d", err);
    return err;
  }
  VEKT_TRACE(StripeletTokencache, Debug,
             "FileClusterScanProc Fid %llu.%llu.%llu, count %d, hasMore %d hasToken %d", fid.cid(),
             fid.cinum(), fid.uniq(), scan.clusters_size(), scan.hasmore(),
             scan.has_vcdlocationtoken());
  ferrygateway::GetVcdLocationsResponse locations;
  if (NeedsLocations(scan, clusterIdx, count)) {
    ferrygateway::GetVcdLocationsRequest request;
    PrepareLocationRequest(scan, &request);
    // The credentials are added once, and the same request serves every try below.
    if (const int credsErr = core_.AddCredentials(request.mutable_creds())) {
      VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: AddCreds Error %d", credsErr);
      return credsErr;
    }
    std::chrono::milliseconds wait{0};
    for (int attempt = 1;; ++attempt) {
      // Nothing of a failed try's reply may mix with the next one.
      locations.Clear();
      err = gateways_.SendReqToFERRYGw(Fid(fid), ferrygateway::GetVcdLocationsProc, request,
                                       &locations);
      // Success and errors other than EAGAIN leave the loop at once. After the fifth EAGAIN the
      // loop ends below with err still set, so the caller gets EAGAIN.
      if (!RetryLocations(err, attempt, &wait)) break;
      SleepFor(wait);
      // The blocking fill gives up after its fifth wait, where the asynchronous one asks once more.
      if (attempt == kLocationRetries) break;
    }
    if (err != 0) {
      VEKT_TRACE(StripeletTokencache, Err, "GetAccessToken: SendReqToFERRYGw failed with err %d",
                 err);
      return err;
    }
    VEKT_TRACE(StripeletTokencache, Debug,
               "GetVcdLoc*Proc %llu.%llu.%llu nc %d nLoc %d numTokens %d cOff %u count %u",
               VEKT_FID(fid), scan.clusters_size(), locations.vcdlocationinfo_size(),
               locations.stripeletaccesstokens_size(), clusterIdx, count);
  }
  return AssembleClusterAccessInfo(scan, locations, clusterIdx, count, record);
}

}  // namespace vekt::fs

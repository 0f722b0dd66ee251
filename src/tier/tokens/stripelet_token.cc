/*
 * Turns one position of a group's access record into the token that a reader uses for a single
 * cluster, and judges whether such a token may still be relied on. A record is checked as a whole
 * when it is assembled, and the position is checked again when a token is built from it. Both use
 * the same test, so an offloaded cluster without a usable location gives EIO and is not mistaken
 * for a hole.
 */
#include "tier/tokens/stripelet_token.h"

#include <cerrno>

#include "proto/ferrygateway.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

bool IsDirectRead(const ferrygateway::ClusterAccessInfo& info) {
  return info.has_iscorradirectread() && info.iscorradirectread();
}

bool IsOffloaded(const ScanFileClustersResponse::Cluster& cluster) {
  return cluster.brep_size() > 0 && cluster.purged();
}

// Whether position `idx` of the record locates an offloaded cluster whole: fragments, and for a
// record from the gateway tokens for them. A corrupted VCD has no location to read.
bool Locates(const ferrygateway::ClusterAccessInfo& info, int idx) {
  if (idx >= info.vcdlocationinfo_size()) return false;
  const ferrygateway::VcdLocationInfo& location = info.vcdlocationinfo(idx);
  if (location.isvcdcorrupted() || !location.has_firstfrag()) return false;
  // A direct record holds no tokens, so its token indices are not compared with anything.
  if (IsDirectRead(info)) return true;
  const auto tokens = static_cast<uint32_t>(info.stripeletaccesstokens_size());
  return location.firstfrag().tokenidx() < tokens &&
         (!location.has_lastfrag() || location.lastfrag().tokenidx() < tokens);
}

// The token index is used without a bounds check, so Locates must have accepted this position
// first.
void FillFrag(const ferrygateway::ClusterAccessInfo& info,
              const ferrygateway::VcdLocationFragment& from, StripeletTokenFrag* frag) {
  frag->fid = from.fid();
  frag->offset = from.offset();
  frag->length = from.length();
  frag->tokenIdx = from.tokenidx();
  if (!IsDirectRead(info))
    frag->token = info.stripeletaccesstokens(static_cast<int>(from.tokenidx()));
  frag->tokenExpiryTime = info.accesstokenexpirytime();
}

}  // namespace

bool TokenVouches(const StripeletTokenParam& token, uint32_t clusterIdx, uint64_t wantedEnd,
                  uint64_t nowSecs) {
  if (token.cluster.brep_size() > 0) return true;
  // For cluster 2 and a wanted end of 100, the chunk offset is 131072 + 100 = 131172, which the
  // described end must reach. A hole described at second 1000 is believed up to and including
  // 1059. With kWholeChunk as the described end, only the age matters.
  return uint64_t{clusterIdx} * kClusterSize + wantedEnd <= token.describedEnd &&
         nowSecs <= token.describedAt + kTokenHoleLifeSecs;
}

int CheckAccessInfo(const ferrygateway::ClusterAccessInfo& info) {
  for (int idx = 0; idx < info.clusters_size(); ++idx) {
    // A VCD that the gateway reports corrupted is located as such: its reads fail alone.
    const bool corrupted =
        idx < info.vcdlocationinfo_size() && info.vcdlocationinfo(idx).isvcdcorrupted();
    if (IsOffloaded(info.clusters(idx)) && !corrupted && !Locates(info, idx)) {
      VEKT_TRACE(StripeletTokencache, Err, "Offloaded cluster %u has no whole location",
                 info.clusters(idx).idx());
      return EIO;
    }
  }
  return 0;
}

int BuildStripeletToken(uint32_t clusterIdx, const ferrygateway::ClusterAccessInfo& info,
                        StripeletTokenParam* token) {
  // The slots were another cluster's, perhaps another user's: nothing of theirs may stay.
  token->tokenExpiryTime = 0;
  token->vcdToken.clear();
  token->wireSecurityEnabled = info.wiresecurityenabled();
  token->isCorraDirectRead = IsDirectRead(info);
  for (StripeletTokenFrag& frag : token->frags) frag = {};
  token->numFrags = 0;

  // The record starts at the group's first cluster, so cluster 130 is at position 2 of the group
  // that starts at 128.
  const int idx = static_cast<int>(clusterIdx % kClustersPerAccessGroup);
  if (idx >= info.clusters_size()) {
    VEKT_TRACE(StripeletTokencache, Debug,
               "Accessing Cluster %u beyond clusters_size %d treated as hole", clusterIdx,
               info.clusters_size());
    token->cluster.Clear();
    token->cluster.set_idx(clusterIdx);
    return 0;
  }
  token->cluster = info.clusters(idx);
  // The cluster's description is enough here; numFrags stays 0 and no tier token is set.
  if (!IsOffloaded(token->cluster)) return 0;
  if (!Locates(info, idx)) {
    VEKT_TRACE(StripeletTokencache, Err, "Offloaded cluster %u has no whole location", clusterIdx);
    return EIO;
  }
  // The group's token is copied only after the location has passed, so a failed build leaves none
  // behind.
  token->vcdToken = info.vcdlocationtoken();
  token->tokenExpiryTime = info.vcdtokenexpirytime();
  const ferrygateway::VcdLocationInfo& location = info.vcdlocationinfo(idx);
  FillFrag(info, location.firstfrag(), &token->frags[0]);
  token->numFrags = 1;
  if (location.has_lastfrag()) {
    FillFrag(info, location.lastfrag(), &token->frags[1]);
    token->numFrags = 2;
  }
  return 0;
}

}  // namespace vekt::fs

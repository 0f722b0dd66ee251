// What a tiered read needs of one 64 KiB cluster of a chunk: where its requested bytes are stored
// now, up to two fragments on backend files of the cold tier or one of the chunk itself, and the
// tokens that open them.
#pragma once

#include <cstdint>
#include <string>

#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs::ferrygateway {

class ClusterAccessInfo;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

inline constexpr int kMaxToken = 513;           // Slots of every token array.
inline constexpr int kMaxTokensPerFetch = 512;  // What one fetch may ask for.
inline constexpr uint32_t kClusterSize = 65536;
inline constexpr uint32_t kClustersPerAccessGroup = 64;
// How long a filled cache entry serves, in seconds, this many included.
inline constexpr uint64_t kTokenEntryLifeSecs = 600;
// How long it is believed about a cluster that held nothing, as the chunk map is about a chunk.
inline constexpr uint64_t kTokenHoleLifeSecs = 59;
// A fill that vouches for the whole chunk, whatever size the reader knew.
inline constexpr uint64_t kWholeChunk = UINT64_MAX;

struct StripeletTokenFrag {
  FidMsg fid;
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string token;  // Opens this fragment; empty for one read directly.
  uint32_t tokenIdx = 0;
  uint64_t tokenExpiryTime = 0;  // Milliseconds since the epoch.
};

// One cluster's token. Arrays of them live in the readers' work areas and are reused from read to
// read and user to user, so every step that fills one writes every field it owns.
struct StripeletTokenParam {
  ScanFileClustersResponse::Cluster cluster;  // Only `idx` for a cluster that is a hole.
  std::string vcdToken;                       // Of the cluster's access group, if offloaded.
  uint64_t tokenExpiryTime = 0;               // Of vcdToken; 0 when not offloaded.
  std::string stripeletToken;
  StripeletTokenFrag frags[2];
  uint8_t numFrags = 0;
  uint32_t totalLength = 0;
  uint32_t fragLength = 0;
  uint32_t holeLength = 0;
  int err = 0;
  uint32_t startBlockIdx = 0;
  uint32_t numBlocks = 0;
  uint32_t startOffset = 0;
  bool isCompressed = false;
  bool wireSecurityEnabled = false;
  bool isMerged = false;
  bool isOffloaded = false;
  bool isCorraDirectRead = false;
  // Of the fill that the token was built from: the bytes of the chunk that the file held as its
  // reader knew when it began (no hole at or past them is vouched for), and when it ended, in
  // CoarseMonotonicSeconds.
  uint64_t describedEnd = kWholeChunk;
  uint64_t describedAt = 0;
};

// Whether `token` of cluster `clusterIdx` may be read as it is at `nowSecs`
// (CoarseMonotonicSeconds) for the bytes of the cluster up to `wantedEnd`. A cluster that its fill
// found empty may have been written since by another client: it reads as zeros only where every
// byte wanted lies below the end that the fill was made for (a cluster can hold that end), and for
// kTokenHoleLifeSecs.
bool TokenVouches(const StripeletTokenParam& token, uint32_t clusterIdx, uint64_t wantedEnd,
                  uint64_t nowSecs);

// Fills `token` for cluster `clusterIdx` from the access information of its group. A cluster past
// those described is a hole. EIO when the record does not describe an offloaded cluster's
// fragments, or names a token that it does not hold: such a cluster is never read as a hole.
[[nodiscard]] int BuildStripeletToken(uint32_t clusterIdx,
                                      const ferrygateway::ClusterAccessInfo& info,
                                      StripeletTokenParam* token);

// Whether a record's fragments and token indices are whole: what BuildStripeletToken needs of
// every offloaded cluster but one whose VCD is marked corrupted, which it refuses. 0 or EIO.
[[nodiscard]] int CheckAccessInfo(const ferrygateway::ClusterAccessInfo& info);

}  // namespace vekt::fs

// Narrowing a cluster's token to the part of the cluster that a read wants, and joining the
// fragments of neighbouring tokens that lie end to end. Free of I/O.
#pragma once

#include <cstdint>

#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

inline constexpr uint32_t kBlockSize = 8192;
inline constexpr uint32_t kBlocksPerCluster = kClusterSize / kBlockSize;

// Sets the token's block fields for the `length` bytes at `clusterOff` of its cluster, and gives
// where those blocks lie in the cluster's stored bytes. EIO when an offloaded part needs a block
// that the descriptor does not represent.
[[nodiscard]] int TieredGetClusterParam(StripeletTokenParam* token, uint64_t clusterOff,
                                        uint32_t length, uint64_t* storedOff,
                                        uint32_t* storedLength);

// Cuts the token's fragments down to the stored bytes of that part, the rest being a hole; a
// cluster that is not offloaded becomes one fragment of the chunk `fid` itself. 0 or EIO (above).
[[nodiscard]] int FillTokenParamFragInfo(StripeletTokenParam* token, const FidMsg& fid,
                                         uint32_t clusterIdx, uint64_t clusterOff, uint32_t length);

// Folds `token`'s first fragment into `prev`'s last when they are read as one: no holes, both
// offloaded or neither, the same expiries and fid, end to end, and for offloaded tokens access
// tokens that end in the same four bytes (unless read directly). Sets `token->isMerged` then.
void TieredTokenMerge(StripeletTokenParam* prev, StripeletTokenParam* token);

}  // namespace vekt::fs

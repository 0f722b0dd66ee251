// The tokens of a range of a chunk: one per cluster that the range touches, each cut to its part
// of the range, with the fragments that continue one another merged into the first of their run.
#pragma once

#include <cstdint>
#include <span>

#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

class Inode;
class Tiering;

// Fills `tokens`, one per cluster of the `reqLength` bytes at `reqOff` of chunk `chunkIdx` (fid
// `fid`) of the held `inode`, for `uid`. EINVAL when `tokens` does not fit the range or exceeds
// one fetch; else 0 or the error of the first token that failed, those before it filled. The two
// flags are the or of the filled tokens'. Blocks; waits out EAGAIN with the gateway back-off.
[[nodiscard]] int FetchTieredTokens(Tiering& tiering, bool hardMount, Inode& inode,
                                    const FidMsg& fid, uint32_t uid, uint32_t chunkIdx,
                                    uint64_t reqOff, uint32_t reqLength,
                                    std::span<StripeletTokenParam> tokens, bool* isCompressed,
                                    bool* wireSecurityEnabled);

// One token, for `length` bytes at `clusterOff` of cluster `clusterIdx`.
[[nodiscard]] int TieredGetToken(Tiering& tiering, bool hardMount, Inode& inode, const FidMsg& fid,
                                 uint32_t uid, uint32_t chunkIdx, uint32_t clusterIdx,
                                 StripeletTokenParam* token, uint64_t clusterOff, uint32_t length);

// Drops `uid`'s cached tokens of `numToken` clusters from cluster `reqOff` >> 16 on.
void TieredTokenInvalidate(Tiering& tiering, Inode& inode, uint32_t chunkIdx, uint64_t reqOff,
                           uint32_t reqLength, int numToken, uint32_t uid);

}  // namespace vekt::fs

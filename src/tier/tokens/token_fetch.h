// The tokens of a range of a chunk: one per cluster that the range touches, each cut to its part
// of the range, with the fragments that continue one another merged into the first of their run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

class Inode;
class Tiering;

// One cluster's share of a fetched range.
struct TokenSlice {
  size_t tokenIdx = 0;
  uint32_t clusterIdx = 0;
  uint32_t clusterOff = 0;  // Where in the cluster the range's bytes start.
  uint32_t length = 0;
};

// The walk over a range's clusters that fills one token each, free of I/O: which cluster comes
// next, and what a fetched token adds (the two flags, and a merge into the token before it).
// Both drivers of the fetch run it.
class TokenFetchPlan {
 public:
  TokenFetchPlan(uint64_t reqOff, uint32_t reqLength, std::span<StripeletTokenParam> tokens,
                 bool* isCompressed, bool* wireSecurityEnabled);

  // EINVAL when `tokens` does not fit the range or exceeds one fetch, which is then refused
  // rather than overrun.
  [[nodiscard]] int Check() const;
  // The next cluster to fetch; false once every token is filled.
  bool Next(TokenSlice* slice) const;
  // The token of the last slice is filled.
  void Fetched();

 private:
  const uint64_t reqOff_;
  const uint32_t reqLength_;
  std::span<StripeletTokenParam> tokens_;
  bool* const isCompressed_;
  bool* const wireSecurityEnabled_;
  size_t next_ = 0;
  uint32_t covered_ = 0;  // Bytes of the range in the tokens before next_.
  size_t mergeInto_ = 0;
};

// Fills `tokens`, one per cluster of the `reqLength` bytes at `reqOff` of chunk `chunkIdx` (fid
// `fid`) of the held `inode`, for `uid`. EINVAL when `tokens` does not fit the range or exceeds
// one fetch; else 0 or the error of the first token that failed, those before it filled. The two
// flags are the or of the filled tokens'. Blocks; waits out EAGAIN with the gateway back-off.
[[nodiscard]] int FetchTieredTokens(Tiering& tiering, bool hardMount, Inode& inode,
                                    const FidMsg& fid, uint32_t uid, uint32_t chunkIdx,
                                    uint64_t reqOff, uint32_t reqLength,
                                    std::span<StripeletTokenParam> tokens, bool* isCompressed,
                                    bool* wireSecurityEnabled);

// The bytes of chunk `chunkIdx` (as the tier counts chunks) that `inode` holds by the size it
// knows now: what a fill of that chunk's tokens is made for.
uint64_t KnownChunkEnd(const Inode& inode, uint32_t chunkIdx);

// The end, in cluster `clusterIdx`, of the bytes that a read of `length` bytes at `clusterOff`
// wants of it, for TokenVouches: reads are padded to whole blocks, but no byte past the end of the
// chunk as `inode` holds it now is read, so the padding past it is not wanted.
uint64_t WantedClusterEnd(const Inode& inode, uint32_t chunkIdx, uint32_t clusterIdx,
                          uint64_t clusterOff, uint32_t length);

// One token, for `length` bytes at `clusterOff` of cluster `clusterIdx`. A cached token of a
// cluster that was empty, which the cache no longer vouches for (TokenVouches), is dropped and
// looked up once more, so that another client's bytes in it are read from where they are now.
[[nodiscard]] int TieredGetToken(Tiering& tiering, bool hardMount, Inode& inode, const FidMsg& fid,
                                 uint32_t uid, uint32_t chunkIdx, uint32_t clusterIdx,
                                 StripeletTokenParam* token, uint64_t clusterOff, uint32_t length);

// Drops `uid`'s cached tokens of `numToken` clusters from cluster `reqOff` >> 16 on. Both
// drivers' chunk reads call it.
void TieredTokenInvalidate(Inode& inode, uint32_t chunkIdx, uint64_t reqOff, uint32_t reqLength,
                           int numToken, uint32_t uid);

}  // namespace vekt::fs

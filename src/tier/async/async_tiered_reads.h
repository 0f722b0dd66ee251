// Reads of offloaded data that hold no thread while they wait: the asynchronous driver of the
// descriptions in read/ and tokens/ (TieredReadPlan, ChunkReadPlan, TokenFetchPlan, FragmentWalk,
// GatewayDataRead, the access-information assembly), which the blocking readers run too.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "cluster/call/async.h"
#include "file/data/data_hooks.h"
#include "tier/read/fragment_reads.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs::ferrygateway {

class ClusterAccessInfo;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

class AsyncAttributes;
class AsyncFileReader;
class ChunkFids;
class ClientCore;
class DirectLocations;
class GatewayRequests;
class Inode;
class InodeTab;
class TierReadAheads;
struct GatewayDataRead;

// Installed as the data path's AsyncTieredReader while the client runs. Thread-safe. A read's
// steps run on the work queue of the chunk that it reads, as the operation's user; whatever may
// block (container and volume lookups on a miss, the last release of a backend inode) runs in
// Blocking(). Every result that is a byte count or a negated errno in the blocking reader is
// written to an `int* result` here, and the operation ends with 0; the others end with 0 or an
// errno.
class AsyncTieredReads final : public AsyncTieredReader {
 public:
  AsyncTieredReads(ClientCore& core, GatewayRequests& gateways, DirectLocations& direct,
                   AsyncFileReader& reader, ChunkFids& chunks, AsyncAttributes& attrs,
                   InodeTab& inodes, TierReadAheads& readAheads);

  Async TieredReadAsync(ReadArgs args, int* nread) override;

  // As ChunkReads::TieredChunkRead.
  Async TieredChunkReadAsync(Inode& inode, FidMsg fid, uint32_t chunkIdx, uint64_t reqOff,
                             uint32_t reqLength, std::span<const iovec> iov, bool* peof,
                             uint64_t* plBytesRead, const CredentialsMsg* creds, int* result);

  // As FetchTieredTokens, for `uid`. The lookups share the inode's token cache with the blocking
  // reads, so a miss of either kind fills an entry once for both.
  Async FetchTieredTokensAsync(Inode& inode, FidMsg fid, uint32_t uid, uint32_t chunkIdx,
                               uint64_t reqOff, uint32_t reqLength,
                               std::span<StripeletTokenParam> tokens, bool* isCompressed,
                               bool* wireSecurityEnabled);

  // As AccessInfoFetcher::GetAccessToken: the scan, then the locations of the purged clusters,
  // as the operation's user. For a volume read directly they come from its VCD map, with the
  // wire security of `inodeWireSecured`, and a failure there is final; else from the gateway.
  Async GetAccessTokenAsync(FidMsg fid, uint32_t clusterIdx, uint32_t count,
                            ferrygateway::ClusterAccessInfo* record, bool inodeWireSecured = false);

  // As FragmentReads::TieredDataRead.
  Async TieredDataReadAsync(Inode& inode, FidMsg fid, std::span<StripeletTokenParam> tokens,
                            std::span<const iovec> dest, std::span<const iovec> final,
                            std::span<const iovec> cipherIov, int* bytesRead, bool* peof,
                            uint64_t* plBytesRead, TieredDataReadOptions options, int* result);

  // As GatewayReads::Read, and TieredGWDataReadWithCrc.
  Async GatewayReadAsync(const GatewayDataRead& read, int* result);
  Async GWDataReadWithCrcAsync(FidMsg fid, std::span<StripeletTokenParam> tokens,
                               std::span<const iovec> iov, int* bytesRead, bool errTokensOnly,
                               std::span<const iovec> cipherIov, int* result);

 private:
  Async ECPropsAsync(uint32_t cid, bool* isECTier, uint64_t* ecStripeletSize);
  Async TieredGetTokenAsync(Inode& inode, const FidMsg& fid, uint32_t uid, uint32_t chunkIdx,
                            uint32_t clusterIdx, StripeletTokenParam* token, uint32_t clusterOff,
                            uint32_t length);
  // The cache's fill: GetAccessTokenAsync, started as an operation of its own.
  void StartFill(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                 ferrygateway::ClusterAccessInfo* info, bool inodeWireSecured,
                 std::function<void(int)> finished);
  Async TieredFragReadAsync(Inode& inode, const FragmentRead& read, int* result);
  Async ReadChunkFragmentAsync(Inode& inode, FragmentRead read, uint32_t needed, int* result);
  Async GatewaySendAsync(const GatewayDataRead& read, int* result);
  Async RefreshAttrsAsync(Inode& inode, const CredentialsMsg* creds);

  ClientCore& core_;
  GatewayRequests& gateways_;
  DirectLocations& direct_;
  AsyncFileReader& reader_;
  ChunkFids& chunks_;  // Only to drop a fid that a server called stale.
  AsyncAttributes& attrs_;
  InodeTab& inodes_;
  TierReadAheads& readAheads_;
  // The fills of files without and with wire security.
  const StripeletTokenCache::AsyncFill fill_[2];
};

}  // namespace vekt::fs

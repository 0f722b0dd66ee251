// The tiering area, as one base of VekClient: what the client knows of each volume's tier, and the
// requests to tiering gateways.
#pragma once

#include "tier/async/async_tiered_reads.h"
#include "tier/client/cluster_scans.h"
#include "tier/client/gateway_requests.h"
#include "tier/direct/direct_locations.h"
#include "tier/ops/batch_transfer.h"
#include "tier/ops/tier_admin.h"
#include "tier/ops/tier_op.h"
#include "tier/ops/tier_status.h"
#include "tier/ops/transfer_gateway.h"
#include "tier/read/chunk_read.h"
#include "tier/read/fragment_reads.h"
#include "tier/read/gateway_reads.h"
#include "tier/read/tiered_reader.h"
#include "tier/readahead/fragment_advice.h"
#include "tier/readahead/tier_read_ahead.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/stripelet_token.h"
#include "tier/volumes/volume_cache.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class AsyncFileReader;
class AttrReader;
class ChunkFids;
class ClientCore;
class DataPath;
class FileCaches;
class FileOpener;
class Inode;
class Tables;

// Thread-safe, as its members are.
class VEKT_EXPORT Tiering {
 public:
  VolCache& GetVolCache() { return volCache_; }
  // Also what the asynchronous gateway sender asks for bindings.
  GatewayRequests& gatewayRequests() { return gateways_; }

  AccessInfoFetcher& accessInfo() { return accessInfo_; }
  // For volumes read directly: the offloaded clusters' locations without the gateway.
  DirectLocations& directLocations() { return direct_; }
  // The file server's scan of a file's clusters.
  ClusterScans& clusterScans() { return scans_; }

  // The tier operations on files, and what outside tools administer.
  TierOps& tierOps() { return tierOps_; }
  TierStatusReport& tierStatus() { return tierStatus_; }
  TransferGateway& transferGateway() { return transferGateway_; }
  BatchTransfer& batchTransfer() { return batch_; }
  TierAdmin& tierAdmin() { return admin_; }

  // The reads of offloaded data, from the whole file range down to one fragment.
  TieredReads& tieredReads() { return reads_; }
  ChunkReads& chunkReads() { return chunkReads_; }
  FragmentReads& fragmentReads() { return fragments_; }
  GatewayReads& gatewayReads() { return gatewayReads_; }
  // The read-ahead of offloaded files, which every tiered chunk read triggers, and its advice.
  TierReadAheads& readAheads() { return readAheads_; }
  AsyncFragmentAdvice& fragmentAdvice() { return fragmentAdvice_; }
  // The same reads without a thread that waits, for the asynchronous data path.
  AsyncTieredReads& asyncTieredReads() { return asyncReads_; }

  // The stripelet token of cluster `clusterIdx` of chunk `chunkIdx` (whose fid is `fid`) of the
  // held `inode`, for `uid`; a miss fetches its group's tokens as the calling thread's user, for
  // the `knownEnd` bytes of the chunk that the file holds as the reader knows it.
  [[nodiscard]] int GetTieredAccessToken(Inode& inode, const FidMsg& fid, uint32_t chunkIdx,
                                         uint32_t clusterIdx, StripeletTokenParam* token,
                                         uint32_t uid, uint64_t knownEnd = kWholeChunk);

  // Prepares direct reads of erasure-coded tiers for every client of the process: loads the cloud
  // SDK, once. After a failure such reads go through the gateways.
  void InitForVcdReads();

  // The start-up step; `client` is what the cloud SDK is told made its EC clients.
  int StartTiering(void* client);
  // Hands the data path's reads of offloaded files to the tier, and takes them back. The data path
  // must not be stopped in between.
  void StartTieredReads();
  void StopTieredReads();

 protected:
  Tiering(ClientCore& core, Tables& tables, FileOpener& opener, DataPath& data, AttrReader& attrs,
          FileCaches& caches, AsyncFileReader& asyncReader, AsyncAttributes& asyncAttrs);
  ~Tiering() = default;

 private:
  VolCache volCache_;
  GatewayRequests gateways_;
  AccessInfoFetcher accessInfo_;
  DirectLocations direct_;
  TransferGateway transferGateway_;
  TierStatusReport tierStatus_;
  BatchTransfer batch_;
  TierOps tierOps_;
  TierAdmin admin_;
  ClusterScans scans_;
  DataPath& data_;
  GatewayReads gatewayReads_;
  FragmentReads fragments_;
  AsyncFragmentAdvice fragmentAdvice_;
  TierReadAheads readAheads_;
  ChunkReads chunkReads_;
  TieredReads reads_;
  AsyncTieredReads asyncReads_;
};

}  // namespace vekt::fs

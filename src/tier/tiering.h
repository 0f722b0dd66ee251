// The tiering area, as one base of VekClient: what the client knows of each volume's tier, and the
// requests to tiering gateways.
#pragma once

#include "tier/client/gateway_requests.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/stripelet_token.h"
#include "tier/volumes/volume_cache.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class Inode;
class Tables;

// Thread-safe, as its members are.
class VEKT_EXPORT Tiering {
 public:
  VolCache& GetVolCache() { return volCache_; }
  // Also what the asynchronous gateway sender asks for bindings.
  GatewayRequests& gatewayRequests() { return gateways_; }

  AccessInfoFetcher& accessInfo() { return accessInfo_; }

  // The stripelet token of cluster `clusterIdx` of chunk `chunkIdx` (whose fid is `fid`) of the
  // held `inode`, for `uid`; a miss fetches its group's tokens as the calling thread's user.
  [[nodiscard]] int GetTieredAccessToken(Inode& inode, const FidMsg& fid, uint32_t chunkIdx,
                                         uint32_t clusterIdx, StripeletTokenParam* token,
                                         uint32_t uid);
  // Drops that cluster's group of tokens for `uid`, so that the next read fetches new ones.
  void InvalidateTieredAccessToken(Inode& inode, uint32_t chunkIdx, uint32_t clusterIdx,
                                   uint32_t uid);

  // Prepares direct reads of erasure-coded tiers for every client of the process: loads the cloud
  // SDK, once. After a failure such reads go through the gateways.
  void InitForVcdReads();

  // The start-up step; `client` is what the cloud SDK is told made its EC clients.
  int StartTiering(void* client);

 protected:
  Tiering(ClientCore& core, Tables& tables);
  ~Tiering() = default;

 private:
  VolCache volCache_;
  GatewayRequests gateways_;
  AccessInfoFetcher accessInfo_;
};

}  // namespace vekt::fs

// Per-volume tiering facts for the tiered reads: whether a volume's tier is erasure-coded and with
// what stripelet size, which tiering gateway serves it, and, for a volume that may be read
// directly from the object store, its EC client and VCD-map table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tier/volumes/volume_table.h"
#include "vekt/export.h"

namespace vekt::fs {

class CidCache;
class ClientCore;
class TableOpener;
namespace zivu {
class TierLookupResponse;
class VolumeProperties;
class VolumeTierGatewayResponse;
}  // namespace zivu

// What the volume's tier says of its erasure coding, with the defaults for what it leaves out.
struct VolumeTieringInfo {
  uint64_t tierId = 0;
  uint32_t numDataColumns = 4;
  uint32_t numParityColumns = 2;
  uint32_t numLocalParityColumns = 0;
  uint32_t ecStripeDepth = 4 << 20;  // Bytes.
  bool wireSecurity = true;
};

// One per client. Thread-safe; every operation may block on ZIVU, the SDK and the table open
// when the volume is not cached, and then sleeps ten seconds between attempts that get EAGAIN:
// four attempts in all on a soft mount, without end on a hard one.
class VEKT_EXPORT VolCache {
 public:
  VolCache(ClientCore& core, TableOpener& opener);

  // `client` is what the SDK is told made its EC clients.
  void Init(void* client) { sdkClient_ = client; }

  // The gateway of the volume; null with 0 when none serves it.
  [[nodiscard]] int GetVolumeGatewayBinding(uint64_t volId, RpcBinding** binding);
  // Replaces `*binding`, which just failed, by the gateway that ZIVU names now, or by the one that
  // another thread installed meanwhile.
  [[nodiscard]] int RefreshVolumeCacheEntry(uint64_t volId, RpcBinding** binding);

  // `*stripeletSize` is written only for an erasure-coded tier.
  [[nodiscard]] int GetVolumeECProps(uint64_t volId, bool* isECTier, uint64_t* stripeletSize);
  // The same from the cache alone, never blocking: false when the volume is not cached.
  bool LookupVolumeECProps(uint64_t volId, bool* isECTier, uint64_t* stripeletSize);

  [[nodiscard]] int GetTierDirectReadEligibility(uint64_t volId, bool* eligible);
  bool LookupTierDirectReadEligibility(uint64_t volId, bool* eligible);

  // A share of the volume's EC client and VCD-map table, which stays valid while it is held.
  // ENOENT for a volume that is not read directly.
  [[nodiscard]] int GetECClientAndVcdMapInode(uint64_t volId, DirectReadHandle* pair);
  // The same from the cache alone: null when the volume is not cached or has no pair.
  DirectReadHandle LookupECClientAndVcdMapInode(uint64_t volId);

  // The ZIVU requests behind the entries, each made once per creation.

  [[nodiscard]] int GetVolTierProp(uint64_t volId, zivu::VolumeTierGatewayResponse* reply);
  [[nodiscard]] int GetVolTieringInfo(uint64_t volId, VolumeTieringInfo* info);
  // TierLookup; the caller reads the tier's properties from `reply`.
  [[nodiscard]] int GetECVolTierProps(uint64_t tierId, zivu::TierLookupResponse* reply);

  // Whether the volume may be read directly; `*err` gets the volume-properties lookup's error when
  // one was made.
  bool IsEligibleForTierDirectRead(uint64_t volId, bool isECTier, int* err);

  // The VCD-map table's path of a volume on a tier whose meta volume is `metaVolumePath`.
  static std::string VcdMapPath(const std::string& metaVolumePath, uint64_t volId);
  static constexpr size_t kMaxTablePath = 4095;
  // The same from the meta volume's path as ZIVU sent it: ENAMETOOLONG above kMaxTablePath bytes.
  [[nodiscard]] static int CheckedVcdMapPath(std::string_view metaVolumePath, uint64_t volId,
                                             std::string* path);
  // What the volume's properties say of its tier, with the defaults for what they leave out.
  static VolumeTieringInfo TieringInfoOf(const zivu::VolumeProperties& props);

  size_t size() const { return table_.size(); }

 private:
  // Creation of an entry: ZIVU's answer, then the direct-read set-up.
  int CreateEntry(uint64_t volId, VolumeFacts* facts);
  int MakeDirectReadPair(uint64_t volId, std::shared_ptr<DirectReadPair>* pair);
  int GetECClient(uint64_t volId, void** ecClient, uint64_t* tierId);
  int GetVcdMapInode(uint64_t volId, uint64_t tierId, InodeRef* table);
  // The gateway binding that a reply names.
  RpcBinding* GatewayOf(const zivu::VolumeTierGatewayResponse& reply);

  ClientCore& core_;
  CidCache& cids_;
  TableOpener& opener_;
  void* sdkClient_ = nullptr;
  VolumeTable table_;
};

}  // namespace vekt::fs

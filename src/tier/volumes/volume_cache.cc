/*
 * Answers per-volume tiering questions from table_ and fills its entries. A miss in a Get call
 * leads to CreateEntry, which asks ZIVU for the gateway and tier and, for an eligible volume,
 * builds the EC client and opens the VCD-map table as one shared pair. The Lookup calls use only
 * what is cached. RefreshVolumeCacheEntry swaps a failed gateway in place and leaves eligibility
 * and pair as creation set them. Eligibility is settled at creation, so the SDK must be loaded
 * before a volume's entry is made if that volume is to be read directly.
 */
#include "tier/volumes/volume_cache.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "dispatch/work_area/corra_timer.h"
#include "proto/zivu.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_open.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Shifting megabytes left by 20 gives bytes: 4 becomes 4194304.
constexpr int kMegabyteShift = 20;
// What the SDK's EC client takes after the stripe depth; their meaning is the SDK's.
constexpr uint32_t kSdkArgument = 127;

// The status as the ZIVU sender reads it. EAGAIN goes on to the sender, which waits it out by the
// mount's rules, so that a ZIVU failing over holds a hard mount's reads back but does not fail
// them. ENOENT is an answer: a volume or tier that ZIVU does not know would be asked for ever.
template <typename Reply>
int GiveStatus(const Reply* reply) {
  const int status = reply->status();
  // ENOENT becomes 0 for the sender only. It stays in the reply, so callers test reply.status()
  // again after a send that returned 0.
  return status == ENOENT ? 0 : status;
}

}  // namespace

// The table gets three hooks: how to fill an entry, how to pause between attempts (false ends the
// retries) and whether the mount is hard, asked afresh each time because that can change. The
// hooks use the other members, which are declared before table_ and so are set up first.
VolCache::VolCache(ClientCore& core, TableOpener& opener)
    : core_(core),
      cids_(core.GetCidCache()),
      opener_(opener),
      table_(
          [this](uint64_t volId, VolumeFacts* facts) { return CreateEntry(volId, facts); },
          [&core](std::chrono::seconds pause) { return core.threads().SleepUnlessClosing(pause); },
          [this] { return cids_.isHardMount(); }) {}

int VolCache::GetVolTierProp(uint64_t volId, zivu::VolumeTierGatewayResponse* reply) {
  zivu::VolumeTierGatewayRequest request;
  request.set_volumeid(static_cast<int32_t>(volId));
  request.set_needectierprops(true);
  request.set_iptype(core_.getIPType());
  return cids_.SendReqToZIVUWithErrorHandling(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc,
                                              request, reply, false,
                                              [reply] { return GiveStatus(reply); });
}

RpcBinding* VolCache::GatewayOf(const zivu::VolumeTierGatewayResponse& reply) {
  return cids_.GetNewFerryGatewayBindingLocked(reply.gatewayinfo());
}

// The table's fill hook, run without the table's lock, so a slow ZIVU or table open does not hold
// up other volumes. A nonzero return means that nothing is cached and the next request starts
// over.
int VolCache::CreateEntry(uint64_t volId, VolumeFacts* facts) {
  zivu::VolumeTierGatewayResponse reply;
  if (const int err = GetVolTierProp(volId, &reply)) return err;
  if (reply.status() != 0) return reply.status();
  facts->ferryGateway = GatewayOf(reply);
  facts->isECTier = reply.isectier();
  // For a tier that is not erasure-coded, the gateway is all that is needed, and the stripelet
  // size stays unset.
  if (!facts->isECTier) return 0;
  facts->ecStripeletSize = reply.ecstripedepthmb() << kMegabyteShift;
  int err = 0;
  // False has two meanings, told apart by err. With 0 the volume is simply not read directly and
  // its entry is cached with the gateway alone; with an error the lookup failed and the creation
  // fails with it.
  if (!IsEligibleForTierDirectRead(volId, true, &err)) return err;
  facts->isTierDirectReadEligible = true;
  // A failure here fails the whole entry, so no entry is cached as eligible without its pair.
  return MakeDirectReadPair(volId, &facts->pair);
}

bool VolCache::IsEligibleForTierDirectRead(uint64_t volId, bool isECTier, int* err) {
  const bool corra = g_isCorra.load();
  const bool configured = g_settings.corraConfTierDirectRead.get();
  // Loaded, not merely not failed: a volume found eligible before the SDK's entry points are in
  // place could not be filled, and then not be read through its gateway either.
  const bool sdk = CloudSdk::Get().loaded();
  // These four local conditions come before the volume-properties request, so a volume that fails
  // one of them costs no further round trip. *err is left as the caller set it.
  if (!corra || !configured || !isECTier || !sdk) {
    VEKT_TRACE(Cidcache, Debug,
               "Direct tiered read not possible for volId %lu, g_isCorra: %d, "
               "g_corraConfTierDirectRead: %d, g_isCloudSdkLoaded: %d, isECtier: %d",
               volId, corra, configured, sdk, isECTier);
    return false;
  }
  zivu::VolumePropertiesLookupResponse reply;
  *err = cids_.GetVolumeProperties(static_cast<uint32_t>(volId), &reply);
  if (*err != 0) {
    VEKT_TRACE(Cidcache, Err, "Failed to get volume properties for volId: %lu, err: %d", volId,
               *err);
    return false;
  }
  // A mirror is a plain "no", not an error: *err is 0 at this point, so CreateEntry still caches
  // the volume for reads through its gateway.
  if (reply.volproperties().ismirrorvol()) {
    VEKT_TRACE(Cidcache, Debug, "Volume with id %lu is a mirror, direct tiered read not possible",
               volId);
    return false;
  }
  return true;
}

int VolCache::GetVolTieringInfo(uint64_t volId, VolumeTieringInfo* info) {
  zivu::VolumePropertiesLookupRequest request;
  request.set_volumeid(static_cast<int32_t>(volId));
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  zivu::VolumePropertiesLookupResponse reply;
  if (const int err =
          cids_.FERRYGwSendReqToZIVU(zivu::VolumePropertiesLookupProc, request, &reply, true)) {
    return err;
  }
  // A send that succeeded can still carry a refusal in the reply. *info is written only after both
  // checks, so on failure the caller's defaults survive.
  if (reply.status() != 0) return reply.status();
  const VolumeTieringInfo got = TieringInfoOf(reply.volproperties());
  VEKT_TRACE(Cidcache, Debug,
             "Got tierId %lu, numDataColumns %u, numParityColumns %u, numLocalParityColumns %u, "
             "wiresecurity %d, ecStripeDepth %u for volId %lu ",
             got.tierId, got.numDataColumns, got.numParityColumns, got.numLocalParityColumns,
             got.wireSecurity, got.ecStripeDepth, volId);
  *info = got;
  return 0;
}

int VolCache::GetECVolTierProps(uint64_t tierId, zivu::TierLookupResponse* reply) {
  zivu::TierLookupRequest request;
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  request.set_tierid(static_cast<int32_t>(tierId));
  return cids_.SendReqToZIVUWithErrorHandling(ProgramId::ZIVUServer, zivu::TierLookupProc, request,
                                              reply, false, [reply] { return GiveStatus(reply); });
}

// On success the caller owns *ecClient and must have it deleted through the SDK. The create
// function is called without a null check here; MakeDirectReadPair makes that check first.
int VolCache::GetECClient(uint64_t volId, void** ecClient, uint64_t* tierId) {
  VolumeTieringInfo info;
  if (const int err = GetVolTieringInfo(volId, &info)) {
    VEKT_TRACE(Cidcache, Err, "Error in getting ECClient for volId %lu err (%d)", volId, err);
    return err;
  }
  *tierId = info.tierId;
  *ecClient = CloudSdk::Get().createECClient()(
      volId, info.wireSecurity, static_cast<uint8_t>(info.numDataColumns),
      static_cast<uint8_t>(info.numParityColumns), static_cast<uint8_t>(info.numLocalParityColumns),
      info.ecStripeDepth, kSdkArgument, kSdkArgument, sdkClient_);
  if (*ecClient == nullptr) {
    VEKT_TRACE(Cidcache, Err, "createECClient failed for volume %lu", volId);
    return EIO;
  }
  return 0;
}

// Only fields present in the message replace the defaults. If just the data columns are sent, as
// 8, the result is 8 data, 2 parity and 0 local parity columns, a depth of 4194304 bytes and wire
// security on.
VolumeTieringInfo VolCache::TieringInfoOf(const zivu::VolumeProperties& props) {
  VolumeTieringInfo got;
  got.tierId = props.tierprops().tierid();
  if (props.has_numecdatacolumns()) got.numDataColumns = props.numecdatacolumns();
  if (props.has_numecparitycolumns()) got.numParityColumns = props.numecparitycolumns();
  if (props.has_numeclocalparitycolumns()) {
    got.numLocalParityColumns = props.numeclocalparitycolumns();
  }
  if (props.has_wiresecurityenabled()) got.wireSecurity = props.wiresecurityenabled();
  // As the SDK takes it: 32 bits of bytes, unchecked.
  if (props.has_ecstripedepthmb()) {
    got.ecStripeDepth = static_cast<uint32_t>(props.ecstripedepthmb()) << kMegabyteShift;
  }
  return got;
}

// For "/meta" and volume 42 this gives "/meta/42/vmap.db".
std::string VolCache::VcdMapPath(const std::string& metaVolumePath, uint64_t volId) {
  return metaVolumePath + "/" + std::to_string(volId) + "/vmap.db";
}

int VolCache::CheckedVcdMapPath(std::string_view metaVolumePath, uint64_t volId,
                                std::string* path) {
  // A path cut short could name another table.
  std::string whole = VcdMapPath(std::string(metaVolumePath), volId);
  // The limit applies to the whole path. Volume 42 adds the 11 bytes of "/42/vmap.db", so a meta
  // volume path of 4084 bytes just fits and one of 4085 is refused, with *path untouched.
  if (whole.size() > kMaxTablePath) return ENAMETOOLONG;
  *path = std::move(whole);
  return 0;
}

// Takes two steps: the tier lookup gives the meta volume's path, and the table is opened at the
// path built from it. The status check in between matters because an unknown tier comes back as a
// successful send with ENOENT in the reply.
int VolCache::GetVcdMapInode(uint64_t volId, uint64_t tierId, InodeRef* table) {
  zivu::TierLookupResponse reply;
  if (const int err = GetECVolTierProps(tierId, &reply)) return err;
  if (reply.status() != 0) return reply.status();
  std::string path;
  if (const int err = CheckedVcdMapPath(reply.tierproperties().metavolumepath(), volId, &path)) {
    VEKT_TRACE(Cidcache, Err, "GetVcdMapInode: no table path for volId %lu under ZIVU's, err %d",
               volId, err);
    return err;
  }
  VEKT_TRACE(Cidcache, Debug, "GetVcdMapInode: tablePath %s", path);
  int err = 0;
  *table = opener_.OpenTable(path, nullptr, &err);
  return err;
}

int VolCache::MakeDirectReadPair(uint64_t volId, std::shared_ptr<DirectReadPair>* pair) {
  const CloudSdk& sdk = CloudSdk::Get();
  // Both functions are required before a client is made, since a client without a delete function
  // could not be released.
  if (sdk.createECClient() == nullptr || sdk.deleteECClient() == nullptr) {
    VEKT_TRACE(Cidcache, Err, "EC client functions not initialized");
    return EINVAL;
  }
  void* ecClient = nullptr;
  uint64_t tierId = 0;
  if (const int err = GetECClient(volId, &ecClient, &tierId)) {
    VEKT_TRACE(Cidcache, Err, "Error in getting ECClient for volId %lu err (%d)", volId, err);
    return err;
  }
  // From here the EC client is the pair's, which deletes it if the table does not open.
  auto made = std::make_shared<DirectReadPair>(ecClient, sdk.deleteECClient());
  InodeRef table;
  if (const int err = GetVcdMapInode(volId, tierId, &table)) {
    VEKT_TRACE(Cidcache, Err, "Error in getting VcdMapInode for volId %lu err (%d)", volId, err);
    return err;
  }
  // The table goes in before the pair is handed out, because readers get it as const and rely on
  // it not changing.
  made->SetVcdMap(std::move(table));
  *pair = std::move(made);
  return 0;
}

int VolCache::GetVolumeGatewayBinding(uint64_t volId, RpcBinding** binding) {
  *binding = nullptr;
  return table_.WithEntry(volId, "ferrygateway",
                          [binding](const VolumeFacts& facts) { *binding = facts.ferryGateway; });
}

int VolCache::RefreshVolumeCacheEntry(uint64_t volId, RpcBinding** binding) {
  // Kept aside because the callbacks below overwrite *binding. It is what tells whether the cached
  // gateway is still the one that failed.
  RpcBinding* const failed = *binding;
  const auto attempt = [&]() -> int {
    bool current = false;
    // Three outcomes follow: no entry, so a new one is made; an entry with another gateway, which
    // is taken as it is; or an entry with the failed gateway, for which ZIVU is asked.
    const bool cached = table_.UseCached(volId, [&](const VolumeFacts& facts) {
      current = facts.ferryGateway == failed;
      *binding = facts.ferryGateway;
    });
    if (!cached) {
      // Evicted since the caller got its binding: a new entry has ZIVU's answer of now.
      return table_.Once(volId, [&](const VolumeFacts& facts) { *binding = facts.ferryGateway; });
    }
    // Another thread has refreshed it already.
    if (!current) return 0;
    // Asked without the table's lock, so that other volumes answer meanwhile.
    zivu::VolumeTierGatewayResponse reply;
    if (const int err = GetVolTierProp(volId, &reply)) return err;
    if (reply.status() != 0) {
      VEKT_TRACE(Cidcache, Err, "Error in getting volume tier info for volid %ld  err (%d)", volId,
                 reply.status());
      // The sign keeps the two kinds of error apart. Retrying repeats only on a positive EAGAIN,
      // so a negated status ends the loop at once, and the last line of the method makes it
      // positive again: 5 leaves here as -5 and reaches the caller as 5.
      return -reply.status();  // Not EAGAIN to the retry: the status ends the refresh.
    }
    RpcBinding* const fresh = GatewayOf(reply);
    // The comparison is repeated under the table's exclusive lock because the entry may have
    // changed during the request. If two threads both saw gateway A fail and the first installed
    // B, the second finds B instead of A, leaves the entry alone and returns B.
    table_.Update(volId, [&](VolumeFacts& facts) {
      // A refresh by another thread that ended first wins.
      if (facts.ferryGateway == failed) {
        facts.ferryGateway = fresh;
        facts.isECTier = reply.isectier();
        if (facts.isECTier) facts.ecStripeletSize = reply.ecstripedepthmb() << kMegabyteShift;
      }
      *binding = facts.ferryGateway;
    });
    return 0;
  };
  // The null name selects the log line that Retrying keeps for refreshes.
  const int err = table_.Retrying(volId, nullptr, attempt);
  return err < 0 ? -err : err;
}

int VolCache::GetVolumeECProps(uint64_t volId, bool* isECTier, uint64_t* stripeletSize) {
  *isECTier = false;
  return table_.WithEntry(volId, "ferrygateway", [&](const VolumeFacts& facts) {
    *isECTier = facts.isECTier;
    if (facts.isECTier) *stripeletSize = facts.ecStripeletSize;
  });
}

// *isECTier is false both for an uncached volume and for a tier without erasure coding; only the
// return value tells them apart.
bool VolCache::LookupVolumeECProps(uint64_t volId, bool* isECTier, uint64_t* stripeletSize) {
  *isECTier = false;
  return table_.UseCached(volId, [&](const VolumeFacts& facts) {
    *isECTier = facts.isECTier;
    if (facts.isECTier) *stripeletSize = facts.ecStripeletSize;
  });
}

int VolCache::GetTierDirectReadEligibility(uint64_t volId, bool* eligible) {
  *eligible = false;
  return table_.WithEntry(volId, "isTierDirectReadEligible", [eligible](const VolumeFacts& facts) {
    *eligible = facts.isTierDirectReadEligible;
  });
}

// As above, a false *eligible is an answer only when the call returns true.
bool VolCache::LookupTierDirectReadEligibility(uint64_t volId, bool* eligible) {
  *eligible = false;
  return table_.UseCached(
      volId, [eligible](const VolumeFacts& facts) { *eligible = facts.isTierDirectReadEligible; });
}

int VolCache::GetECClientAndVcdMapInode(uint64_t volId, DirectReadHandle* pair) {
  // Dropping the caller's earlier handle may release the last hold on another pair, which can
  // block, so this call does not belong on a dispatch or RPC thread.
  pair->reset();
  // Copying the handle makes the caller a co-owner, so a later eviction of the entry leaves the EC
  // client and the table alive.
  const int err = table_.WithEntry(volId, "EC Client and vcdMapInode Object",
                                   [pair](const VolumeFacts& facts) { *pair = facts.pair; });
  if (err != 0) return err;
  // Here the entry exists but has no pair, so the volume has to be read through its gateway.
  return *pair != nullptr ? 0 : ENOENT;
}

// Null does not say why: a caller that must know whether the volume is uncached or not read
// directly needs the blocking call.
DirectReadHandle VolCache::LookupECClientAndVcdMapInode(uint64_t volId) {
  DirectReadHandle pair;
  (void)table_.UseCached(volId, [&pair](const VolumeFacts& facts) { pair = facts.pair; });
  return pair;
}

}  // namespace vekt::fs

// Offloaded data: the file server's descriptors of a file's clusters, its check of the tokens that
// open the tier's stripelets, and the tiering gateway's locations and reads of offloaded clusters.
#include "minicluster/model/tier_data.h"

#include <map>

#include "minicluster/model/catalog.h"
#include "minicluster/model/file_data.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

using namespace ferrygateway;  // NOLINT: the gateway's half is all about its messages.

constexpr uint64_t kTokenLifeMillis = 3'600'000;
constexpr uint64_t kBlocksPerCluster = kTierClusterSize / kBlockSize;

// Each offloaded cluster is a VCD of its own: its stored blocks, back to back.
LocalVcdidMsg VcdOf(const FidMsg& holder, uint64_t idx) {
  LocalVcdidMsg vcd;
  vcd.set_cycleid(uint64_t{holder.cid()} << 32 | holder.cinum());
  vcd.set_seqnum(idx);
  vcd.set_localext(holder.uniq());
  return vcd;
}

// The blocks that the object still holds from the file offset `offset` on, a range each; at most
// kOwnedPerReply, then `hasmore`.
void OwnedRanges(const Call& call, const Inode& file, const Extent& extent, uint64_t offset,
                 ScanFileClustersResponse& reply) {
  constexpr int kOwnedPerReply = 1024;
  const uint64_t end = std::min(extent.end, file.attr().size());
  for (uint64_t at = std::max(offset, extent.begin) / kBlockSize * kBlockSize; at < end;
       at += kBlockSize) {
    if (BlockName(call.txn, extent, at).empty()) continue;
    if (reply.ownedblocks_size() == kOwnedPerReply) {
      reply.set_hasmore(true);
      return;
    }
    OwnedBlocks& range = *reply.add_ownedblocks();
    range.set_offset(at);
    range.set_len(static_cast<uint32_t>(std::min(kBlockSize, end - at)));
  }
}

void ScanClusters(Call& call, const ScanFileClustersRequest& request,
                  ScanFileClustersResponse& reply) {
  const Inode holder = call.Target(request.fid());
  const Inode file = FileOf(call.txn, holder);
  RequirePermission(call.caller, file, kMayRead);
  const Extent extent = ExtentOf(file, holder);
  const std::shared_ptr<const TierDataRecord> record = LoadTierData(call.txn, holder.fid());
  reply.set_hasvcds(record != nullptr);
  *reply.mutable_primaryfid() = file.fid();
  if (request.has_foroffload()) return OwnedRanges(call, file, extent, request.offset(), reply);
  const uint64_t count = std::min<uint64_t>(request.count(), 1024);
  for (uint64_t idx = request.idx(); idx < request.idx() + count; ++idx) {
    const uint64_t begin = extent.base + idx * kTierClusterSize;
    if (begin >= std::min(extent.end, file.attr().size())) break;
    const TierClusterRecord* offloaded = record ? FindTierCluster(*record, idx) : nullptr;
    ScanFileClustersResponse::Cluster cluster;
    cluster.set_idx(idx);
    if (offloaded != nullptr) {
      cluster.set_ctype(offloaded->ctype());
      cluster.set_purged(true);
      *cluster.mutable_lvcdid() = VcdOf(holder.fid(), idx);
      for (const TierClusterRecord::Block& block : offloaded->blocks()) {
        auto& rep = *cluster.add_brep();
        rep.set_crc(block.crc());
        rep.set_compressed(block.compressed());
        rep.set_clen(block.clen());
      }
    } else {
      bool stored = false;
      for (uint64_t b = 0; b < kBlocksPerCluster && !stored; ++b) {
        stored = !BlockName(call.txn, extent, begin + b * kBlockSize).empty();
      }
      if (!stored) continue;  // A hole.
      for (uint64_t b = 0; b < kBlocksPerCluster; ++b) cluster.add_brep()->set_clen(kBlockSize);
    }
    *reply.add_clusters() = std::move(cluster);
  }
  reply.set_filesize(file.attr().size());
  *reply.mutable_fileletfid() = holder.fid();
  if (request.needvcdlocationtoken() && record) {
    const uint64_t expiry = NowMillis(call.txn) + kTokenLifeMillis;
    reply.set_vcdlocationtoken(Encode(VcdToken{.holder = holder.fid(),
                                               .idx = request.idx(),
                                               .count = count,
                                               .uid = call.caller.uid(),
                                               .expiry = expiry}));
    reply.set_vcdtokenexpirytime(expiry);
  }
}

// Whether the tier of the object's volume has its gateway seal the data that it sends.
bool WireSecure(const Txn& txn, const FidMsg& holder) {
  return VolumeOf(txn, holder.cid()).tier().wiresecurity();
}

// Data sent sealed goes under a key of its own, which the reply carries.
void SendData(Call& call, VcdDataReadResponse& reply, std::string bytes, bool seal) {
  if (seal && !bytes.empty()) {
    const Key key = RandomKey();
    bytes = Seal(key, bytes);
    reply.set_isdataencrypted(true);
    *reply.mutable_encryptionkey() = key;
    reply.set_totalencryptedlen(static_cast<uint32_t>(bytes.size()));
  }
  reply.set_totaldatalen(static_cast<uint32_t>(bytes.size()));
  call.replyData = std::move(bytes);
}

// A token opens only what it was issued for, to whom, and while it lasts.
VcdToken CheckedVcdToken(const Call& call, std::string_view text) {
  const std::optional<VcdToken> token = ParseVcdToken(text);
  Require(token && token->uid == call.caller.uid() && token->expiry >= NowMillis(call.txn), EACCES);
  return *token;
}

void GetVcdLocations(Call& call, const GetVcdLocationsRequest& request,
                     GetVcdLocationsResponse& reply) {
  const VcdToken token = CheckedVcdToken(call, request.vcdlocationtoken());
  const std::shared_ptr<const TierDataRecord> record = LoadTierData(call.txn, token.holder);
  Require(record != nullptr, ENOENT);
  const uint64_t size = record->stripeletsize();
  const uint64_t expiry = NowMillis(call.txn) + kTokenLifeMillis;
  const std::string grant = std::to_string(1000 + expiry % 9000);
  const bool wireSecure = WireSecure(call.txn, token.holder);
  std::map<int, uint32_t> tokenOf;  // Stripelet to token index.
  const auto fragment = [&](uint64_t vcdOffset, uint64_t length, VcdLocationFragment& frag) {
    const int k = static_cast<int>(vcdOffset / size);
    Require(k < record->stripelets_size(), EIO);
    *frag.mutable_fid() = record->stripelets(k);
    frag.set_offset(vcdOffset % size);
    frag.set_length(static_cast<uint32_t>(length));
    auto [at, fresh] = tokenOf.emplace(k, static_cast<uint32_t>(tokenOf.size()));
    if (fresh) {
      reply.add_stripeletaccesstokens(Encode(AccessToken{.object = record->stripelets(k),
                                                         .holder = token.holder,
                                                         .uid = call.caller.uid(),
                                                         .expiry = expiry,
                                                         .wireSecure = wireSecure,
                                                         .grant = grant}));
    }
    frag.set_tokenidx(at->second);
  };
  for (uint64_t idx = token.idx; idx < token.idx + token.count; ++idx) {
    const TierClusterRecord* cluster = FindTierCluster(*record, idx);
    if (cluster == nullptr) continue;
    VcdLocationInfo& location = *reply.add_vcdlocationinfo();
    const uint64_t begin = cluster->vcdoffset();
    const uint64_t end = begin + cluster->storedlength();
    const uint64_t split = std::min(end, (begin / size + 1) * size);
    fragment(begin, split - begin, *location.mutable_firstfrag());
    if (split < end) fragment(split, end - split, *location.mutable_lastfrag());
  }
  reply.set_accesstokenexpirytime(expiry);
  reply.set_wiresecurityenabled(wireSecure);
}

// A cluster of a location token's range that is no longer on the tier was recalled after the scan
// that issued the token: the refusal makes the client scan again and read it where it is now.
const TierClusterRecord& ClusterOnTier(const TierDataRecord& record, uint64_t idx) {
  const TierClusterRecord* cluster = FindTierCluster(record, idx);
  Require(cluster != nullptr, EACCES);
  return *cluster;
}

// The VCD-range form, of clients that located the VCDs themselves: ranges named by their VCD ids
// alone, each within a cluster that the location token covers, read back to back. A read-ahead
// is checked as a read would be and sends nothing.
std::string VcdRangeBytes(Call& call, const VcdDataReadRequest& request) {
  const VcdToken token = CheckedVcdToken(call, request.vcdlocationtoken());
  const int n = request.lvcdids_size();
  Require(n > 0 && request.vcdoffset_size() == n && request.vcdlen_size() == n, EINVAL);
  const std::shared_ptr<const TierDataRecord> record = LoadTierData(call.txn, token.holder);
  Require(record != nullptr, ENOENT);
  const LocalVcdidMsg own = VcdOf(token.holder, 0);
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    const LocalVcdidMsg& vcd = request.lvcdids(i);
    Require(vcd.cycleid() == own.cycleid() && vcd.localext() == own.localext(), EACCES);
    Require(vcd.seqnum() >= token.idx && vcd.seqnum() < token.idx + token.count, EACCES);
    const TierClusterRecord& cluster = ClusterOnTier(*record, vcd.seqnum());
    const uint64_t length = request.vcdlen(i);
    Require(request.vcdoffset(i) + length <= cluster.storedlength(), EINVAL);
    const uint64_t offset = cluster.vcdoffset() + request.vcdoffset(i);
    const std::string part = TierVcdBytes(call.txn, *record, offset, length);
    Require(part.size() == length, EINVAL);
    bytes += part;
  }
  return bytes;
}

// The VCD form reads a token's stored bytes; with `requirecrccheck` they are checked first, and
// served from the gateway's second copy where the tier's fail. The object form reads a stripelet
// by its access token. Either is sealed where the object's tier asks for wire security.
void VcdDataRead(Call& call, const VcdDataReadRequest& request, VcdDataReadResponse& reply) {
  std::string bytes;
  bool seal = false;
  if (request.has_objtoken() || !request.has_vcdlocationtoken()) {
    const std::optional<AccessToken> token = ParseAccessToken(request.objtoken());
    Require(token && token->uid == call.caller.uid() && token->expiry >= NowMillis(call.txn),
            EACCES);
    if (request.isreadahead()) return;
    const Inode stripelet = LoadInode(call.txn, token->object);
    Require(uint64_t{request.objoffset()} + request.objlen() <= stripelet.attr().size(), EINVAL);
    Require(StillOnTier(call.txn, *token, request.objoffset(), request.objlen()), EACCES);
    bytes = ReadFileRange(call.txn, stripelet, request.objoffset(), request.objlen());
    seal = token->wireSecure;
  } else if (request.fid_size() == 0) {
    bytes = VcdRangeBytes(call, request);
    if (request.isreadahead()) return;
    seal = WireSecure(call.txn, CheckedVcdToken(call, request.vcdlocationtoken()).holder);
  } else {
    const VcdToken token = CheckedVcdToken(call, request.vcdlocationtoken());
    Require(request.fid_size() == 1 && request.offset_size() == 1 &&
                request.vcdoffset_size() == 1 && request.vcdlen_size() == 1,
            EINVAL);
    Require(SameObject(request.fid(0), token.holder), EACCES);
    const std::shared_ptr<const TierDataRecord> record = LoadTierData(call.txn, token.holder);
    Require(record != nullptr, ENOENT);
    const uint64_t idx = request.offset(0) / kTierClusterSize;
    Require(idx >= token.idx && idx < token.idx + token.count, EACCES);
    const TierClusterRecord& cluster = ClusterOnTier(*record, idx);
    const uint64_t length = request.vcdlen(0);
    Require(request.vcdoffset(0) + length <= cluster.storedlength(), EINVAL);
    const uint64_t offset = cluster.vcdoffset() + request.vcdoffset(0);
    bytes = TierVcdBytes(call.txn, *record, offset, length);
    Require(bytes.size() == length, EINVAL);
    if (request.requirecrccheck() && !VcdBytesCheck(*record, offset, bytes)) {
      bytes = CopyVcdBytes(call.txn, token.holder, offset, length);
      Require(VcdBytesCheck(*record, offset, bytes), EIO);
    }
    seal = WireSecure(call.txn, token.holder);
  }
  SendData(call, reply, std::move(bytes), seal);
}

}  // namespace

void RequireTieredAccess(const Call& call, const FidMsg& object, const std::string& text,
                         uint64_t offset, uint64_t length) {
  const std::optional<AccessToken> token = ParseAccessToken(text);
  Require(token && SameObject(token->object, object) && token->uid == call.caller.uid() &&
              token->expiry >= NowMillis(call.txn),
          EACCES);
  // What a token opened for a cluster that has since been recalled is no longer the file's: the
  // refusal makes the client drop the token and ask where the cluster is now.
  Require(StillOnTier(call.txn, *token, offset, length), EACCES);
}

void AddTierDataProcedures(Program& program) {
  program.Add(FileClusterScanProc, Access::kRead, ScanClusters);
}

void AddGatewayReadProcedures(Program& program) {
  program.Add(GetVcdLocationsProc, Access::kRead, GetVcdLocations);
  program.Add(VcdDataReadProc, Access::kRead, VcdDataRead);
}

}  // namespace vekt::fs::minicluster

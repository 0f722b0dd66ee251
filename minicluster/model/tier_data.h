// Clusters of files offloaded to a tier: their stored forms in the object's VCD, cut into stripelet
// files, with the gateway's second copy, and the tokens that open them.
//
// The stored forms are made here with the compression libraries and checksummed with
// block_codec, never with the client's helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "minicluster/control/control.pb.h"
#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

inline constexpr uint64_t kTierClusterSize = 65536;
// What a file server answers for data that has left it for the tier.
inline constexpr int kMovedToTier = 20023;

// Null when none of the object is offloaded. Kept decoded by the store: a file's every chunk read
// asks whether the range touches the tier.
std::shared_ptr<const TierDataRecord> LoadTierData(const Txn& txn, const FidMsg& holder);
void Save(Txn& txn, const FidMsg& holder, const TierDataRecord& record);
const TierClusterRecord* FindTierCluster(const TierDataRecord& record, uint64_t idx);

// Makes a stripelet file of the tier; `k` counts them per object.
using NewStripelet = std::function<Inode(Txn& txn, const FidMsg& holder, size_t k)>;

// Offloads the clusters that `command.purge()` touches and that hold data, then damages those that
// `command.corrupt()` touches. Saves the file.
void Offload(Txn& txn, Inode& file, const OffloadCommand& command,
             const NewStripelet& newStripelet);

// Takes the offloaded clusters that [begin, end) of the file touches off the tier, as a file server
// does before it changes them: the bytes of each that lie outside [begin, end), up to the file's
// end, are recalled into the file's own blocks first, so that they stay the file's, and the cluster
// is then the file server's again, for a later offload to move anew. A cluster's stored bytes are
// taken from the stripelets, or from the gateway's copy where those fail their checksums; EIO
// where neither holds them whole. A cluster that [begin, end) covers up to the file's end is not
// read.
void RecallForChange(Txn& txn, Inode& file, uint64_t begin, uint64_t end);

// Whether any of the file's bytes in [begin, end) has been offloaded.
bool TouchesPurged(const Txn& txn, const Inode& file, uint64_t begin, uint64_t end);

// Bytes of an object's VCD as the stripelets hold them, or the gateway's second copy. Empty when
// the range lies outside.
std::string TierVcdBytes(const Txn& txn, const TierDataRecord& record, uint64_t offset,
                         uint64_t length);
std::string CopyVcdBytes(const Txn& txn, const FidMsg& holder, uint64_t offset, uint64_t length);
// Whether the stored blocks that lie whole in [offset, offset + bytes.size()) of the VCD match
// their checksums.
bool VcdBytesCheck(const TierDataRecord& record, uint64_t offset, std::string_view bytes);

// Milliseconds since the epoch on the nodes' clock.
uint64_t NowMillis(const Txn& txn);

// The token that a cluster scan hands out for `count` clusters of `holder` from `idx` on, and the
// access token of one stripelet. Both name the user they were issued to.
struct VcdToken {
  FidMsg holder;
  uint64_t idx = 0;
  uint64_t count = 0;
  uint32_t uid = 0;
  uint64_t expiry = 0;
};
struct AccessToken {
  FidMsg object;
  FidMsg holder;  // Whose VCD the stripelet holds.
  uint32_t uid = 0;
  uint64_t expiry = 0;
  bool wireSecure = false;  // The gateway seals what it reads by this token.
  std::string grant;        // Four characters shared by the tokens of one grant; last in the text.
};
std::string Encode(const VcdToken& token);
std::string Encode(const AccessToken& token);
std::optional<VcdToken> ParseVcdToken(std::string_view text);
std::optional<AccessToken> ParseAccessToken(std::string_view text);

// Whether the bytes [offset, offset + length) of the token's stripelet all belong to clusters that
// are still on the tier. A recall leaves a cluster's stored bytes in the stripelets, and the
// tokens issued for them in the clients' hands: those bytes are no longer the file's.
bool StillOnTier(const Txn& txn, const AccessToken& token, uint64_t offset, uint64_t length);

}  // namespace vekt::fs::minicluster

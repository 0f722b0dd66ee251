// A tiered read's outside bytes: the file server's cluster scan, the gateway's locations and the
// tokens in them, assembled into access information and cut into the tokens of a read range; the
// fragments' bytes as they arrive, checked and expanded; the gateway's data replies, sealed or
// not; and what ZIVU says of a volume's tier. The scan and the locations come as messages of any
// bytes, or built with counts, indices, lengths and offsets of any value.
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"
#include "tier/read/tiered_data.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/stripelet_token.h"
#include "tier/tokens/token_layout.h"
#include "tier/volumes/volume_cache.h"

namespace {

using namespace vekt::fs;  // NOLINT: the target is all about the tier's readers.

// Up to 70 clusters, more than the 64 that a request covers at most, each with either its proper
// index or any other, so that surplus, repeated and missing clusters can all occur.
void BuildScan(FuzzedDataProvider& in, uint32_t first, ScanFileClustersResponse* scan) {
  const int clusters = in.ConsumeIntegralInRange(0, 70);
  for (int c = 0; c < clusters; ++c) {
    auto& cluster = *scan->add_clusters();
    cluster.set_idx(in.ConsumeBool() ? first + static_cast<uint32_t>(c)
                                     : in.ConsumeIntegral<uint32_t>());
    cluster.set_purged(in.ConsumeBool());
    constexpr FileCompressionType kTypes[] = {FCT_OLDLZF, FCT_LZF, FCT_LZ4, FCT_ZLIB, FCT_OFF};
    cluster.set_ctype(kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]);
    const int blocks = in.ConsumeIntegralInRange(0, 10);
    for (int b = 0; b < blocks; ++b) {
      auto& rep = *cluster.add_brep();
      rep.set_clen(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 8200)
                                    : in.ConsumeIntegral<uint32_t>());
      rep.set_compressed(in.ConsumeBool());
      rep.set_crc(in.ConsumeIntegral<uint32_t>());
    }
  }
}

void BuildFragment(FuzzedDataProvider& in, ferrygateway::VcdLocationFragment* frag) {
  frag->mutable_fid()->set_cid(in.ConsumeIntegral<uint32_t>());
  // One draw chooses between a modest value and any value of the full width, so both ordinary and
  // absurd fragments turn up; the length below is drawn in the same way.
  frag->set_offset(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1 << 22)
                                    : in.ConsumeIntegral<uint64_t>());
  frag->set_length(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70000)
                                    : in.ConsumeIntegral<uint32_t>());
  // BuildLocations adds at most 5 tokens, so 5 and 6 point past the list, and lower values do when
  // there are fewer.
  frag->set_tokenidx(in.ConsumeIntegralInRange<uint32_t>(0, 6));
}

void BuildLocations(FuzzedDataProvider& in, ferrygateway::GetVcdLocationsResponse* locations) {
  const int count = in.ConsumeIntegralInRange(0, 70);
  for (int l = 0; l < count; ++l) {
    auto& location = *locations->add_vcdlocationinfo();
    // Each fragment is there or not by its own draw, so a location may have a last fragment
    // without a first.
    if (in.ConsumeBool()) BuildFragment(in, location.mutable_firstfrag());
    if (in.ConsumeBool()) BuildFragment(in, location.mutable_lastfrag());
    if (in.ConsumeIntegralInRange(0, 8) == 0) location.set_isvcdcorrupted(true);
  }
  const int tokens = in.ConsumeIntegralInRange(0, 5);
  for (int t = 0; t < tokens; ++t) {
    locations->add_stripeletaccesstokens(in.ConsumeRandomLengthString(12));
  }
  locations->set_accesstokenexpirytime(in.ConsumeIntegral<uint64_t>());
  locations->set_wiresecurityenabled(in.ConsumeBool());
}

// Cuts the range [offset, offset + length) of a chunk into the tokens of its clusters, as a
// fetch does, then walks `stored` through them as the fetched bytes.
void ReadRange(FuzzedDataProvider& in, const ferrygateway::ClusterAccessInfo& info,
               uint32_t groupFirst) {
  const auto startCluster = groupFirst + in.ConsumeIntegralInRange<uint32_t>(0, 63);
  // Rounds down to the start of a block. The mask needs a power of two: with blocks of 8192 bytes,
  // 10000 becomes 8192.
  const uint32_t inCluster =
      in.ConsumeIntegralInRange<uint32_t>(0, kClusterSize - 1) & ~(kBlockSize - 1);
  const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(1, 3 * kClusterSize);
  FidMsg chunk;
  chunk.set_cid(7);
  std::vector<StripeletTokenParam> tokens;
  uint32_t done = 0;
  // Only the first token may start inside its cluster. With clusters of 65536 bytes, 100000 bytes
  // from 8192 on make parts of 57344 and 42656. The greatest length from such a start touches four
  // clusters.
  for (uint32_t clusterIdx = startCluster; done < length; ++clusterIdx) {
    const uint32_t at = done == 0 ? inCluster : 0;
    const uint32_t part = std::min(length - done, kClusterSize - at);
    // The reference holds until the next emplace_back, which may move the vector's elements.
    StripeletTokenParam& token = tokens.emplace_back();
    if (BuildStripeletToken(clusterIdx, info, &token) != 0) return;
    if (FillTokenParamFragInfo(&token, chunk, clusterIdx, at, part) != 0) return;
    // Comes before the loop over `frags`, which relies on this count as its bound.
    FUZZ_CHECK(token.numFrags <= 2);
    // 64 bits wide, so that adding two large 32-bit lengths cannot wrap round and match by chance.
    uint64_t fragBytes = 0;
    for (int f = 0; f < token.numFrags; ++f) fragBytes += token.frags[f].length;
    FUZZ_CHECK(fragBytes == token.fragLength);
    if (token.isOffloaded) FUZZ_CHECK(token.numFrags > 0 || token.fragLength == 0);
    // Gets both neighbours by pointer and may change them, so it follows the checks on the new
    // token. The tokens stay in the vector, merged or not.
    if (tokens.size() > 1) TieredTokenMerge(&tokens[tokens.size() - 2], &token);
    done += part;
  }

  // The fetched bytes, back to back, in one buffer or cut anywhere.
  const bool isCompressed = in.ConsumeBool();
  // May be shorter or longer than the tokens call for.
  std::string stored = in.ConsumeRandomLengthString(3 * kClusterSize + 100);
  std::vector<iovec> src;
  // Each piece has at least one byte, so the loop ends; the last is cut to what is left.
  for (size_t at = 0; at < stored.size();) {
    const size_t piece = std::min(stored.size() - at, in.ConsumeIntegralInRange<size_t>(1, 70000));
    src.push_back({stored.data() + at, piece});
    at += piece;
  }
  const size_t pages = in.ConsumeIntegralInRange<size_t>(0, 30);
  // Filled before `dest` takes pointers into it, and not resized afterwards.
  std::vector<std::string> pageBytes(pages, std::string(kBlockSize, '\0'));
  std::vector<iovec> dest;
  for (std::string& page : pageBytes) dest.push_back({page.data(), page.size()});
  // Starts below zero so that the check below notices a return that left it unset, on an error as
  // well.
  int bytes = -1;
  // Without compression the destination is an empty span.
  const int err = TieredDataProcess(tokens, src, isCompressed ? dest : std::span<const iovec>(),
                                    isCompressed, &bytes);
  FUZZ_CHECK(err == 0 || err == kTieredBlockBad);
  FUZZ_CHECK(bytes >= 0);
}

void GatewayReply(FuzzedDataProvider& in) {
  ferrygateway::VcdDataReadResponse reply;
  if (in.ConsumeBool()) {
    // The result is ignored: after a failed parse the reply goes on with whatever fields were
    // read.
    reply.ParseFromString(in.ConsumeRandomLengthString(200));
  } else {
    reply.set_isdataencrypted(in.ConsumeBool());
    reply.set_totaldatalen(in.ConsumeIntegralInRange<uint32_t>(0, 20000));
    reply.mutable_encryptionkey()->set_key(in.ConsumeRandomLengthString(40));
  }
  const auto expected = in.ConsumeIntegralInRange<uint32_t>(0, 20000);
  // Sized without regard to `expected`, so the room may be too small for what is asked.
  std::string plain(in.ConsumeIntegralInRange<size_t>(0, 20000), '\0');
  std::string sealed = in.ConsumeRandomLengthString(20100);
  // Either exactly what the reply states or any 32-bit count.
  const uint64_t arrived = in.ConsumeBool() ? reply.totaldatalen() : in.ConsumeIntegral<uint32_t>();
  const iovec plainIov{plain.data(), plain.size()};
  const iovec sealedIov{sealed.data(), sealed.size()};
  const int result = TieredGWDataDecrypt(
      reply, {&plainIov, 1},
      in.ConsumeBool() ? std::span<const iovec>(&sealedIov, 1) : std::span<const iovec>(), expected,
      arrived);
  // A count is exactly what was asked, never one that the peer made up.
  if (result >= 0) FUZZ_CHECK(static_cast<uint32_t>(result) == expected);
}

void TierProperties(FuzzedDataProvider& in) {
  zivu::VolumePropertiesLookupResponse props;
  props.ParseFromString(in.ConsumeRandomLengthString(300));
  const VolumeTieringInfo info = VolCache::TieringInfoOf(props.volproperties());
  // Properties that name no number of data columns must yield 4.
  if (!props.volproperties().has_numecdatacolumns()) FUZZ_CHECK(info.numDataColumns == 4);
  zivu::TierLookupResponse tier;
  tier.ParseFromString(in.ConsumeRandomLengthString(5000));
  std::string path;
  const uint64_t volId = in.ConsumeIntegral<uint64_t>();
  // The one refusal allowed is a path too long. An accepted path must still begin with the volume
  // path that the reply gave.
  const int err = VolCache::CheckedVcdMapPath(tier.tierproperties().metavolumepath(), volId, &path);
  FUZZ_CHECK(err == 0 || err == ENAMETOOLONG);
  if (err == 0) {
    FUZZ_CHECK(path.size() <= VolCache::kMaxTablePath);
    FUZZ_CHECK(path.starts_with(tier.tierproperties().metavolumepath()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      // The group starts on a multiple of 64, from 0 to 256. `count` may be 0, an empty range.
      const uint32_t groupFirst = in.ConsumeIntegralInRange<uint32_t>(0, 4) * 64;
      const auto count = in.ConsumeIntegralInRange<uint32_t>(0, 64);
      ScanFileClustersResponse scan;
      ferrygateway::GetVcdLocationsResponse locations;
      if (in.ConsumeBool()) {
        scan.ParseFromString(in.ConsumeRandomLengthString(2000));
        locations.ParseFromString(in.ConsumeRandomLengthString(2000));
      } else {
        BuildScan(in, groupFirst, &scan);
        BuildLocations(in, &locations);
      }
      ferrygateway::ClusterAccessInfo info;
      // A refusal ends the input. What is accepted must also pass CheckAccessInfo before ReadRange
      // cuts tokens from it.
      if (AssembleClusterAccessInfo(scan, locations, groupFirst, count, &info) != 0) return 0;
      FUZZ_CHECK(CheckAccessInfo(info) == 0);
      // Position k describes cluster groupFirst + k, and nothing past the range.
      FUZZ_CHECK(static_cast<uint32_t>(info.clusters_size()) <= count);
      // Both lists are equally long, so one position serves for a cluster and its location.
      FUZZ_CHECK(info.clusters_size() == info.vcdlocationinfo_size());
      for (int k = 0; k < info.clusters_size(); ++k) {
        FUZZ_CHECK(info.clusters(k).idx() == groupFirst + static_cast<uint32_t>(k));
      }
      ReadRange(in, info, groupFirst);
      break;
    }
    case 1:
      GatewayReply(in);
      break;
    default:
      TierProperties(in);
      break;
  }
  return 0;
}

// The layout of the store. Numbers in keys are big-endian, so that they sort; a key cut short is
// the prefix of a range. All of a container, and all of an object, lie together.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "proto/common.pb.h"

namespace vekt::fs::minicluster {

// After container id 0, which no container has.
enum class Table : char {
  kCluster = 'C',    //            -> ClusterRecord
  kNode = 'N',       // name       -> NodeRecord
  kVolume = 'V',     // 32-bit id  -> VolumeRecord
  kContainer = 'c',  // 32-bit id  -> ContainerRecord
  kPolicy = 'P',     // 32-bit id  -> SecurityPolicyProperties
  kComposite = 'p',  // 32-bit id  -> CompositePolicyInfo
  kS3Account = 'A',  // domain, NUL, name   -> S3AccountRecord
  kS3Bucket = 'B',   // domain, NUL, bucket -> S3BucketRecord
  kTransfer = 'J',   // 64-bit uniq -> TransferJobRecord
  kStripe = 'G',     // 32-bit group, 32-bit number -> FidMsg
  kKept = 'k',       //            -> the generation of the kept records (store.h), 64-bit LE
};

// After a container id and an inode number.
enum class Facet : char {
  kInode = 'I',     //                -> Inode
  kName = 'N',      // name           -> DirEntry
  kListing = 'L',   // 64-bit cookie  -> DirEntry
  kChunk = 'C',     // 64-bit index   -> FidMsg
  kBlock = 'B',     // 64-bit index   -> a record of blocks from there on (model/block_records.h)
  kXattr = 'X',     // name           -> value
  kKv = 'K',        // encoded key    -> KvMsg
  kTable = 'T',     //                -> TableRecord
  kTablets = 'M',   // start key      -> FidMsg of the tablet that begins there
  kTablet = 't',    //                -> TabletRecord
  kRow = 'R',       // row, version   -> its head or a version (model/row_cells.h)
  kStream = 'S',    // kind, then key -> what a stream's meta server keeps (streams_groups.cc)
  kTier = 'V',      //                -> TierDataRecord
  kTierCopy = 'W',  //                -> the gateway's second copy of the object's VCD, as bytes
};

inline constexpr size_t kFacetOffset = 2 * sizeof(uint32_t);

inline void AppendToKey(std::string& key, std::string_view part) { key += part; }

template <std::unsigned_integral Number>
void AppendToKey(std::string& key, Number part) {
  key.resize(key.size() + sizeof(part));
  StoreBigEndian(key.data() + key.size() - sizeof(part), part);
}

template <typename... Parts>
std::string MakeKey(const Parts&... parts) {
  std::string key;
  (AppendToKey(key, parts), ...);
  return key;
}

template <typename... Parts>
std::string KeyIn(Table table, const Parts&... parts) {
  return MakeKey(uint32_t{0}, static_cast<uint8_t>(table), parts...);
}

template <typename... Parts>
std::string KeyOf(const FidMsg& object, Facet facet, const Parts&... parts) {
  return MakeKey(object.cid(), object.cinum(), static_cast<uint8_t>(facet), parts...);
}

}  // namespace vekt::fs::minicluster

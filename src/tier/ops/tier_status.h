// Whether a tiered file's data is still held by the file servers: the ranges that a file server
// still owns of a chunk, the check that a chunk is completely offloaded, and the report over a
// whole file.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <string>

#include "cluster/fid.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class ChunkFids;
class ClientCore;
class FileOpener;
class GatewayRequests;

// Owned ranges joined while they lie end to end and the join stays within this many bytes.
inline constexpr uint32_t kMaxJoinedOwnedBytes = 16 << 20;

// Appends the reply's owned ranges to `ranges`, joining neighbours. Free of I/O.
void GatherOwnedBlocks(const ScanFileClustersResponse& reply,
                       google::protobuf::RepeatedPtrField<OwnedBlocks>* ranges);

// Thread-safe; everything blocks on the caller's thread.
class TierStatusReport {
 public:
  TierStatusReport(ClientCore& core, FileOpener& opener, ChunkFids& chunks,
                   GatewayRequests& gateways)
      : core_(core), opener_(opener), chunks_(chunks), gateways_(gateways) {}

  // Appends the ranges from `offset` on that the file server still owns of `offloadFid` to
  // `ranges`. With `isTierFileOp` the request carries a copy of `userCreds`, else the calling
  // thread's user. `hasVcds` and `primaryFid` may be null.
  [[nodiscard]] int GetOwnedBlockOffsets(const Fid& offloadFid,
                                         google::protobuf::RepeatedPtrField<OwnedBlocks>* ranges,
                                         uint64_t offset, bool forOffload, bool includeAllBlocks,
                                         bool* hasMore, bool* hasVcds,
                                         const CredentialsMsg* userCreds, FidMsg* primaryFid,
                                         bool isTierFileOp);

  // Whether the file server owns nothing of `fid` any more; for a mirror volume's file also that
  // the gateway holds none of its VCDs. `*hasVcd` is the last scan's word that the file has VCDs.
  // After an error `*offloaded` means nothing.
  [[nodiscard]] int completelyOffloaded(const Fid& fid, bool* offloaded, bool* hasVcd,
                                        bool isMirror, const CredentialsMsg* creds,
                                        bool isTierFileOp);

  // A zivu::FileTierOpStatus for the file at `name`, with its message, which is printed on
  // standard output; with `verbose` also a table of its chunks.
  int TierStatus(const char* name, bool verbose, std::string* retMsg);

 private:
  ClientCore& core_;
  FileOpener& opener_;
  ChunkFids& chunks_;
  GatewayRequests& gateways_;
};

}  // namespace vekt::fs

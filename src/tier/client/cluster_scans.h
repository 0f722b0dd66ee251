// The file server's scan of a file's clusters: the descriptors of clusters from an index on
// (whether each is offloaded, its blocks' checksums and stored lengths, its VCD).
#pragma once

#include <cstdint>

#include "proto/fileserver.pb.h"

namespace vekt::fs {

class ClientCore;

// Thread-safe; blocks for one request, with the call loop's retries.
class ClusterScans {
 public:
  explicit ClusterScans(ClientCore& core) : core_(core) {}

  // The descriptors of `count` clusters of `fid` from `idx` on, as the calling thread's user, in
  // `*reply` (cleared first). 0, or the error or the reply's status.
  [[nodiscard]] int GetClusterDesc(const FidMsg& fid, uint64_t idx, uint32_t count,
                                   ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                   bool isTierFileOp);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs

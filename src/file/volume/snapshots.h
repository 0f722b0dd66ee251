// Read-only images of volumes.
#pragma once

#include <cstdint>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
class SnapshotList;

struct NewSnapshot {
  std::string_view volumeName;  // For traces only.
  uint32_t volId = 0;
  uint32_t rootCid = 0;  // The volume's read-write root container.
  std::string_view name;
  bool mirrorSnapshot = false;
  int64_t expirationTime = 0;  // 0: none.
};

// A facet of VekClient. Thread-safe; every call blocks.
class VEKT_EXPORT Snapshots {
 public:
  explicit Snapshots(ClientCore& core) : core_(core) {}

  // EEXIST only if the name was taken before the call. What an earlier try of this call left
  // unfinished is deleted and made again, for as long as it takes.
  [[nodiscard]] int createSnapshot(const NewSnapshot& snapshot, const CredentialsMsg& userCreds);
  [[nodiscard]] int createSnapshot(const NewSnapshot& snapshot, const char* username);
  // The credentials also claim the cluster capabilities `clusterOps`.
  [[nodiscard]] int createSnapshotLite(const NewSnapshot& snapshot, const char* username,
                                       int64_t clusterOps);

  // Appends the snapshot containers of read-write container `cid`, and then `cid` itself with
  // snapshot id 1. After a failure the list keeps the pages that had arrived.
  [[nodiscard]] int GetSnapshotList(uint32_t cid, SnapshotList* snapshotList);

 private:
  int CreateSnapshotAs(const NewSnapshot& snapshot, const char* username,
                       const int64_t* clusterOps);

  ClientCore& core_;
};

}  // namespace vekt::fs

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vekt::fs {

class CredentialsMsg;
class FidMsg;
class ZivuClient;
struct UserInfo;
namespace zivu {
class ClusterInfoResponse;
class ContainerLookupResponse;
class GetZkConnectStringResponse;
class VolumeContainersMapResponse;
class VolumeLookupResponse;
class VolumePropertiesLookupResponse;
}  // namespace zivu

// In bytes; a figure is absent when ZIVU did not give it.
struct DiskStatus {
  std::optional<uint64_t> capacity;
  std::optional<uint64_t> used;  // Never above the capacity.
};

// The quota and use of a volume; for one without a quota, the size and use of the cluster.
DiskStatus DiskStatusOf(const zivu::VolumeLookupResponse& reply);
// The size and use of the cluster, as far as the reply gives them.
DiskStatus DiskStatusOf(const zivu::ClusterInfoResponse& info);

// Questions to ZIVU whose answers nobody here caches. Thread-safe and blocking. Unless it says
// otherwise, a query acts as the calling thread's user and returns 0, an error or ZIVU's status.
class ZivuQueries {
 public:
  explicit ZivuQueries(ZivuClient& zivu) : zivu_(zivu) {}

  // Users. ENOTSUP: the cluster does not resolve users for its clients.

  // By `username`, or by `uid` when that is null. ENOENT for an answer without uid or groups.
  [[nodiscard]] int GetUserInfoFromZIVU(const char* username, uint32_t uid, UserInfo* user);

  // Writes the id of each name that is given.
  [[nodiscard]] int GetUserCredsFromZIVU(const char* username, const char* groupname, int* uid,
                                         int* gid);

  // Containers and volumes.

  [[nodiscard]] int getContainerInfo(std::span<const uint32_t> cids,
                                     zivu::ContainerLookupResponse* reply);

  // Whether the volume whose root container is `cid` is a mirror.
  [[nodiscard]] int IsMirror(uint32_t cid, bool* isMirror);

  [[nodiscard]] int GetVolumeProperties(uint32_t volId,
                                        zivu::VolumePropertiesLookupResponse* reply);

  // Where a volume is mounted. Returns 0, or -ENOENT for every failure.
  [[nodiscard]] int GetVolumeProp(uint32_t volId, FidMsg* mntPnt, std::string* volumeName,
                                  bool* isClusterRoot);

  // One page of the containers of the volume whose name container is `nameCid`.
  [[nodiscard]] int ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                         zivu::VolumeContainersMapResponse* reply);

  [[nodiscard]] int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds);

  // The cluster.

  int getClusterInfo(zivu::ClusterInfoResponse* reply, bool diskUsageOnly);
  int getZkConnectInfo(zivu::GetZkConnectStringResponse* reply);
  std::optional<std::string> getZkConnectString();
  DiskStatus getDiskStatus();

  // The quota and use of the volume that holds `fid`; without a quota, those of the cluster.
  [[nodiscard]] int GetDiskStatusForFid(const FidMsg* fid, uint64_t* capacity, uint64_t* used);

  // The container lookups of a tiering gateway ask for the gateways too.
  void SetIsFerryGwCache(bool value) { isFerryGwCache_ = value; }

 private:
  ZivuClient& zivu_;
  bool isFerryGwCache_ = false;  // Set before the first query.
};

}  // namespace vekt::fs

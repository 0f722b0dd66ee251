// Which containers a volume has, and what is in one.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class InodeIteratorCookie;
class InodeListMsg;
class MiniInodeMsg;
namespace zivu {
class ContainersInfo;
}

// A facet of VekClient. Thread-safe; every call blocks. A listing returns one page, keeps no
// position of its own, and leaves its outputs alone when it fails.
class VEKT_EXPORT ContainerInspection {
 public:
  explicit ContainerInspection(ClientCore& core) : core_(core) {}

  // Up to `*numCntrs` containers from `*startContainerId` on: their ids in `cntrs`, or with
  // `needFerryGwInfo` their records appended to `allContainers`. Sets `*numCntrs` to how many came
  // and `*startContainerId` to where the next page starts.
  [[nodiscard]] int GetContainerList(int32_t volId, bool needFerryGwInfo, int32_t* cntrs,
                                     int32_t* numCntrs, zivu::ContainersInfo* allContainers,
                                     int32_t* startContainerId, bool* hasMoreContainers);

  // The container that `cid` is a snapshot of, or `cid` if it is no snapshot; 0 after a failure.
  uint32_t GetRWContainerId(uint32_t cid, int32_t* errp);

  // In bytes, of the container that holds the file's inode; 0 if its server does not say.
  [[nodiscard]] int GetNameContainerSize(Fid fid, uint64_t* size);

  // `*count` is the room in `inodeMsg`, and becomes the number filled.
  [[nodiscard]] int GetInodesLight(uint32_t cid, uint64_t startInum, uint32_t* count, bool* eof,
                                   MiniInodeMsg* inodeMsg);

  // Starts at the beginning if `cookie` is null or empty, and moves the cookie on.
  [[nodiscard]] int GetInodes(uint32_t cid, uint32_t snapCid, InodeIteratorCookie* cookie,
                              bool* eof, InodeListMsg* inodeMsg);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs

#include "file/volume/container_inspection.h"

#include <algorithm>
#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/container_list.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {
namespace {

struct ContainerStatOp {
  using Request = ContainerStatRequest;
  using Reply = ContainerStatResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(ContainerStatProc);
  static constexpr uint64_t kBytesPerBlock = 8192;

  Fid fid;
  uint64_t* size;

  Fid Target() const { return fid; }
  void Fill(Request& request) const { request.set_cid(fid.cid); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "ContainerStatProc cid:%llu", fid.cid); }
  void Apply(int err, const Reply& reply) const {
    *size = err == 0 ? reply.nblocks() * kBytesPerBlock : 0;
  }
};

struct LightInodesOp {
  using Request = ContainerGetInodesRequest;
  using Reply = ContainerGetInodesResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(ContainerGetInodesProc);

  uint32_t cid;
  uint32_t startInum;
  uint32_t* count;
  bool* eof;
  MiniInodeMsg* inodes;

  Fid Target() const { return Fid::OfContainer(cid); }
  void Fill(Request& request) const {
    Target().CopyTo(request.mutable_containerfid());
    request.set_startinum(startInum);
    request.set_count(*count);
    request.set_islight(true);
  }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "ContainerGetInodesProc for cid %d", cid); }
  void Apply(int err, const Reply& reply) const {
    if (err != 0) {
      VEKT_TRACE(Client, Err, " ContainerGetInodesProc failed with err %d for cid %d", err, cid);
      return;
    }
    const auto listed = static_cast<uint32_t>(reply.inode_size());
    *eof = reply.eof() && listed <= *count;
    *count = std::min(*count, listed);
    std::copy_n(reply.inode().begin(), *count, inodes);
  }
};

struct InodeAttributesOp {
  using Request = GetInodeAttributesRequest;
  using Reply = GetInodeAttributesResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetInodeAttributesProc);

  uint32_t cid;
  uint32_t snapCid;
  InodeIteratorCookie* cookie;
  bool* eof;
  InodeListMsg* inodes;

  Fid Target() const { return Fid::OfContainer(cid); }
  CallUser User() const { return CallUser::None(); }
  void Fill(Request& request) const {
    request.set_cid(cid);
    request.set_snapcid(snapCid);
    if (cookie != nullptr && cookie->has_inum()) *request.mutable_cookie() = *cookie;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetInodeAttributesProc for cid %d, snapCid %d", cid, snapCid);
  }
  void Apply(int err, Reply& reply) const {
    if (err != 0) {
      VEKT_TRACE(Client, Err, " GetInodeAttributes failed with err %d for cid %d, snapCid %d", err,
                 cid, snapCid);
      return;
    }
    inodes->Clear();
    inodes->mutable_inodemetadata()->Swap(reply.mutable_inodelist()->mutable_inodemetadata());
    if (cookie != nullptr) *cookie = reply.cookie();
    *eof = reply.eod();
  }
};

bool IsSnapCid(uint32_t cid) {
  const auto& defaults = VektClusterDefaults::default_instance();
  return cid > defaults.snapcontainermin() && int64_t{cid} <= int64_t(defaults.snapcontainermax());
}

int LookUpRwContainer(ClientCore& core, uint32_t snapCid, uint32_t* rwCid) {
  zivu::ContainerLookupRequest request;
  zivu::ContainerLookupResponse reply;
  request.add_containerid(snapCid);
  request.set_ipv6support(true);
  if (const int err = core.AddCredentials(request.mutable_creds())) return err;
  if (const int err = core.GetCidCache().FERRYGwSendReqToZIVU(zivu::ContainerLookupProc, request,
                                                              &reply, /*needsMaster=*/false)) {
    VEKT_TRACE(Client, Err, "ContainerLookupProc failed with err %d, cid: %u", err, snapCid);
    return err;
  }
  if (reply.containers().empty() || !reply.containers(0).has_rwcontainerid()) return ENOENT;
  *rwCid = reply.containers(0).rwcontainerid();
  return 0;
}

}  // namespace

int ContainerInspection::GetContainerList(int32_t volId, bool needFerryGwInfo, int32_t* cntrs,
                                          int32_t* numCntrs, zivu::ContainersInfo* allContainers,
                                          int32_t* startContainerId, bool* hasMoreContainers) {
  VEKT_TRACE(Client, Debug, "GetContainerList, volId: %d", volId);
  zivu::VolumeContainersMapRequest request;
  zivu::VolumeContainersMapResponse reply;
  request.set_volumeid(volId);
  request.set_startcontainerid(*startContainerId);
  request.set_numcontainers(*numCntrs);
  if (needFerryGwInfo) request.set_needferrygwinfo(true);
  if (const int err = core_.GetCidCache().FERRYGwSendReqToZIVU(
          zivu::VolumeContainersMapProc, request, &reply, /*needsMaster=*/needFerryGwInfo)) {
    return err;
  }

  const int listed = reply.containers_size();
  const int taken = needFerryGwInfo ? listed : std::clamp(*numCntrs, 0, listed);
  if (needFerryGwInfo) {
    allContainers->mutable_containers()->MergeFrom(reply.containers());
  } else {
    for (int i = 0; i < taken; ++i) cntrs[i] = reply.containers(i).containerid();
  }
  *numCntrs = taken;
  if (taken > 0) *startContainerId = int64_t{reply.containers(taken - 1).containerid()} + 1;
  *hasMoreContainers = taken < listed || (listed > 0 && reply.hasmorecontainers());
  VEKT_TRACE(
      Client, Debug,
      "GetContainerList, volId: %d, numCntrs: %d, startContainerId: %d, hasMoreContainers: %d",
      volId, *numCntrs, *startContainerId, *hasMoreContainers);
  return 0;
}

uint32_t ContainerInspection::GetRWContainerId(uint32_t cid, int32_t* errp) {
  VEKT_TRACE(Client, Debug, "Enter GetRWContainerId, cid: %d", cid);
  const bool isSnapshot = IsSnapCid(cid);
  uint32_t rwCid = isSnapshot ? 0 : cid;
  *errp = isSnapshot ? LookUpRwContainer(core_, cid, &rwCid) : 0;
  VEKT_TRACE(Client, Debug, "Exit GetRWContainerId, cid: %u, rwCid: %u, err: %d", cid, rwCid,
             *errp);
  return rwCid;
}

int ContainerInspection::GetNameContainerSize(Fid fid, uint64_t* size) {
  VEKT_TRACE(Client, Debug, ">GetNameContainerSize: fid %llu.%llu.%llu", VEKT_FID(fid));
  return core_.calls().Run(ContainerStatOp{fid, size});
}

int ContainerInspection::GetInodesLight(uint32_t cid, uint64_t startInum, uint32_t* count,
                                        bool* eof, MiniInodeMsg* inodeMsg) {
  VEKT_TRACE(Client, Debug, "ContainerGetInodes: cid: %d", cid);
  return core_.calls().Run(
      LightInodesOp{cid, static_cast<uint32_t>(startInum), count, eof, inodeMsg});
}

int ContainerInspection::GetInodes(uint32_t cid, uint32_t snapCid, InodeIteratorCookie* cookie,
                                   bool* eof, InodeListMsg* inodeMsg) {
  VEKT_TRACE(Client, Debug, "GetInodes: cid: %d, snapCid: %d", cid, snapCid);
  return core_.calls().Run(InodeAttributesOp{cid, snapCid, cookie, eof, inodeMsg});
}

}  // namespace vekt::fs

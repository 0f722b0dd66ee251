/*
 * Reads attributes and finds volume roots, from caches where it can and from the server otherwise.
 * GetAttr tries the inode table first and stores what it had to fetch. The root lookups turn a
 * volume into a container id and that into a fid.
 */
#include "file/path/attr_reader.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/path/file_caches.h"
#include "file/path/path_ops.h"

namespace vekt::fs {

int AttrReader::GetAttr(const Fid& fid, VekClntFileAttr* fattr, const GetAttrOptions& options) {
  GetattrOp op{fid, fattr, options};
  if (op.AnswerFromCache(caches_.GetInodeTable(), core_.isFuseClient())) return 0;
  const int err = core_.calls().Run(op);
  if (err == 0) op.StoreInCache(caches_.GetInodeTable());
  return err;
}

// Neither reads the inode table here nor stores the answer in it.
int AttrReader::DoGetAttr(const Fid& fid, VekClntFileAttr* fattr, const GetAttrOptions& options) {
  return core_.calls().Run(GetattrOp{fid, fattr, options});
}

int AttrReader::GetAttrFromCache(const Fid& fid, VekClntFileAttr* fattr) {
  VEKT_TRACE(Client, Debug, ">GetattrFromCache: fid %llu.%llu.%llu", VEKT_FID(fid));
  const bool usable = caches_.GetInodeTable().FillFattrFromInodeCache(fid, fattr, /*isFuse=*/false);
  VEKT_TRACE(Client, Debug, "<GetattrFromCache: fid %llu.%llu.%llu", VEKT_FID(fid));
  // The 1 means that the cache had no usable answer; it is not an errno.
  return usable ? 0 : 1;
}

int AttrReader::GetFileSizeFromCache(const Fid& fid, uint64_t* size) {
  return caches_.GetInodeTable().FileSizeFromCache(fid, size);
}

Fid AttrReader::GetRootFid() {
  if (const std::optional<Fid> known = caches_.KnownRootFid()) return *known;
  Fid root;
  const VolumeLink link{.volname = core_.rootVolumeName(), .vtype = VolLinkAttrTypeMirror};
  // The fallback is not recorded with SetRootCid, which needs a successful lookup.
  if (GetVolumeRootFidAndAttr(link, &root, nullptr) != 0) return VolumeRootFid(core_.rootCid());
  core_.SetRootCid(root.cid);
  return root;
}

int AttrReader::GetVolumeRootFidAndAttr(const VolumeLink& link, Fid* fid, VekClntFileAttr* fattr) {
  uint32_t cid = 0;
  if (const int err = core_.GetCidCache().GetCidForVolume(link, &cid)) return err;
  *fid = VolumeRootFid(cid);
  // `*fid` is already set, even if GetAttr now fails.
  return fattr != nullptr ? GetAttr(*fid, fattr) : 0;
}

}  // namespace vekt::fs

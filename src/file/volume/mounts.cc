#include "file/volume/mounts.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/path/file_caches.h"
#include "file/path/lookup_options.h"
#include "file/path/path_text.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

// What the four changes of a directory entry have in common.
struct EntryOp {
  static constexpr Access kAccess = Access::kUpdate;

  Fid parent;
  std::string_view name;
  const char* username = nullptr;

  Fid Target() const { return parent; }
  CallUser User() const { return CallUser::Named(username); }
  void Fill(auto& request) const {
    parent.CopyTo(request.mutable_parent());
    request.mutable_name()->assign(name);
  }
};

struct MountOp : EntryOp {
  using Request = VolMountRequest;
  using Reply = VolMountResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(VolMountProc);

  std::string_view mountPath;
  std::string_view volName;
  int32_t mode;

  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Fill(Request& request) const {
    EntryOp::Fill(request);
    request.mutable_volname()->assign(volName);
    request.mutable_pathname()->assign(mountPath);
    request.set_needrespattrs(true);
    request.mutable_sattr()->set_mode(mode);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "VolMountProc volume %s Path %s", volName, mountPath);
  }
  void Apply(int err, const Reply&) const {
    if (err == 0) return;
    VEKT_TRACE_AT(
        Module::Client, IsQuietLookupError(err) ? TraceLevel::Debug : TraceLevel::Err,
        "Volume mount failed for volume %s, Path %s, error %lld, for parent fid %llu.%llu.%llu",
        volName, mountPath, err, VEKT_FID(parent));
  }
};

struct UnmountOp : EntryOp {
  using Request = VolUnmountRequest;
  using Reply = VolUnmountResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(VolUnmountProc);

  std::string_view volName;

  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "VolUnmountProc volume DirEntry %s", name); }
  void Apply(int err, const Reply&, CidCache& cidCache) const {
    if (err == 0) return cidCache.RemoveVolume(volName);
    VEKT_TRACE(Client, Err,
               "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for "
               "parent fid %llu.%llu.%llu",
               name, STRERROR(err), err, VEKT_FID(parent));
  }
};

struct AddLinkOp : EntryOp {
  using Request = VolLinkAddRequest;
  using Reply = VolLinkAddResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(VolLinkAddProc);

  std::string_view volName;
  bool writeable;
  bool hidden;

  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Fill(Request& request) const {
    EntryOp::Fill(request);
    request.mutable_volname()->assign(volName);
    request.set_needrespattrs(true);
    request.mutable_sattr()->set_mode(0666);
    VolLinkAttrMsg& link = *request.mutable_sattr()->mutable_vollinkattr();
    link.set_type(writeable ? VolLinkAttrTypeWritable : VolLinkAttrTypeMirror);
    link.set_hidden(hidden);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "VolLinkAddProc vlink %s vname %s", name, volName);
  }
  void Apply(int err, const Reply&) const {
    if (err == 0) return;
    VEKT_TRACE(Client, Err,
               "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(parent));
  }
};

struct RemoveLinkOp : EntryOp {
  using Request = VolLinkRemoveRequest;
  using Reply = VolLinkRemoveResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(VolLinkRemoveProc);

  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "VolLinkRemoveProc vLink %s", name); }
  void Apply(int err, const Reply&) const {
    if (err == 0) return;
    VEKT_TRACE(Client, Err,
               "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(parent));
  }
};

// The path of `node` within its own volume: empty, or beginning with a slash.
struct PathForFidOp {
  using Request = GetPathForFidRequest;
  using Reply = GetPathForFidResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetPathForFidProc);

  Fid node;
  const char* username;

  Fid Target() const { return node; }
  CallUser User() const { return CallUser::Named(username); }
  void Fill(Request& request) const { node.CopyTo(request.mutable_node()); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetPathForFidProc fid %llu.%llu.%llu", VEKT_FID(node));
  }
};

std::optional<std::string> CachedPath(PathCache& cache, Fid fid) {
  std::string path;
  if (!cache.GetPathFromCache(fid, &path)) {
    VEKT_TRACE(Client, Debug, "GetMountPathCached miss: Fid: %llu.%llu.%llu", VEKT_FID(fid));
    return {};
  }
  VEKT_TRACE(Client, Debug, "GetMountPathCached hit: Fid: %llu.%llu.%llureturns Mount Path: %s ",
             VEKT_FID(fid), path);
  return path;
}

}  // namespace

int Mounts::MountVolume(Fid parent, std::string_view dirEntryName, std::string_view mountPath,
                        std::string_view volName, const char* username, int32_t mode) {
  return core_.calls().Run(MountOp{{parent, dirEntryName, username}, mountPath, volName, mode});
}

int Mounts::UnmountVolume(Fid parent, std::string_view dirEntryName, std::string_view volName,
                          const char* username) {
  return core_.calls().Run(UnmountOp{{parent, dirEntryName, username}, volName},
                           core_.GetCidCache());
}

int Mounts::createVolLink(std::string_view vName, Fid parent, std::string_view vLink,
                          bool writeable, bool hidden) {
  return core_.calls().Run(AddLinkOp{{parent, vLink}, vName, writeable, hidden});
}

int Mounts::deleteVolLink(Fid parent, std::string_view vLink) {
  return core_.calls().Run(RemoveLinkOp{{parent, vLink}});
}

std::optional<std::string> Mounts::GetMountPath(Fid fid, const char* username, int* errorp,
                                                bool useCache, bool skipFSCall) {
  TypedCall call(PathForFidOp{fid, username});
  if ((*errorp = core_.calls().Prepare(call)) != 0) return {};
  if (useCache) {
    if (auto path = CachedPath(caches_.pathCache(), fid)) return path;
  }
  if (skipFSCall) {
    VEKT_TRACE(Client, Debug, "GetMountPath: Skipping FS call for Fid: %llu.%llu.%llu",
               VEKT_FID(fid));
    return {};
  }

  std::string path;
  MountPoint mount{fid};
  for (size_t volumes = 0; !mount.isClusterRoot; ++volumes) {
    // Mount points without names could lead round in a circle and never fill the path.
    if (volumes == kPathBufferSize) {
      *errorp = ELOOP;
      return {};
    }
    call.op.node = mount.dir;
    call.op.Fill(call.request);
    VEKT_TRACE(Client, Debug, "GetMountPath cid %llu cnum %lld uniq %lld fid = %llu.%llu.%llu",
               VEKT_FID(fid), VEKT_FID(mount.dir));
    *errorp = core_.calls().Send(call);
    VEKT_TRACE(Client, Debug, "MakeRpcCall returns: %lld", *errorp);
    if (*errorp != 0) return {};

    path.insert(0, call.reply.pathname());
    if (path.size() >= kPathBufferSize) {
      VEKT_TRACE(Client, Err, "mount path longer than %lld characters", kPathBufferSize);
      return {};
    }
    if ((*errorp = FindMountPoint(call.reply.volid(), useCache, path, &mount)) != 0) {
      VEKT_TRACE(Client, Err,
                 "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu",
                 call.reply.volid(), *errorp, VEKT_FID(call.op.node));
      return {};
    }
  }
  if (useCache) {
    VEKT_TRACE(Client, Debug,
               "GetMountPathCached Insert: Fid: %llu.%llu.%llureturns Mount Path: %s ",
               VEKT_FID(fid), path);
    caches_.pathCache().CreatePathCacheEntry(fid, path);
  }
  return path;
}

int Mounts::FindMountPoint(uint32_t volId, bool useCache, std::string_view pathSoFar,
                           MountPoint* mount) {
  VolumeCache& cache = caches_.volumeCache();
  if (useCache) {
    if (cache.GetMountPathFromCache(volId, &mount->dir, &mount->isClusterRoot)) {
      VEKT_TRACE(Client, Debug,
                 "GetvolumeMountPathCache Hit: VolId: %lld fid = %llu.%llu.%llu IsClusterRoot%lld",
                 volId, VEKT_FID(mount->dir), mount->isClusterRoot);
      return 0;
    }
    VEKT_TRACE(Client, Debug, "GetVolumeMountPathCache Miss: volId: %lld", volId);
  }
  VEKT_TRACE(Client, Debug, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu", pathSoFar,
             volId);
  FidMsg dir;
  std::string name;
  const int err = core_.GetCidCache().GetVolumeProp(volId, &dir, &name, &mount->isClusterRoot);
  VEKT_TRACE(Client, Debug, "GetVolumeMountPoint returns: %lld", err);
  if (err != 0) return err;
  mount->dir = dir;
  if (useCache) {
    VEKT_TRACE(Client, Debug,
               "GetvolumeMountPathCache Insert: VolId: %lld fid = %llu.%llu.%llu IsClusterRoot%lld",
               volId, VEKT_FID(dir), mount->isClusterRoot);
    cache.CreateVolumeCacheEntry(volId, dir, name, mount->isClusterRoot);
  }
  return 0;
}

std::optional<std::string> Mounts::GetVolumeName(uint32_t volId, bool useCache) {
  VEKT_TRACE(Client, Debug, "Calling GetVolumeName: volid = %lld", volId);
  std::string name;
  if (useCache) {
    if (caches_.volumeCache().GetVolNameFromCache(volId, &name)) {
      VEKT_TRACE(Client, Debug, "GetVolumeNameCache hit: Volid: %lld , Volume name: %s", volId,
                 name);
      return name;
    }
    VEKT_TRACE(Client, Debug, "GetVolumeNameCache Miss: volId: %lld", volId);
  }
  FidMsg dir;
  bool isClusterRoot = false;
  const int err = core_.GetCidCache().GetVolumeProp(volId, &dir, &name, &isClusterRoot);
  VEKT_TRACE(Client, Debug, "GetVolumeName returns %s: %lld", err == 0 ? name.c_str() : "(nil)",
             err);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Could not get VolumeName for volid %llu, status %lld", volId, err);
    return {};
  }
  if (useCache) {
    VEKT_TRACE(Client, Debug, "GetVolumeNameCache Insert: VolId: %lldVolume Name : %s", volId,
               name);
    caches_.volumeCache().CreateVolumeCacheEntry(volId, dir, name, isClusterRoot);
  }
  return name;
}

}  // namespace vekt::fs

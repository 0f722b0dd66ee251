// Where volumes appear in the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class FileCaches;

// A facet of VekClient. Thread-safe; blocks. A null `username` means the calling thread's user.
class VEKT_EXPORT Mounts {
 public:
  Mounts(ClientCore& core, FileCaches& caches) : core_(core), caches_(caches) {}

  // None of these four touches the caches of names and paths, whose entries age out.

  [[nodiscard]] int MountVolume(Fid parent, std::string_view dirEntryName,
                                std::string_view mountPath, std::string_view volName,
                                const char* username, int32_t mode);
  [[nodiscard]] int UnmountVolume(Fid parent, std::string_view dirEntryName,
                                  std::string_view volName, const char* username);

  // An entry `vLink` that leads to volume `vName`: to its writeable copy, or else to a mirror.
  [[nodiscard]] int createVolLink(std::string_view vName, Fid parent, std::string_view vLink,
                                  bool writeable, bool hidden);
  [[nodiscard]] int deleteVolLink(Fid parent, std::string_view vLink);

  // The path of `fid` from the cluster's root; with `skipFSCall`, only if it is cached. Without a
  // path, `*errorp` is 0 if that was not cached or is too long for a path buffer, -ENOENT if a
  // volume on the way is not mounted, and otherwise an errno.
  std::optional<std::string> GetMountPath(Fid fid, const char* username, int* errorp, bool useCache,
                                          bool skipFSCall);

  // Only a mounted volume has one.
  std::optional<std::string> GetVolumeName(uint32_t volId, bool useCache);

 private:
  struct MountPoint {
    Fid dir;
    bool isClusterRoot = false;
  };

  int FindMountPoint(uint32_t volId, bool useCache, std::string_view pathSoFar, MountPoint* mount);

  ClientCore& core_;
  FileCaches& caches_;
};

}  // namespace vekt::fs

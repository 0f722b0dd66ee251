// From a path or a fid to a held inode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class IpAddr;
class PathResolver;

// Servers that a caller says hold a container, the master first: ips[i] listens on ports[i].
struct KnownServers {
  const IpAddr* ips = nullptr;
  const uint16_t* ports = nullptr;
  int numIps = 0;
};

struct OpenOptions {
  bool failIfNotRegular = true;  // EINVAL for anything but a file or a symbolic link.
  std::string* trailpath = nullptr;
  std::optional<Fid> startFid = {};
};

// A facet of VekClient. Thread-safe; blocks. `*inode` is set exactly when the result is 0.
class VEKT_EXPORT FileOpener {
 public:
  FileOpener(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths)
      : core_(core), caches_(caches), attrs_(attrs), paths_(paths) {}

  [[nodiscard]] int Open(std::string_view file, InodeRef* inode, const OpenOptions& options = {});
  // Always fetches the attributes afresh.
  [[nodiscard]] int Open(const Fid& fid, InodeRef* inode, bool failIfNotRegular = true);
  // A regular file below `pfid`, whose container is on `servers`. Does not follow a final link.
  [[nodiscard]] int OpenFid(const Fid& pfid, std::string_view file, const KnownServers& servers,
                            InodeRef* inode);
  // Sends nothing, but believes the caller. A file that is already open keeps its attributes.
  [[nodiscard]] int OpenFidWithParams(const Fid& fid, const KnownServers& servers,
                                      uint64_t chunkSize, uint64_t fileSize, InodeRef* inode);

  // Puts `servers`, if there are any, into the container cache. `ctx` names the caller in traces.
  void AddIpsToCache(uint32_t cid, const KnownServers& servers, const char* ctx);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& attrs_;
  PathResolver& paths_;
};

}  // namespace vekt::fs

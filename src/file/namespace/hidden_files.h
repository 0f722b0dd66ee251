// Removing the name of a file that is still open, by giving it another.
#pragma once

#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "cluster/settings/settings.h"
#include "file/namespace/entry_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class Entries;
class FileCaches;
class PathResolver;

// Whether hidden files are gathered in one directory in their volume's root. For the whole process.
VEKT_EXPORT extern constinit Setting<bool> usePhantomFilesDir;

inline constexpr std::string_view kPhantomFilesDirName = ".vekt_phantom_files_dir";
inline constexpr MkdirOptions kPhantomFilesDirOptions = {
    .mode = 01777, .compress = true, .chunkSize = 256 << 20};

// The name under which `file`, called `name` until now, is hidden.
std::string HiddenName(std::string_view name, Fid file);

// A facet of VekClient. Thread-safe; every call blocks. An empty name is EINVAL.
class VEKT_EXPORT HiddenFiles {
 public:
  HiddenFiles(ClientCore& core, FileCaches& caches, PathResolver& paths, Entries& entries)
      : core_(core), caches_(caches), paths_(paths), entries_(entries) {}

  // Puts ".fuse" before the name.
  [[nodiscard]] int MakeHidden(Fid parentFid, std::string_view name);

  // Moves the entry of `childFid` to its HiddenName in the phantom directory or, if there is none
  // to be had, in its own, and tells the file's inode. `destFilesDirFid` receives the directory
  // even if the move fails.
  [[nodiscard]] int MakeHidden(Fid parentFid, Fid childFid, std::string_view name,
                               Fid* destFilesDirFid);

  // Finds or makes the phantom directory for `fid`. EOPNOTSUPP while those are not in use.
  [[nodiscard]] int GetPhantomFilesDirFid(Fid fid, Fid* phantomFilesDirFid);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  PathResolver& paths_;
  Entries& entries_;
};

}  // namespace vekt::fs

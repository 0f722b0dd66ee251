/*
 * Hides a file by renaming it, either in place under a prefixed name or into a per-volume
 * directory under a name that also carries numbers from its fid. The second way first asks
 * GetPhantomFilesDirFid for that directory and falls back to the file's own when it gets none.
 * Renames go through Entries or straight to the call layer, depending on whether the file's fid is
 * known.
 */
#include "file/namespace/hidden_files.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/namespace/entries.h"
#include "file/namespace/name_ops.h"
#include "file/path/path_resolver.h"

namespace vekt::fs {
namespace {

std::string WithHiddenPrefix(std::string_view name) { return std::string(".fuse").append(name); }

}  // namespace

constinit Setting<bool> usePhantomFilesDir = false;

// Such names are on disk with their numbers signed.
std::string HiddenName(std::string_view name, Fid file) {
  // A file "log" with cinum 5 and uniq 4294967295 becomes ".fuselog.5.-1".
  return WithHiddenPrefix(name) + "." + std::to_string(static_cast<int32_t>(file.cinum)) + "." +
         std::to_string(static_cast<int32_t>(file.uniq));
}

int HiddenFiles::MakeHidden(Fid parentFid, std::string_view name) {
  if (name.empty()) return EINVAL;
  return entries_.Rename(parentFid, parentFid, name, WithHiddenPrefix(name));
}

int HiddenFiles::MakeHidden(Fid parentFid, Fid childFid, std::string_view name,
                            Fid* destFilesDirFid) {
  if (name.empty()) return EINVAL;
  Fid directory;
  // Every error counts as having no such directory, including the EOPNOTSUPP of the default
  // setting, so hiding still goes on.
  if (GetPhantomFilesDirFid(childFid, &directory) != 0) directory = parentFid;
  *destFilesDirFid = directory;

  const std::string hidden = HiddenName(name, childFid);
  const int err = core_.calls().Run(RenameOp{parentFid, directory, name, hidden}, caches_);
  // The child's fid is known here, so the inode table is told directly, without the lookup that
  // Entries::Rename makes. It is told after success alone, since a failed move leaves the old name
  // in force.
  if (err == 0) caches_.GetInodeTable().NoteRenamed(childFid, directory, hidden);
  return err;
}

int HiddenFiles::GetPhantomFilesDirFid(Fid fid, Fid* phantomFilesDirFid) {
  if (!usePhantomFilesDir) return EOPNOTSUPP;
  const Fid volRootFid = VolumeRootFid(fid.cid);
  const LookupOptions inRoot = {.startFid = volRootFid, .resolveLast = false};
  // A link of this name is not followed, and any failure of the lookup leads to the attempt to
  // make the directory.
  if (paths_.LookupFid(kPhantomFilesDirName, phantomFilesDirFid, inRoot) == 0) return 0;
  return entries_.Mkdir(volRootFid, kPhantomFilesDirName, kPhantomFilesDirOptions,
                        phantomFilesDirFid);
}

}  // namespace vekt::fs

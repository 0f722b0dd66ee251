// Making, moving and removing one directory entry.
#pragma once

#include <optional>
#include <string_view>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "file/namespace/entry_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class PathResolver;

// A facet of VekClient. Thread-safe; every call blocks. A name is one component. A reply that lacks
// a fid that the caller asked for is EINVAL. No call purges the fid cache: that is for whoever
// knows the path.
class VEKT_EXPORT Entries {
 public:
  Entries(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths)
      : core_(core), caches_(caches), attrs_(attrs), paths_(paths) {}

  // Makes a regular file from `fattr`'s mode and, with ChunkSizeBit, its chunk size, and opens it.
  // If the name is taken: EISDIR, or EEXIST with `*inode` set to what is there, if the server said.
  [[nodiscard]] int Create(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                           InodeRef* inode, const CreateOptions& options = {});

  // From `fattr`'s mode, subtype and device numbers. `path` may be empty and `respFattr` null.
  // The path is stored only if nothing was forgotten since `asked` (CreateOptions::asked), or
  // without it since the request was made.
  [[nodiscard]] int CreateDevice(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                                 std::string_view path, VekClntFileAttr* respFattr,
                                 const std::optional<CacheForgets>& asked = {});

  // From `fattr`'s mode and key type. With EEXIST `*child` is the entry that has the name.
  [[nodiscard]] int CreateKvStore(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                                  Fid* child);

  // If the name is taken, by
  //   a directory:               EEXIST, and its fid;
  //   a symbolic or volume link: the result of following it;
  //   anything else:             EEXIST, and no fid.
  // A FUSE client always gets EEXIST and the entry's fid. `childAttr` describes the entry itself.
  [[nodiscard]] int Mkdir(Fid parentFid, std::string_view name, const MkdirOptions& options,
                          Fid* childFid, VekClntFileAttr* childAttr = nullptr);

  // These two leave the attributes unwritten if the reply has none.
  [[nodiscard]] int Link(Fid srcFid, Fid dstDirFid, std::string_view linkName,
                         VekClntFileAttr* attrs = nullptr);
  [[nodiscard]] int createSymlink(Fid parentFid, std::string_view target, std::string_view fname,
                                  Fid* childFid = nullptr, VekClntFileAttr* childAttrs = nullptr);

  [[nodiscard]] int Unlink(Fid parentFid, std::string_view name);
  [[nodiscard]] int Rmdir(Fid parentFid, std::string_view name);

  // On a FUSE client an open file's inode follows it to the new name.
  [[nodiscard]] int Rename(Fid srcParentFid, Fid dstParentFid, std::string_view src,
                           std::string_view dst);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& attrs_;
  PathResolver& paths_;
};

}  // namespace vekt::fs

// Making a directory by path.
#pragma once

#include <string_view>

#include "cluster/fid.h"
#include "file/namespace/entry_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class Entries;
class FileCaches;
class PathResolver;

// A facet of VekClient. Thread-safe; blocks.
class VEKT_EXPORT MakeDirs {
 public:
  MakeDirs(ClientCore& core, FileCaches& caches, PathResolver& paths, Entries& entries)
      : core_(core), caches_(caches), paths_(paths), entries_(entries) {}

  // Makes or finds the directory `childName` in `parentName`; with an empty child, only finds the
  // parent. The path starts at `startFid`, or else at the root. With `createIntermediate` its
  // missing directories are made too, writable and searchable by their owner whatever the mode.
  //
  // A directory that exists, or a link to one, counts as made; anything else in the way is ENOTDIR.
  // A bucket directory (`isBucketDir`) must be the entry itself: a symbolic link is ENOTDIR.
  // Directories made before a failure stay.
  [[nodiscard]] int TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                          const MkdirOptions& options, Fid* returnFid,
                                          bool createIntermediate = true,
                                          const Fid* startFid = nullptr);

 private:
  class Traversal;

  ClientCore& core_;
  FileCaches& caches_;
  PathResolver& paths_;
  Entries& entries_;
};

}  // namespace vekt::fs

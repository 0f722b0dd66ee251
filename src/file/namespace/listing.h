// Listing one directory.
#pragma once

#include <string_view>

#include "cluster/fid.h"
#include "file/namespace/listing_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class PathResolver;

// A facet of VekClient. Thread-safe; every call blocks. Records are appended, and those of earlier
// pages stay after a failure. `eod` may be null; on success it receives whether the directory
// ended.
class VEKT_EXPORT Listing {
 public:
  Listing(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths)
      : core_(core), caches_(caches), attrs_(attrs), paths_(paths) {}

  // A volume link gets the fid and attributes of its volume's root, and is left out if that cannot
  // be reached. `dirname` is the directory's path from the root, under which the entries go into
  // the fid cache; it may be empty.
  [[nodiscard]] int Readdir(Fid dirFid, std::string_view dirname, DirRecords* fattrs,
                            const ReaddirOptions& options = {}, bool* eod = nullptr);

  // The entries just as the server gives them, without "." and "..". Touches no cache.
  [[nodiscard]] int ReaddirLite(Fid dirFid, std::string_view dirname, DirRecords* fattrs,
                                const ReaddirLiteOptions& options, bool* eod = nullptr);

 private:
  friend class ReaddirIter;

  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& attrs_;
  PathResolver& paths_;
};

}  // namespace vekt::fs

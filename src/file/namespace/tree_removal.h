// Removing a directory with all that is below it.
#pragma once

#include <string_view>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class Entries;
class FileCaches;
class Listing;
class PathResolver;

// One directory of a tree being removed, by either driver: its name in `parent`, what the name led
// to, and the directory being emptied that listed it (null at the top).
struct RemovalLevel {
  Fid parent;
  std::string_view name;
  Fid fid;
  const RemovalLevel* above = nullptr;

  // A volume link can lead back to a directory, or up into a volume, that is being emptied. Then
  // ELOOP, traced under `who`; else 0.
  [[nodiscard]] int RefuseLoop(const char* who) const;
};

// What a removal may be given as a name: one component, neither "." nor "..". A lookup would walk a
// longer path, perhaps out of the directory, and empty what it found there before the rmdir of the
// name failed.
bool IsRemovableName(std::string_view name);

// Whether a directory below the top, whose emptying ended with `err`, is to be removed by name now.
// If it went before it could be listed, the rmdir tells what has become of its name.
bool RemovesNameAfter(int err, bool listed);

// A facet of VekClient. Thread-safe; every call blocks.
//
// Given a fid alone, a removal empties that directory and keeps it. Given a name, one component
// that may be a link but not ".." or ".", it also removes the entry. Below that it goes by the fids
// that it listed and follows no symbolic link, so it cannot be led out of the tree; a directory
// that it is already inside is ELOOP.
class VEKT_EXPORT TreeRemoval {
 public:
  TreeRemoval(ClientCore& core, FileCaches& caches, PathResolver& paths, Entries& entries,
              Listing& listing)
      : core_(core), caches_(caches), paths_(paths), entries_(entries), listing_(listing) {}

  // Lists each directory whole, empties the volumes mounted in the tree, and stops at the first
  // failure.
  [[nodiscard]] int Rmdirs(Fid parentFid, std::string_view name);
  [[nodiscard]] int Rmdirs(Fid dirFid);

  // Holds one page for each level, enters no volume, and removes all that it can. The result is
  // that of the final rmdir; without a name, the first failure other than ENOENT.
  [[nodiscard]] int RmdirsBatched(Fid parentFid, std::string_view name);
  [[nodiscard]] int RmdirsBatched(Fid dirFid);

 private:
  using Directory = RemovalLevel;
  struct Emptied {
    int err = 0;          // What ended the work early.
    bool listed = false;  // If not, nothing in the directory has been touched.
    int passedOver = 0;   // The first failure that did not end it.
  };
  struct Policy;

  int RemoveNamed(const Policy& policy, Fid parentFid, std::string_view name);
  int RemoveListed(const Policy& policy, const Directory& directory);
  int EmptyOnly(const Policy& policy, Fid dirFid);
  int RemoveEntry(const Policy& policy, const Directory& entry, bool isDirectory);
  Emptied EmptyWhole(const Directory& directory);
  Emptied EmptyByPages(const Directory& directory);

  static const Policy kWhole;
  static const Policy kBatched;

  ClientCore& core_;
  FileCaches& caches_;
  PathResolver& paths_;
  Entries& entries_;
  Listing& listing_;
};

}  // namespace vekt::fs

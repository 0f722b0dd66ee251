// Calling a function for an object and for everything below it.
#pragma once

#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class Listing;
class ReaddirIter;
struct VekClntFileAttr;

// Valid during one call. A symbolic link has its own name, and its target's fid and attributes.
struct DirEntryCtx {
  Listing* vekClnt;      // Of the cluster that holds the object; may be cast to its VekClient.
  const Fid* parentFid;  // Null for the object that the walk started with.
  Fid fid;
  const char* name;  // The whole path.
  VekClntFileAttr* fattr;
  ReaddirIter* iter;
};

using DirEntryCb = int (*)(DirEntryCtx* ctx, void* cbarg);

// Walks depth first, in listing order, on one thread. Follows symbolic links, also into other
// clusters, but does not enter a directory that it is already inside.
//
// A failure does not end the walk, whose result is the first one. A listing that fails, or a link
// that cannot be followed, ends only that directory.
class VEKT_EXPORT ReaddirIter {
 public:
  // Returns the client of the cluster that a path or URI names, or null.
  using Connector = Listing* (*)(const char* uri);
  // For the whole process. Without one, a link into another cluster is EHOSTUNREACH.
  static void SetConnector(Connector connector);

  ReaddirIter(DirEntryCb cb, void* cbarg, bool recursive)
      : cb_(cb), cbarg_(cbarg), recursive_(recursive) {}

  // Called by the function: ends the walk with what this call returns.
  void setShouldAbort(bool shouldAbort) { shouldAbort_ = shouldAbort; }

  // Starts with the object at `path`, which a recursive walk expects to be a directory.
  [[nodiscard]] int ForEachDirEntry(Listing* vekClnt, std::string_view path);
  // Starts with the entries of a directory whose fid is known.
  [[nodiscard]] int ForEachDirEntry(Listing* vekClnt, Fid dirFid, std::string_view path);

 private:
  // An object that the walk has reached.
  struct Place {
    Listing* vekClnt;
    Fid fid;
    std::string path;       // As the caller sees it.
    std::string localPath;  // On the cluster that holds it.
    const Place* parent;
  };

  static int LookupFid(Place* place, VekClntFileAttr* fattr);
  void Visit(const Place& place, VekClntFileAttr* fattr);
  void List(const Place& directory);
  bool VisitEntry(const Place& directory, VekClntFileAttr* record);
  void Note(int err);

  const DirEntryCb cb_;
  void* const cbarg_;
  const bool recursive_;
  bool shouldAbort_ = false;
  int result_ = 0;
};

}  // namespace vekt::fs

// A path on its way through the clusters.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/namespace/stale_retry.h"
#include "file/path/lookup_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class InodeRef;
class VekClient;

// The client that an operation is to use, and the path as that client knows it. One thread.
//
// Whatever follows links fails with ELOOP after too many clusters, and with EHOSTUNREACH for one
// that cannot be connected.
class VEKT_EXPORT PathCursor {
 public:
  PathCursor(VekClient* client, std::string_view path) : client_(client), path_(path) {}

  VekClient* client() const { return client_; }
  VekClient* operator->() const { return client_; }
  const std::string& path() const { return path_; }
  // What precedes the last slash, or "/"; and what follows it. Valid until the cursor moves.
  std::string_view parent() const;
  std::string_view leaf() const;
  // Whether the path has a slash, and a name after it.
  bool NamesAnEntry() const { return path_.find('/') != path_.npos && !leaf().empty(); }
  // Whether slashes follow the last name, which says that the path names a directory.
  bool EndsInSlash() const;
  // For a request on parent() and leaf(), which cannot tell: ENOTDIR when the path ends in a slash
  // and names something that is not a directory; else 0, and without a request when the path has
  // no such slash.
  [[nodiscard]] int CheckNamesDirectory();

  // Runs `step(std::string* trailpath)` until it answers anything but kErrOtherCluster with a trail
  // path, and each time moves there. The trail path must stand for the whole of path().
  template <typename Step>
  [[nodiscard]] int Follow(Step step) {
    for (;;) {
      std::string trailpath;
      const int err = step(&trailpath);
      if (err != kErrOtherCluster || trailpath.empty()) return err;
      if (const int hopErr = MoveTo(trailpath)) return hopErr;
    }
  }

  // One such move.
  [[nodiscard]] int MoveTo(const std::string& trailpath);

  // Follow, for a step that resolves only parent().
  template <typename Step>
  [[nodiscard]] int FollowParent(Step step) {
    return Follow([&](std::string* trailpath) {
      const int err = step(trailpath);
      if (!trailpath->empty()) trailpath->append("/").append(leaf());
      return err;
    });
  }

  [[nodiscard]] int Lookup(Fid* fid, LookupOptions options = {});
  [[nodiscard]] int LookupParent(Fid* fid);
  [[nodiscard]] int Open(InodeRef* inode, bool failIfNotRegular);

  // Runs `lookup`, then `request` on what that found. If the request fails as it would after a
  // stale cache entry, forgets the path and runs both once more. `*lookupFailed` says whose the
  // result is.
  template <typename LookupStep, typename Request>
  [[nodiscard]] int LookupThen(LookupStep lookup, Request request, bool* lookupFailed) {
    int lookupErr = 0;
    const int err = RetryOnceIfStale(
        {ESTALE, ENOENT}, [&] { return (lookupErr = lookup()) != 0 ? 0 : request(); },
        [&] { Forget(); });
    *lookupFailed = lookupErr != 0;
    return *lookupFailed ? lookupErr : err;
  }

  // Drop the path, or its parent, from the name caches.
  void Forget() const;
  void ForgetParent() const;
  // Drops the path and all below it from the fid cache.
  void Purge() const;

 private:
  VekClient* client_;
  std::string path_;
  int hops_ = 0;
};

}  // namespace vekt::fs

// From a path to a fid.
#pragma once

#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/path/lookup_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class PathWalkPlusRequest;
class PathWalkPlusResponse;

// Sets the access time of a link that has just been read. Blocks.
class LinkAtimeUpdater {
 public:
  [[nodiscard]] virtual int UpdateLinkAtime(const Fid& link) = 0;

 protected:
  ~LinkAtimeUpdater() = default;
};

// A facet of VekClient, and the blocking driver of PathWalker. Thread-safe.
class VEKT_EXPORT PathResolver {
 public:
  PathResolver(ClientCore& core, FileCaches& caches, AttrReader& attrs)
      : core_(core), caches_(caches), attrs_(attrs) {}

  // During the client's start-up.
  void SetLinkAtimeUpdater(LinkAtimeUpdater* updater) { atimeUpdater_ = updater; }

  // Asks the servers for whatever part of `path` the caches do not know, and once more for all of
  // it if they prove stale. Besides errno values it returns kErrOtherCluster and ES3Bucket.
  [[nodiscard]] int LookupFid(std::string_view path, Fid* fid, const LookupOptions& options = {});

  // The same, and hands out the last request and its reply, if any was sent; either may be null.
  // After a server's ENOENT its results are those leading components of the request that exist.
  [[nodiscard]] int PathWalk(std::string_view path, Fid* fid, const LookupOptions& options,
                             PathWalkPlusRequest* request, PathWalkPlusResponse* reply);

  // A reply without a target is EINVAL.
  [[nodiscard]] int Readlink(const Fid& link, std::string* target,
                             const CredentialsMsg* userCreds = nullptr);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& attrs_;
  LinkAtimeUpdater* atimeUpdater_ = nullptr;
};

}  // namespace vekt::fs

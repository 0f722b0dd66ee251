// What a symbolic link makes of the path that it stands in.
#pragma once

#include <string>
#include <string_view>

namespace vekt::fs {

struct LinkInPath {
  std::string_view walked;  // Up to and including the link; it holds no other link.
  std::string_view rest;    // What follows it.
  bool fromRoot;            // Whether `walked` starts at the cluster's root.
};

struct RewrittenPath {
  // kErrOtherCluster, with the trail path in `path`; or EINVAL for climbing out of the root.
  int err = 0;
  std::string path;
  bool fromRoot = false;  // Otherwise from where the old path started.
};

// `clusterPath` is "/vekt/" and this cluster's name.
RewrittenPath ProcessSymLink(const LinkInPath& link, std::string_view target,
                             std::string_view clusterPath);

// Appends each component of `rest` to `path`, after a slash.
void AddTrailPath(std::string_view rest, std::string* path);

}  // namespace vekt::fs

#pragma once

#include <optional>
#include <string>

#include "cluster/fid.h"
#include "file/path/cache_forgets.h"

namespace vekt::fs {

class CredentialsMsg;
struct VekClntFileAttr;

// A lookup's two results that are not errno values. Both come with a trail path.
inline constexpr int kErrOtherCluster = 136;  // The trail path is the whole path to look up there.
inline constexpr int ES3Bucket = 40002;  // The fid is the bucket's; the trail path what follows it.

// Failures that callers expect and deal with, and that are therefore traced quietly.
constexpr bool IsQuietLookupError(int err) {
  return err == kErrOtherCluster || err == 20024 || err == 10019;
}

// How to look a path up, and where to put what else is wanted. Every pointer may be null.
struct LookupOptions {
  std::optional<Fid> startFid = {};  // Where the path starts, even an absolute one; else the root.
  bool resolveLast = true;           // Follow a symbolic link that is the last component.
  VekClntFileAttr* fattr = nullptr;
  std::string* trailpath = nullptr;
  bool* attrFromCache = nullptr;              // With fattr: set if the fid came from a cache.
  bool* followedSymlink = nullptr;            // Receives whether it met one, even if it fails.
  const char* username = nullptr;             // Null: the calling thread's user.
  const CredentialsMsg* userCreds = nullptr;  // Sent as they are, in place of either.
  bool isTable = false;
  bool skipCache = false;
  // With fattr: those of a file come from a server, even when the path is cached and this client
  // holds the file open (GetAttrOptions::fileAttrsFromServer).
  bool fileAttrsFromServer = false;
  bool abortAtS3Bucket = false;
  bool tryParentFid = false;  // Look for the path's directory in the fid cache too, as opens do.
  // Receives the caches' forgets as the lookup read them before it read a cache or asked a
  // server, for a caller that is to store what it learns through the fid found.
  CacheForgets* asked = nullptr;
};

}  // namespace vekt::fs

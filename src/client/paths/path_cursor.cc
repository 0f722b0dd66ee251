#include "client/paths/path_cursor.h"

#include "client/connect.h"
#include "client/vek_client.h"
#include "file/path/path_text.h"

namespace vekt::fs {
namespace {

constexpr int kMaxClusterHops = 20;

// The path without the slashes that end it, unless it has nothing else.
std::string_view Trimmed(std::string_view path) {
  const size_t last = path.find_last_not_of('/');
  return last == path.npos ? path : path.substr(0, last + 1);
}

}  // namespace

std::string_view PathCursor::parent() const {
  const size_t slash = path_.rfind('/');
  return slash == 0 || slash == path_.npos ? "/" : std::string_view(path_).substr(0, slash);
}

std::string_view PathCursor::leaf() const {
  return std::string_view(path_).substr(path_.rfind('/') + 1);
}

bool PathCursor::EndsInSlash() const { return Trimmed(path_).size() != path_.size(); }

int PathCursor::CheckNamesDirectory() {
  if (!EndsInSlash()) return 0;
  Fid fid;
  // The walk itself refuses a slash after what is not a directory.
  return Lookup(&fid) == ENOTDIR ? ENOTDIR : 0;
}

// The connection is never released: a stream opened through it may outlive any handle.
int PathCursor::MoveTo(const std::string& trailpath) {
  if (++hops_ > kMaxClusterHops) return ELOOP;
  VekClient* const next = connectPath(trailpath.c_str());
  if (next == nullptr) return EHOSTUNREACH;
  client_ = next;
  path_ = PathWithinCluster(trailpath);
  return 0;
}

int PathCursor::Lookup(Fid* fid, LookupOptions options) {
  return Follow([&](std::string* trailpath) {
    options.trailpath = trailpath;
    if (options.fattr != nullptr) options.fattr->InitZero();
    return client_->LookupFid(path_, fid, options);
  });
}

int PathCursor::LookupParent(Fid* fid) {
  return FollowParent([&](std::string* trailpath) {
    return client_->LookupFid(parent(), fid, {.trailpath = trailpath});
  });
}

int PathCursor::Open(InodeRef* inode, bool failIfNotRegular) {
  return Follow([&](std::string* trailpath) {
    return client_->Open(path_, inode,
                         {.failIfNotRegular = failIfNotRegular, .trailpath = trailpath});
  });
}

void PathCursor::Forget() const { client_->DeletePathFromCache(path_); }

void PathCursor::ForgetParent() const { client_->DeletePathFromCache(parent()); }

void PathCursor::Purge() const { client_->PurgeFidCacheEntries({std::string_view(path_)}); }

}  // namespace vekt::fs

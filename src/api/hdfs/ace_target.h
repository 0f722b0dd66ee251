// The object whose access control expressions a path stands for.
#pragma once

#include <functional>
#include <string_view>

#include "client/paths/path_cursor.h"
#include "cluster/fid.h"
#include "file/inode/file_attr.h"

namespace vekt::fs {

// Follows the path into other clusters, and a final link to at most MAX_SYMLINK_HEIGHT links in a
// row. One thread.
class AceTarget {
 public:
  enum Purpose { kGet, kSet, kDelete };  // Decides only how failures are traced.

  AceTarget(VekClient* client, std::string_view path, Purpose purpose, int symLinkHeight)
      : at_(client, path), purpose_(purpose), height_(symLinkHeight) {}

  // Finds the object and returns request(); once more if either meets a stale cache entry.
  [[nodiscard]] int Resolve(const std::function<int()>& request);

  // These describe the object from the request on.
  const PathCursor& at() const { return at_; }
  const Fid& fid() const { return fid_; }
  const VekClntFileAttr& attr() const { return attr_; }
  bool canHaveAces() const { return attr_.isRegular() || attr_.isDirectory(); }
  // The text of the last link followed; empty if the path named the object itself.
  const std::string& linkText() const { return linkText_; }
  // Whether the error is the request's, and not that of finding the object.
  bool requestFailed() const { return stage_ == kRequest; }

 private:
  enum Stage { kLookup, kGetAttr, kReadlink, kRequest };

  int Visit(const std::function<int()>& request);
  int FollowLink();
  void TraceFailure(int err) const;

  PathCursor at_;
  const Purpose purpose_;
  int height_;
  bool resolveLast_ = false;
  Stage stage_ = kLookup;
  Fid fid_;
  VekClntFileAttr attr_;
  std::string linkText_;
};

}  // namespace vekt::fs

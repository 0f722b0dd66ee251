// What a removal native resolves before it removes: the directory that holds the name, and the
// object. The file-system and key-value natives share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/inode/file_attr.h"

namespace vekt::fs {

class PathCursor;
class VekClient;

struct RemoveTarget {
  Fid parent;
  Fid fid;
  VekClntFileAttr fattr;
};

// What precedes the last "/", "" when that is the first character.
inline std::string_view BeforeLastSlash(std::string_view path) {
  return path.substr(0, path.rfind('/'));
}

// Resolves `at` from `startFid`, or from the cluster's root. A stale or missing answer for the name
// drops the path and its parent part from the caches, and one for the attributes the path alone;
// each leads to one more resolution. With a `trailPath`, a path into another cluster fails with
// 136 and the trail to the object there.
[[nodiscard]] int ResolveForRemove(VekClient* client, const PathCursor& at,
                                   const std::optional<Fid>& startFid, std::string* trailPath,
                                   RemoveTarget* target);

}  // namespace vekt::fs

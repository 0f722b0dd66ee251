// The rename of the path natives: the file-system and key-value natives run the same steps, from
// the cluster's root or from a directory of their own, and differ only in what the rules below
// name. Any thread; it keeps nothing between calls.
//
// A pass resolves the source's directory, then the destination (a directory to move into, else
// the directory that will hold the new name), and sends one rename. A stale or missing answer to
// the rename drops the source from the caches and leads to one more pass; after a last such
// answer the destination is looked at, and the moved object found there counts as done.
#pragma once

#include <optional>
#include <string>

#include "cluster/fid.h"

namespace vekt::fs {

class PathCursor;
class VekClient;

struct MoveRules {
  // Where every path is resolved from; the cluster's root when empty.
  std::optional<Fid> startFid;
  // The key-value form: the parents' last components are not followed, the moved object is
  // looked up on each pass just before its request (from the caches, a failure keeping what an
  // earlier pass found) instead of once from the servers before the first, the retry drops only
  // the source path, and the check afterwards looks where the last pass sent the object,
  // following a link there. Traces go to single records rather than long lines.
  bool keyValue = false;
};

// Moves `src` into the directory `dst` under its own name, or to `dst` itself. 0 or a positive
// error; 22 for a source without a name after its last "/" or a destination without any "/". With
// a `trailPath`, a path into another cluster fails with 136 and the trail to the object there.
[[nodiscard]] int MoveEntry(VekClient* client, const PathCursor& src, const PathCursor& dst,
                            const MoveRules& rules, std::string* trailPath = nullptr);

}  // namespace vekt::fs

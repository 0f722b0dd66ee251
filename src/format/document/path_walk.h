#pragma once

#include "format/document/document.h"
#include "format/document/field_path.h"

namespace vekt::fs {

// Follows a path down a tree. `visit(doc, segment)` returns the document in which the next segment
// applies, or null to stop. Returns 0, or EINVAL where the path is malformed.
template <typename Visit>
[[nodiscard]] int WalkPath(Document* doc, JsonFieldNameParser* path, Visit visit) {
  while (doc != nullptr) {
    PathSegment segment;
    if (int err = path->Next(&segment)) return err;
    // An array takes a name as a position too, and the parser has checked only indexes.
    if (doc->IsArray() && ParseArrayPosition(segment.name) > INT32_MAX) return EINVAL;
    doc = visit(doc, segment);
  }
  return 0;
}

}  // namespace vekt::fs

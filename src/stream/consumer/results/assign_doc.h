// The assignment document of a consumer group's row for one topic, as the listing of a stream's
// groups reads it: the partition count under "nFeeds" and, for each partition, the member id of its
// owner under the partition's key. Reads nothing but the document. Reentrant.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

class AssignInfo;
class JsonValue;

// Fills `info`'s consumers (client ids, each with its partitions in order) from `value`, the
// row's assignment family; EIO, traced under the row's `key`, and no consumers when it is no
// document, does not hold a whole assignment, or names an owner whose client id holds a NUL byte.
[[nodiscard]] int DecodeAssignment(const JsonValue* value, StringRef key, AssignInfo* info);

}  // namespace vekt::fs

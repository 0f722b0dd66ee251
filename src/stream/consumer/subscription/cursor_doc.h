// A group's committed cursor of one partition, as its row's cursor family holds it: the offset the
// group reads next under "cursor", and the commit's metadata. Reads nothing but the document.
// Reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_ref.h"

namespace vekt::fs {

class JsonValue;

// `cursors` is the cursor family of the row under `key`, null when the row has none; `found` says
// whether the row was there. ENOMSG for no row, EINVAL for a family that is no map or holds no
// offset (traced under `key`); else 0 with the offset. The metadata, when asked for and present,
// is copied either way.
[[nodiscard]] int DecodeCursor(StringRef key, bool found, const JsonValue* cursors, int64_t* offset,
                               std::string* metadata);

}  // namespace vekt::fs

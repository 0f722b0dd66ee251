// The document that stands for a column family deleted as a whole in a document row: an empty
// root whose update and delete times are those of the row.
#pragma once

#include <string_view>

namespace vekt::fs {

// Built once, on first use; any thread.
std::string_view JsonFamilyDeleteMarker();

}  // namespace vekt::fs

// The document that the document-table puts send as the value of a column family that is to be
// deleted whole: an empty root whose update and delete times are the reference time. Built once
// per process on first use; read-only afterwards, from any thread.
#pragma once

#include <string_view>

namespace vekt::fs {

// Empty if it could not be serialised, which the trace log says.
std::string_view FamilyDeleteDocument();

}  // namespace vekt::fs

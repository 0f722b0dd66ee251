// The conditions under which topic and cursor rows are written: the row must not (or must) exist,
// a long field of the stored document compares so with a value, or either of two conditions holds.
// The table server evaluates them as part of a conditional put. Reentrant.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

enum CompareOpProto : int;
class Arena;
class FilterMsg;

// `familyId` is unused: the condition is on the row as a whole.
void BuildFilterForDocExistence(FilterMsg* filter, bool ifExists, int familyId);

// The value at `fieldName` in the family's document compared by `op` with `lvalue`, held as the
// document {"X": lvalue} in its stored form. `arena` holds that document during the call.
void BuildFilterForLongValueMatch(FilterMsg* filter, CompareOpProto op, int familyId,
                                  StringRef fieldName, int64_t lvalue, Arena* arena);

// Passes when either member does; both are copied.
void BuildFilterUnion(FilterMsg* dfilter, const FilterMsg& sfilter1, const FilterMsg& sfilter2);

}  // namespace vekt::fs

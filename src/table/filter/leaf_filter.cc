/*
 * Turns a parsed filter call into its message by way of the class table. createFilter finds the
 * row for an id and wraps it in a LeafFilter; getFilterMsg later checks the number of arguments
 * against that row and then runs the row's build function. A refused count is reported in the
 * wording that the row selects.
 */
#include "table/filter/leaf_filter.h"

#include <cstdio>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

// kAny ignores the count field, and so do the last two rules. For kNonZeroEven, 0 and 3 arguments
// fail while 2 and 4 pass; for kFourOrSix, 5 fails.
bool CountPasses(ArgumentCount count, size_t given) {
  switch (count.rule) {
    case ArgumentCount::kAny:
      return true;
    case ArgumentCount::kExactly:
      return given == count.count;
    case ArgumentCount::kAtMost:
      return given <= count.count;
    case ArgumentCount::kAtLeast:
      return given >= count.count;
    case ArgumentCount::kNonZeroEven:
      return given != 0 && given % 2 == 0;
    case ArgumentCount::kFourOrSix:
      return given == 4 || given == 6;
  }
  return false;
}

// The row's words matter only for kExactly and kAtMost; the other rules that can refuse return
// early with fixed wording.
void TraceWrongCount(const LeafClass& leafClass, size_t given) {
  const std::string_view name = leafClass.name;
  const int expected = leafClass.count.count;
  switch (leafClass.count.rule) {
    case ArgumentCount::kNonZeroEven:
      VEKT_TRACE(LibHbaseApi, Err,
                 "Error: Filter '%s' num args %d invalid, expected non-zero multiple of 2", name,
                 given);
      return;
    case ArgumentCount::kFourOrSix:
      // A string_view need not end in a null, so the length is passed with the pointer.
      printf("ERROR: Filter '%.*s' num args %zu invalid, expected 4 or 6\n",
             static_cast<int>(name.size()), name.data(), given);
      return;
    case ArgumentCount::kAtLeast:
      VEKT_TRACE(LibHbaseApi, Err, "Filter '%s' num args %d invalid, expected at least %d", name,
                 given, expected);
      return;
    default:
      break;
  }
  switch (leafClass.count.words) {
    case ArgumentCount::kPlain:
      VEKT_TRACE(LibHbaseApi, Err, "Filter '%s' num args %d invalid, expected %d", name, given,
                 expected);
      break;
    case ArgumentCount::kUpperError:
      VEKT_TRACE(LibHbaseApi, Err, "ERROR: Filter '%s' num args %d invalid, expected %d", name,
                 given, expected);
      break;
    case ArgumentCount::kMixedError:
      VEKT_TRACE(LibHbaseApi, Err, "Error: Filter '%s' num args %d invalid, expected %d", name,
                 given, expected);
      break;
  }
}

}  // namespace

// A kept message is returned without a new check. Otherwise the count must pass before build runs,
// because build relies on it.
FilterMsg* LeafFilter::getFilterMsg() {
  if (FilterMsg* kept = keptFilterMsg()) return kept;
  if (!CountPasses(class_.count, args_.size())) {
    TraceWrongCount(class_, args_.size());
    return nullptr;
  }
  return class_.build(*this);
}

// The filter keeps a reference to the row, so the row must outlive it.
std::unique_ptr<LeafFilter> createFilter(uint32_t id) {
  const LeafClass* leafClass = FindLeafClass(id);
  return leafClass != nullptr ? std::make_unique<LeafFilter>(*leafClass) : nullptr;
}

}  // namespace vekt::fs

// The source families of a changelog topic, merged with a list a caller offers again: families new
// to the topic are added, a renamed family takes its new name, and families the caller leaves out
// stay. Both lists are in ascending order of id, each id once; so is the result. Reentrant.
#pragma once

#include <span>
#include <vector>

#include "vekt/export.h"

namespace vekt::fs {

class ColumnFamily;
class RunnelTopicMetaEntryTag;

// Clears `newTag` and gives it the merged families alone. True when a family was added or renamed;
// a change of JSON path alone is no change worth writing. A family whose path only the stored list
// had comes out with a present, empty path.
VEKT_EXPORT bool MergeColumnFamily(std::span<const ColumnFamily> cfListA,
                                   const RunnelTopicMetaEntryTag& mtTagB,
                                   RunnelTopicMetaEntryTag* newTag);

// A caller's list in the order the merge needs: sorted by id into `sorted`. EINVAL for an id given
// twice, which no order can place.
[[nodiscard]] VEKT_EXPORT int SortFamilyList(std::span<const ColumnFamily> families,
                                             std::vector<ColumnFamily>* sorted);

}  // namespace vekt::fs

#pragma once

#include <cstdint>

namespace vekt::fs {

class SpillMapEntry;

// Copies `source` into `destination` (they may be one object) and marks each file id of it that
// lies in container `cid` with the container id 0xFFFFFFFF: the spill file's, always made
// present, and a backing bucket's when there is one.
void LocalizeSpillMapEntry(SpillMapEntry* destination, const SpillMapEntry& source, uint32_t cid);

}  // namespace vekt::fs

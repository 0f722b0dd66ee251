// The times of a row as a spill stores them: relative to the spill's base time, so that they stay
// small. The base row time is stored as base time − its time; each root time as base row time −
// that time, its uniq likewise, and one equal to the base row time is left out. All arithmetic
// wraps, so any times survive the round trip.
#pragma once

#include <cstdint>

namespace vekt::fs {

class RowIndexHeader;

void ToRelativeRowTimes(const RowIndexHeader& header, uint64_t baseTime, RowIndexHeader* relative);
// In place; afterwards the base row time and the three root times are present.
void ToAbsoluteRowTimes(uint64_t baseTime, RowIndexHeader* header);

}  // namespace vekt::fs

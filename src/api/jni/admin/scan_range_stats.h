// The estimate of a key range's statistics from a table's own: its rows and bytes shared out
// evenly over its tablets. Pure; any thread.
#pragma once

#include <cstdint>

#include "proto/dbserver.pb.h"

namespace vekt::fs {

// The statistics of `tablets` of the `total` tablets of a table whose statistics are `full`:
// `tablets` tablets, and the rows and size scaled by `tablets` / `total`, the product formed
// first, unsigned 64-bit and truncating. A total of 0 spreads nothing: 0 rows and 0 bytes.
inline TableBasicStats ScanRangeStats(const TableBasicStats& full, uint64_t tablets,
                                      uint64_t total) {
  TableBasicStats range;
  range.set_numtablets(tablets);
  range.set_numrows(total == 0 ? 0 : full.numrows() * tablets / total);
  range.set_size(total == 0 ? 0 : tablets * full.size() / total);
  return range;
}

}  // namespace vekt::fs

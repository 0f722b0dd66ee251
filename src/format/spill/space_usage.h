#pragma once

#include <cstdint>

#include "format/rowcol/row_meta.h"

namespace vekt::fs {

class SpaceUsage;

// The space and rows of a spill as they are gathered, before they go into its map entry. Blocks
// are 8 KiB.
class DBSpaceUsage {
 public:
  void Reset();
  void AddNumRows(int64_t n) { numRows_ += n; }
  void AddNumRowsWithDelete(int64_t n) { numRowsWithDelete_ += n; }
  void AddNumRowsWithHasDeletes(int64_t n) { numRowsWithHasDeletes_ += n; }
  void AddNumBlocks(int64_t logical, int64_t physical) {
    numLogicalBlocks_ += logical;
    numPhysicalBlocks_ += physical;
  }
  void CopyTo(SpaceUsage* to, bool wantTimeRange) const;

  int64_t numLogicalBlocks_ = 0;
  int64_t numPhysicalBlocks_ = 0;
  int64_t numRows_ = 0;
  int64_t numRowsWithDelete_ = 0;
  int64_t numRowsWithHasDeletes_ = 0;
  int64_t numRemoteBlocks_ = 0;
  int64_t numSpills_ = 0;
  int64_t numSegments_ = 0;
  bool hasValidRowsWithDelete_ = true;
  bool hasValidSegmentCount_ = true;
  bool hasDeltaTimeRange_ = false;
  bool hasValidRowsWithHasDeletes_ = true;
  DBTimeRange timeRange_;
};

}  // namespace vekt::fs

// What a buffered put costs its buffer, and the largest a row may be.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "table/request/api_common.h"

namespace vekt::fs {

// The room a put takes in a buffer: its bytes, one per family and 7 per cell. The one estimate
// that both the buffers' page count and a conditional update's reservation use, so that the
// encoder never needs more than was reserved for an honest row.
inline int64_t PutSizeEstimate(ApiCommonPut& put) {
  return int64_t{put.getRowSize()} + put.getNumFamilies() + int64_t{7} * put.getNumCells();
}

// The largest estimate that a row, or the mutations of one row, may have.
constexpr int64_t kMaxBufferedRowBytes = 2'147'483'646;

}  // namespace vekt::fs

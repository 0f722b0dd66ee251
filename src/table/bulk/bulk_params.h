// How a bulk load divides its memory budget: the size at which a spill is closed, how many written
// spills one import carries, how many closed spills may wait to be written, and how many worker
// threads write and import them. Free of I/O.
#pragma once

#include <cstdint>

namespace vekt::fs {

inline constexpr uint32_t kMaxBulkLoadWorkers = 32;

struct BulkLoadParams {
  uint32_t flushSize = 0;         // A spill past this many bytes takes no further row.
  uint32_t numSpillsToLoad = 0;   // Spills per import request.
  uint32_t maxFlushPending = 0;   // Closed spills waiting to be written.
  uint32_t numWorkerThreads = 0;  // 1 to kMaxBulkLoadWorkers.
};

// From the budget `queueSize` in bytes. The pending spills take half of it; a budget too small for
// one worker or one pending spill still gets one of each, and one too large for the thread slots
// gets them all.
BulkLoadParams DeriveBulkLoadParams(uint64_t queueSize, bool incremental);

}  // namespace vekt::fs

/*
 * Splits a byte budget by integer division and clamps the resulting counts.
 */
#include "table/bulk/bulk_params.h"

#include <algorithm>

namespace vekt::fs {

BulkLoadParams DeriveBulkLoadParams(uint64_t queueSize, bool incremental) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t flushSize = incremental ? 32 * kMiB : 2 * kMiB;
  const uint64_t perWorker = incremental ? 128 * kMiB : 64 * kMiB;
  BulkLoadParams params;
  params.flushSize = static_cast<uint32_t>(flushSize);
  params.numSpillsToLoad = incremental ? 1 : 16;
  // Clamped in 64 bits before the cast, which could otherwise wrap. A full load with 256 MiB gets
  // 64 pending spills and 4 workers; an incremental one gets 4 and 2.
  params.maxFlushPending =
      static_cast<uint32_t>(std::clamp<uint64_t>(queueSize / 2 / flushSize, 1, UINT32_MAX));
  params.numWorkerThreads =
      static_cast<uint32_t>(std::clamp<uint64_t>(queueSize / perWorker, 1, kMaxBulkLoadWorkers));
  return params;
}

}  // namespace vekt::fs

// The flush-wait locks: one process-wide table of mutexes, each the put lock of every table whose
// fid falls on it. It keeps a table's buffer lookups and insertions apart from the flushes of its
// buffers, and lets a caller put a batch of rows that no flush of the table comes between (the
// embedding server's). Tables whose fids fall on the same entry share its lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

inline constexpr uint32_t kNumFlushWaitLocks = 97;

// ((cid << 4) + cinum + uniq) mod 97, in 32-bit arithmetic that wraps.
constexpr uint32_t HashToFWL(const Fid& fid) {
  return ((fid.cid << 4) + fid.cinum + fid.uniq) % kNumFlushWaitLocks;
}

// The lock of the table whose primary fid is `fid`. Lives as long as the process.
VEKT_EXPORT std::mutex& GetFWLock(const Fid& fid);

}  // namespace vekt::fs

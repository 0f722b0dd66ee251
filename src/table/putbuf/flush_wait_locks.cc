#include "table/putbuf/flush_wait_locks.h"

#include <array>

#include "base/no_destructor.h"

namespace vekt::fs {

namespace {

// A line each, so that tables busy on neighbouring locks do not share one.
struct alignas(64) FlushWaitLock {
  std::mutex m;
};

}  // namespace

std::mutex& GetFWLock(const Fid& fid) {
  // Flushers may still take one while the process exits.
  static NoDestructor<std::array<FlushWaitLock, kNumFlushWaitLocks>> fwlTab;
  return (*fwlTab)[HashToFWL(fid)].m;
}

}  // namespace vekt::fs

#include "table/data/index_sync.h"

#include <algorithm>
#include <limits>

namespace vekt::fs {

IndexSyncState JudgeIndexSync(int64_t maxPutTs, std::span<const int64_t> lastReplicated) {
  if (lastReplicated.empty()) return {};
  int64_t oldest = std::numeric_limits<int64_t>::max();
  int64_t newest = maxPutTs;
  for (const int64_t at : lastReplicated) {
    oldest = std::min(oldest, at);
    newest = std::max(newest, at);
  }
  if (newest <= oldest) return {};
  // The times come from servers; a wild one must not overflow the difference.
  const uint64_t lag = static_cast<uint64_t>(newest) - static_cast<uint64_t>(oldest);
  const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return {.caughtUp = false, .waitMillis = static_cast<int64_t>(std::min(lag, max))};
}

}  // namespace vekt::fs

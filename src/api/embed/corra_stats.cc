// Where the embedding server counts: its area of the node's statistics segment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "base/stats.h"

namespace vekt::fs {
namespace {

// The node's segment, keyed by the file server's port, which other processes attach.
constexpr int kSegmentBytes = 212872;
constexpr uint16_t kSegmentMode = 0644;
static_assert(offsetof(Stats, corra) == 6256 && sizeof(Stats) == 6528);

}  // namespace
}  // namespace vekt::fs

void InitCorraStats(uint64_t* dizCorraStats) {
  using vekt::fs::Stats;
  if (dizCorraStats == nullptr) return vekt::fs::Refuse("InitCorraStats", EINVAL, nullptr, nullptr);
  const int key = Stats::GetFsrvPort();
  Stats* stats = Stats::AttachShm(key, vekt::fs::kSegmentBytes, vekt::fs::StatsProcessIdCORRA);
  if (stats == nullptr) {
    stats = Stats::CreateShm(key, vekt::fs::kSegmentBytes, vekt::fs::StatsProcessIdCORRA,
                             vekt::fs::kSegmentMode);
  }
  if (stats == nullptr) {
    // The counters then stay private to the process, which keeps them to its end.
    VEKT_TRACE(Client, Err, "InitCorraStats: no statistics segment of key %d", key);
    stats = new Stats{};
  }
  vekt::fs::SetServerStats({stats, 1});
  *dizCorraStats = reinterpret_cast<uintptr_t>(&stats->corra);
}

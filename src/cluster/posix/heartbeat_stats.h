#pragma once

namespace vekt::fs {

struct Stats;
namespace zivu {
class FileServerHeartbeatStats;
}

// Reports the host's figures from the statistics segment: levels as they are, counters as their
// change since the previous call in this process. Thread-safe.
void FillHeartbeatStats(Stats& segment, zivu::FileServerHeartbeatStats* report);

}  // namespace vekt::fs

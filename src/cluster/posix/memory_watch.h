#pragma once

#include <cstdint>
#include <mutex>

#include "vekt/export.h"

namespace vekt::fs {

namespace zivu {
class FileServerHeartbeatStats;
}

// Holds a process with a configured heap size to it: raises an alarm that heartbeats report, and
// ends the process well above that. Thread-safe after InitMemoryThresholds.
class VEKT_EXPORT MemoryWatch {
 public:
  // From NFS4_HEAPSIZE (megabytes; EINVAL if it is no number), then from the configured share of
  // the host's memory, which takes precedence. With neither there are no checks.
  [[nodiscard]] int InitMemoryThresholds();

  // Compares the resident size with the thresholds. Exits with status 0 above the highest.
  void CheckMemoryThresholds();

  // With NFS4_HEAPSIZE: checks at the first heartbeat and every 60th after, and reports the alarm.
  bool tracksHeartbeats() const { return nfs4TrackMem_; }
  void PopulateMemoryStats(zivu::FileServerHeartbeatStats* report);

 private:
  // In kilobytes. The alarm is raised above its threshold and cleared only below the heap size.
  uint64_t maxHeapMemKB_ = 0;
  uint64_t highMemThresholdKBToAlarm_ = 0;
  uint64_t highMemThresholdKBToDie_ = 0;
  bool nfs4TrackMem_ = false;

  std::mutex mutex_;  // Guards the rest.
  uint64_t currVmUsageKB_ = 0;
  bool highMemUsage_ = false;
  uint64_t heartbeats_ = 0;
};

}  // namespace vekt::fs

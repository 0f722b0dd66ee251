/*
 * Keeps a process within memory limits by comparing its resident size with three rising marks:
 * heap size, alarm and exit. The marks are set once at start-up and then read without the lock. A
 * check updates the alarm flag and last figure under the mutex, and heartbeats both trigger checks
 * and copy a raised alarm into their report.
 */
#include "cluster/posix/memory_watch.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/host.h"
#include "cluster/settings/host_info.h"
#include "cluster/settings/settings.h"
#include "proto/zivu.pb.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// In kilobytes, so this is 4 GiB.
constexpr uint64_t kLeastDieThresholdKB = 4 << 20;
constexpr uint64_t kHeartbeatsPerCheck = 60;

std::optional<uint64_t> ResidentKB() {
  VMInfo info;
  if (const int err = GetVMInfo(&info)) {
    VEKT_TRACE(Cidcache, Err, "unable to get current memrory usage, err: %d", err);
    return std::nullopt;
  }
  return info.vmRSS;
}

}  // namespace

int MemoryWatch::InitMemoryThresholds() {
  if (const char* text = getenv("NFS4_HEAPSIZE")) {
    // Parsing stops at the first character that is no digit: "512m" gives 512, "abc" gives 0 and
    // so EINVAL.
    const uint32_t megabytes = strtoul(text, nullptr, 10);
    if (megabytes == 0) return EINVAL;
    maxHeapMemKB_ = uint64_t{megabytes} * 1024;
    // 1000 MB gives a heap of 1024000 KB, an alarm above 1126400 and an exit above 1331200.
    highMemThresholdKBToAlarm_ = maxHeapMemKB_ * 110 / 100;
    highMemThresholdKBToDie_ = maxHeapMemKB_ * 130 / 100;
    nfs4TrackMem_ = true;
  }
  if (const uint64_t percent = g_settings.highMemoryThresholdPercentageToDie) {
    const uint64_t share = static_cast<uint64_t>(GetPhysMemMb()) * percent / 100 * 1024;
    // Half as much again as the present resident size keeps a process that is already large from
    // starting above its limit. With 65536 MB and 10 percent the share is 6553 MB, or 6710272 KB,
    // which exceeds the 4 GiB floor.
    highMemThresholdKBToDie_ =
        std::max({kLeastDieThresholdKB, ResidentKB().value_or(0) * 3 / 2, share});
    highMemThresholdKBToAlarm_ = highMemThresholdKBToDie_ * 8 / 10;
    maxHeapMemKB_ = highMemThresholdKBToDie_ * 6 / 10;
    VEKT_TRACE(Cidcache, Info, "highMemThresholdKBToDie_ is set to %lu", highMemThresholdKBToDie_);
  }
  return 0;
}

void MemoryWatch::CheckMemoryThresholds() {
  if (maxHeapMemKB_ == 0) return;
  std::lock_guard lock(mutex_);
  std::optional<uint64_t> rss = ResidentKB();
  if (!rss) return;
  if (*rss <= highMemThresholdKBToAlarm_) {
    // Between heap size and alarm mark the flag stays as it was, so usage hovering near the mark
    // does not make it flicker.
    if (*rss < maxHeapMemKB_) highMemUsage_ = false;
    currVmUsageKB_ = *rss;
    return;
  }

  VEKT_TRACE(Cidcache, Info,
             "High memory usage detected, performing trim vmRSS: %luKB, threshAlarm: %luKB, "
             "threshDie: %luKB",
             *rss, highMemThresholdKBToAlarm_, highMemThresholdKBToDie_);
  malloc_trim(0);
  // Trimming can hand free heap pages back to the kernel, so only the second reading decides on
  // alarm or exit.
  rss = ResidentKB();
  if (!rss || *rss <= highMemThresholdKBToAlarm_) return;
  if (*rss > highMemThresholdKBToDie_) {
    VEKT_TRACE(Cidcache, Err,
               "shutdown due to extremely high memory usage, vmRSS: %luKB, threshDie: %luKB", *rss,
               highMemThresholdKBToDie_);
    GT().Dump();
    fflush(stdout);
    exit(0);
  }
  VEKT_TRACE(Cidcache, Err,
             "Raising high memory usage alarm, vmRSS: %luKB, threshAlarm: %luKB, threshDie: %luKB",
             *rss, highMemThresholdKBToAlarm_, highMemThresholdKBToDie_);
  currVmUsageKB_ = *rss;
  highMemUsage_ = true;
}

void MemoryWatch::PopulateMemoryStats(zivu::FileServerHeartbeatStats* report) {
  std::unique_lock lock(mutex_);
  if (heartbeats_++ % kHeartbeatsPerCheck == 0) {
    // The check takes the same mutex, which is not recursive; calling it with the lock held would
    // deadlock.
    lock.unlock();
    CheckMemoryThresholds();
    lock.lock();
  }
  if (!highMemUsage_) return;
  report->set_fsrvmemoryusagehigh(true);
  report->set_fsrvmemoryusagemb(currVmUsageKB_ >> 10);
  report->set_fsrvmemoryhighthresholdmb(highMemThresholdKBToAlarm_ >> 10);
}

}  // namespace vekt::fs

// Whether the secondary indexes of one tablet range have caught up with a put time. The owner
// makes one tracker per range and queues it on its client's IndexSyncTrackers, whose thread hands
// it to the write queue's flushers for a check whenever its pause has passed; a check that finds
// the indexes behind queues it again, with twice the pause, up to 5 s. It ends done, failed (its
// `err`) or aborted.
//
// Thread-safe. The owner polls IsDone, EstimatedWaitMs and err from any thread, and ends every
// tracker it queued with Abort before destroying it. Lock order: the queue's lock, then mtx_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "table/tablet/tablet_entry.h"
#include "vekt/export.h"

namespace vekt::fs {

class ApiCommonIndexSyncStateTracker;
class CredentialsMsg;
class IndexSyncTrackers;
class TableState;

class VEKT_EXPORT TabletSyncStateTracker {
 public:
  static constexpr int32_t kFirstWaitIntervalUS = 300'000;
  static constexpr int32_t MAX_PERIODIC_TRACKER_WAIT_INTERVAL = 5;  // Seconds.

  // For the keys [startKey, endKey) of `tablet`, whose indexes must reach `maxPutTs`, checked with
  // the calling thread's credentials; a caller without usable credentials gets a tracker that has
  // failed with their error. `table` and `trackers` must outlive it; `parent` may be null.
  TabletSyncStateTracker(IndexSyncTrackers& trackers, TableState& table,
                         ApiCommonIndexSyncStateTracker* parent, std::string startKey,
                         std::string endKey, TabletEntry tablet, int64_t maxPutTs);
  TabletSyncStateTracker(const TabletSyncStateTracker&) = delete;
  TabletSyncStateTracker& operator=(const TabletSyncStateTracker&) = delete;
  // Only once it is done or aborted: it is then on no list, and no check holds it.
  ~TabletSyncStateTracker();

  // A check has succeeded, and the indexes are caught up or have reached the put time.
  bool IsDone() const;
  // The owner's guess of the wait, in milliseconds: 0 once caught up, else the lag in put time;
  // but half the pause before the next check, in thousands, when that pause is shorter than the
  // lag. The units differ as they always have, and the owner relies on the figures.
  int64_t EstimatedWaitMs() const;
  bool IsAborted() const { return isAborted_; }
  // Stops the tracker and waits until no thread will touch it: at once if it is done or aborted,
  // else until its check ends or the client's tracker thread lets it go, which this wakes.
  void Abort();

  // The last check's result: 0, an errno, or negative when no server could be found. ESHUTDOWN
  // for a tracker that its closing client let go.
  int err() const;
  uint32_t numChecks() const { return numChecks_; }
  int64_t maxPutTs() const { return maxPutTs_; }
  int64_t minReplTs() const { return minReplTs_; }
  // When the next check falls due, on the monotonic clock.
  uint64_t waitTillMicros() const;
  const std::string& startKey() const { return startKey_; }
  const std::string& endKey() const { return endKey_; }
  const TabletEntry& tabletEntry() const { return tablet_; }

  // One check, on a write-queue flusher thread, of a tracker that is on no list.
  static void CheckTabletSyncState(TabletSyncStateTracker* tracker);

  // The owner's list of its trackers; the owner guards it.
  TabletSyncStateTracker* activeNext = nullptr;

 private:
  friend class IndexSyncTrackers;

  // Records a completed check: the next falls due after the present pause, which then doubles.
  void Touch();
  // For good, with `err` unless the last check left one.
  void MarkAborted(int err = 0);

  IndexSyncTrackers& trackers_;
  TableState& table_;
  ApiCommonIndexSyncStateTracker* const parent_;
  const std::string startKey_;
  const std::string endKey_;
  const TabletEntry tablet_;
  const int64_t maxPutTs_;
  const std::unique_ptr<CredentialsMsg> creds_;

  mutable std::mutex mtx_;  // Guards the fields up to the atomics, and the waits on cv_.
  std::condition_variable cv_;
  uint64_t waitTill_;
  int32_t waitIntervalUS_ = kFirstWaitIntervalUS;
  int err_ = 0;
  // Written under mtx_, read without it.
  std::atomic<bool> shouldAbort_ = false;
  std::atomic<bool> isAborted_ = false;
  std::atomic<bool> replicaCaughtUp_ = false;
  std::atomic<int64_t> minReplTs_ = 0;
  std::atomic<uint32_t> numChecks_ = 0;

  // The client's list of waiting trackers; its lock guards them.
  TabletSyncStateTracker* idleNext_ = nullptr;
  TabletSyncStateTracker* idlePrev_ = nullptr;
};

}  // namespace vekt::fs

// The owner of the per-tablet trackers of one wait from Java for a table's secondary indexes:
// the key ranges written, cut at the tablets' ends, an empty range end meaning the table's end.
// Java polls it and releases it; a tracker that finds its tablet moved or split hands its range
// back, on a flusher thread, to be tracked again. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "table/request/api_common.h"

namespace vekt::fs {

class IndexSyncTrackers;
class TableState;
class TabletSyncStateTracker;

class VektJniIndexSyncStateTracker final : public ApiCommonIndexSyncStateTracker {
 public:
  VektJniIndexSyncStateTracker(IndexSyncTrackers& trackers, TableState& table, int64_t maxPutTs)
      : trackers_(trackers), table_(table), maxPutTs_(maxPutTs) {}
  VektJniIndexSyncStateTracker(const VektJniIndexSyncStateTracker&) = delete;
  VektJniIndexSyncStateTracker& operator=(const VektJniIndexSyncStateTracker&) = delete;
  ~VektJniIndexSyncStateTracker() { Release(); }

  // Tracks each [start, end), adjacent ranges of one tablet by one tracker, then queues them
  // all. 0, or a tablet lookup's error with nothing tracked.
  [[nodiscard]] int Init(std::vector<std::pair<std::string, std::string>> ranges);
  void reenqueueKeyRange(TabletSyncStateTracker* tracker) override;
  // Synced when every tracker still meant to be checked is done; the least wait of those that
  // are not. A tracker replaced after its tablet moved or split counts no more. The first other
  // failure of a check is the result.
  [[nodiscard]] int Check(bool* synced, int64_t* waitMs);
  // Stops every tracker and frees it. Re-tracks from then on are dropped, and one under way is
  // waited out first; the trackers are aborted outside the lock that a re-track takes.
  void Release();
  // The ranges of the trackers, in order, the replaced ones included.
  std::vector<std::pair<std::string, std::string>> Ranges();

 private:
  // Cuts [start, end) at the tablets' ends into trackers. During Init the last tracker is
  // extended when the next range falls into its tablet. With `made`, the new trackers are also put
  // there. 0 or a lookup's error; the trackers made before it stay.
  [[nodiscard]] int AddNewKeyRange(std::string start, std::string end, bool isInit,
                                   std::vector<TabletSyncStateTracker*>* made);
  // Puts `tracker` in the last one's place; during Init only.
  void Replace(TabletSyncStateTracker* tracker);

  IndexSyncTrackers& trackers_;
  TableState& table_;
  const int64_t maxPutTs_;
  std::mutex mtx_;
  std::condition_variable retracked_;
  // Guarded by mtx_.
  TabletSyncStateTracker* head_ = nullptr;
  TabletSyncStateTracker* tail_ = nullptr;
  bool released_ = false;
  int retracking_ = 0;
};

}  // namespace vekt::fs

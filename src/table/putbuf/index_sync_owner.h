// The owner of the trackers that follow one wait for a table's secondary indexes.
#pragma once

namespace vekt::fs {

class TabletSyncStateTracker;

class ApiCommonIndexSyncStateTracker {
 public:
  // The tracker's tablet has moved or split: track its key range again over the tablets that now
  // cover it. Called on a write-queue flusher thread, after the old tablet has left the table's
  // cache and before the tracker is marked aborted; it must not wait for that tracker.
  virtual void reenqueueKeyRange(TabletSyncStateTracker* tracker) = 0;

 protected:
  ~ApiCommonIndexSyncStateTracker() = default;
};

}  // namespace vekt::fs

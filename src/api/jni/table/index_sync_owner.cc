#include "api/jni/table/index_sync_owner.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "table/putbuf/sync_tracker.h"
#include "table/putbuf/sync_trackers.h"
#include "table/tablet/row_key.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {

int VektJniIndexSyncStateTracker::Init(std::vector<std::pair<std::string, std::string>> ranges) {
  for (auto& [start, end] : ranges) {
    if (const int err = AddNewKeyRange(std::move(start), std::move(end), true, nullptr)) {
      // Never queued, so none is checked or waited for.
      while (head_ != nullptr) delete std::exchange(head_, head_->activeNext);
      tail_ = nullptr;
      return err;
    }
  }
  // Nobody else sees the trackers before they are queued.
  for (TabletSyncStateTracker* t = head_; t != nullptr; t = t->activeNext) {
    trackers_.EnqueueTabletSyncStateTracker(t, true);
  }
  return 0;
}

void VektJniIndexSyncStateTracker::reenqueueKeyRange(TabletSyncStateTracker* tracker) {
  {
    std::lock_guard lock(mtx_);
    if (released_) return;
    ++retracking_;
  }
  std::vector<TabletSyncStateTracker*> made;
  (void)AddNewKeyRange(tracker->startKey(), tracker->endKey(), false, &made);
  for (TabletSyncStateTracker* t : made) trackers_.EnqueueTabletSyncStateTracker(t, false);
  std::lock_guard lock(mtx_);
  if (--retracking_ == 0) retracked_.notify_all();
}

int VektJniIndexSyncStateTracker::Check(bool* synced, int64_t* waitMs) {
  std::lock_guard lock(mtx_);
  *synced = true;
  *waitMs = std::numeric_limits<int64_t>::max();
  for (TabletSyncStateTracker* t = head_; t != nullptr; t = t->activeNext) {
    const int err = t->err();
    const bool replaced = err == ESTALE || err == ERANGE;
    if (err != 0 && !replaced) return err;
    if (replaced && t->IsAborted()) continue;
    if (!t->IsDone()) {
      *synced = false;
      const int64_t wait = t->EstimatedWaitMs();
      if (wait < *waitMs) *waitMs = wait;
    }
  }
  return 0;
}

void VektJniIndexSyncStateTracker::Release() {
  TabletSyncStateTracker* list = nullptr;
  {
    std::unique_lock lock(mtx_);
    released_ = true;
    retracked_.wait(lock, [&] { return retracking_ == 0; });
    list = std::exchange(head_, nullptr);
    tail_ = nullptr;
  }
  while (list != nullptr) {
    TabletSyncStateTracker* next = list->activeNext;
    list->Abort();
    delete list;
    list = next;
  }
}

std::vector<std::pair<std::string, std::string>> VektJniIndexSyncStateTracker::Ranges() {
  std::lock_guard lock(mtx_);
  std::vector<std::pair<std::string, std::string>> ranges;
  for (TabletSyncStateTracker* t = head_; t != nullptr; t = t->activeNext) {
    ranges.emplace_back(t->startKey(), t->endKey());
  }
  return ranges;
}

int VektJniIndexSyncStateTracker::AddNewKeyRange(std::string start, std::string end, bool isInit,
                                                 std::vector<TabletSyncStateTracker*>* made) {
  for (;;) {
    TabletEntry tablet;
    if (const int err = table_.GetTabletEntry(start, &tablet)) return err;
    const std::string& tabletEnd = tablet.endKey();
    const bool more = !tabletEnd.empty() && (end.empty() || CompareKeys(tabletEnd, end) < 0);
    std::string trackerEnd = more ? tabletEnd : end;
    std::string next = more ? tabletEnd : std::string();
    if (isInit && tail_ != nullptr && tail_->tabletEntry().fid() == tablet.fid()) {
      Replace(new TabletSyncStateTracker(trackers_, table_, this, tail_->startKey(),
                                         std::move(trackerEnd), tablet, maxPutTs_));
    } else {
      auto* tracker = new TabletSyncStateTracker(trackers_, table_, this, std::move(start),
                                                 std::move(trackerEnd), tablet, maxPutTs_);
      std::lock_guard lock(mtx_);
      if (released_ && !isInit) {
        delete tracker;
        return 0;
      }
      (tail_ != nullptr ? tail_->activeNext : head_) = tracker;
      tail_ = tracker;
      if (made != nullptr) made->push_back(tracker);
    }
    if (!more) return 0;
    start = std::move(next);
  }
}

void VektJniIndexSyncStateTracker::Replace(TabletSyncStateTracker* tracker) {
  std::lock_guard lock(mtx_);
  TabletSyncStateTracker** slot = &head_;
  while (*slot != tail_) slot = &(*slot)->activeNext;
  delete tail_;
  *slot = tracker;
  tail_ = tracker;
}

}  // namespace vekt::fs

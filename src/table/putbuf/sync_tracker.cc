/*
 * Asks the server how far the indexes of one key range have caught up, again and again with
 * growing pauses, until they reach maxPutTs_. One check sends a request and stores its answer;
 * then the tracker is done, goes back on the client's queue, or is aborted on an error. Results
 * are atomics, so IsDone can poll without mtx_, which guards the error and the timing. Abort waits
 * on cv_ for whichever thread holds the tracker to end it.
 */
#include "table/putbuf/sync_tracker.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "table/data/table_ref.h"
#include "table/data/tablet_sync.h"
#include "table/putbuf/sync_trackers.h"
#include "table/request/api_common.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {

TabletSyncStateTracker::TabletSyncStateTracker(IndexSyncTrackers& trackers, TableState& table,
                                               ApiCommonIndexSyncStateTracker* parent,
                                               std::string startKey, std::string endKey,
                                               TabletEntry tablet, int64_t maxPutTs)
    : trackers_(trackers),
      table_(table),
      parent_(parent),
      startKey_(std::move(startKey)),
      endKey_(std::move(endKey)),
      tablet_(std::move(tablet)),
      maxPutTs_(maxPutTs),
      creds_(std::make_unique<CredentialsMsg>()),
      waitTill_(MonotonicMicros()) {
  if (const int err = trackers.core().AddCredentials(creds_.get())) MarkAborted(err);
}

// Defined here because the header only declares CredentialsMsg, and unique_ptr needs the full type
// to delete it.
TabletSyncStateTracker::~TabletSyncStateTracker() = default;

// minReplTs_ starts at 0, so without the numChecks_ test a maxPutTs_ of 0 would count as done
// before any check.
bool TabletSyncStateTracker::IsDone() const {
  // numChecks_ is raised last, so a check's results are seen with it.
  return numChecks_ > 0 && (replicaCaughtUp_ || minReplTs_ >= maxPutTs_);
}

int64_t TabletSyncStateTracker::EstimatedWaitMs() const {
  std::lock_guard lock(mtx_);
  if (replicaCaughtUp_) return 0;
  int64_t lag = 0;
  if (__builtin_sub_overflow(maxPutTs_, minReplTs_.load(), &lag)) {
    lag = maxPutTs_ > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  if (lag < 0) lag = 0;
  // Touch has already doubled the interval: after the first check it is 600000, which gives 300,
  // the running pause in milliseconds. Before any check it gives 150.
  if (waitIntervalUS_ < lag) return waitIntervalUS_ / 2000;
  return lag;
}

int TabletSyncStateTracker::err() const {
  std::lock_guard lock(mtx_);
  return err_;
}

uint64_t TabletSyncStateTracker::waitTillMicros() const {
  std::lock_guard lock(mtx_);
  return waitTill_;
}

void TabletSyncStateTracker::Touch() {
  waitTill_ = MonotonicMicros() + static_cast<uint64_t>(waitIntervalUS_);
  // The pauses run 0.3, 0.6, 1.2, 2.4 and 4.8 s, then stay at 5 s, as 9.6 s exceeds the cap.
  const int64_t doubled = int64_t{waitIntervalUS_} * 2;
  waitIntervalUS_ = doubled / 1'000'000 > MAX_PERIODIC_TRACKER_WAIT_INTERVAL
                        ? MAX_PERIODIC_TRACKER_WAIT_INTERVAL * 1'000'000
                        : static_cast<int32_t>(doubled);
  ++numChecks_;
  cv_.notify_all();
}

void TabletSyncStateTracker::MarkAborted(int err) {
  std::lock_guard lock(mtx_);
  // The first error is kept. This takes mtx_, so callers must not hold it.
  if (err_ == 0) err_ = err;
  isAborted_ = true;
  cv_.notify_all();
}

void TabletSyncStateTracker::Abort() {
  {
    std::lock_guard lock(mtx_);
    if (isAborted_ || IsDone()) return;
    shouldAbort_ = true;
  }
  // Called without mtx_, because it takes the queue's lock, which comes first in the lock order.
  trackers_.AbortRequested();
  std::unique_lock lock(mtx_);
  cv_.wait(lock, [this] { return isAborted_ || IsDone(); });
}

void TabletSyncStateTracker::CheckTabletSyncState(TabletSyncStateTracker* tracker) {
  const auto op = reinterpret_cast<uintptr_t>(tracker);
  VEKT_TRACE(Client, Debug, "CheckTabletSyncState op 0x%x", op);
  {
    std::lock_guard lock(tracker->mtx_);
    // An abort may have come after the tracker left the list; this spares the request. isAborted_
    // is set directly, as MarkAborted would lock mtx_ again.
    if (tracker->shouldAbort_) {
      tracker->isAborted_ = true;
      tracker->cv_.notify_all();
      return;
    }
  }

  TabletBucketReplTimeRequest request;
  tracker->tablet_.fid().CopyTo(request.mutable_tabletfid());
  request.set_startkey(tracker->startKey_);
  request.set_endkey(tracker->endKey_);
  *request.mutable_creds() = *tracker->creds_;
  TabletBucketReplTimeResponse reply;
  const TableRef table{.inode = tracker->table_.inode(), .attributes = &tracker->table_};
  // Sent with no lock held, so owners can poll meanwhile.
  const int err = DBCheckTabletSyncStateRPC(tracker->trackers_.core(), table, &request, &reply);
  {
    std::lock_guard lock(tracker->mtx_);
    tracker->err_ = err;
  }
  if (err != 0) {
    if (err == ESTALE || err == ERANGE) {
      // The tablet has moved or split: the owner follows the range over the tablets it finds now.
      tracker->table_.InvalidateTabletEntry(tracker->tablet_);
      // Must precede MarkAborted: until isAborted_ is set, an owner in Abort keeps waiting and the
      // tracker stays alive for the parent to read.
      if (tracker->parent_ != nullptr) tracker->parent_->reenqueueKeyRange(tracker);
    }
    tracker->MarkAborted();
    return;
  }

  bool done = false;
  {
    std::lock_guard lock(tracker->mtx_);
    tracker->minReplTs_ = reply.timestamp();
    tracker->replicaCaughtUp_ = reply.replicacaughtup();
    tracker->Touch();
    // Decided under mtx_, as the tracker must not be touched after unlocking if it is done.
    done = tracker->IsDone();
  }
  // Once done, the owner may destroy the tracker.
  if (done) {
    VEKT_TRACE(Client, Debug, "CheckTabletSyncState op 0x%x done ", op);
    return;
  }
  VEKT_TRACE(Client, Debug,
             "CheckTabletSyncState EnqueueTabletSyncStateTracker op maxT %lld, replT %lld, 0x%x",
             tracker->maxPutTs_, reply.timestamp(), op);
  // Does not wait for room, so a full queue cannot hold up the flusher thread.
  tracker->trackers_.EnqueueTabletSyncStateTracker(tracker, false);
}

}  // namespace vekt::fs

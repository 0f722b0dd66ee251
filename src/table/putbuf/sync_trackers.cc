#include "table/putbuf/sync_trackers.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/clock.h"
#include "base/no_destructor.h"
#include "cluster/client_core.h"
#include "file/writeback/write_queue.h"
#include "table/putbuf/sync_tracker.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Every client's list, and the count over all of them. Never destroyed, since checks may end on
// flusher threads as the process exits.
struct Lists {
  std::mutex availMtx;
  // Wakes the tracker threads and the owners that wait for room; every waiter tests its own
  // condition.
  std::condition_variable availCv;
  uint32_t numEnqueuedTrackers = 0;
};

Lists& Shared() {
  static NoDestructor<Lists> lists;
  return *lists;
}

constexpr const char* kThreadName = "IdxSyncTracker";

}  // namespace

IndexSyncTrackers::IndexSyncTrackers(ClientCore& core) : core_(core) {}

IndexSyncTrackers::~IndexSyncTrackers() {
  std::lock_guard lock(Shared().availMtx);
  VEKT_CHECK(checksInFlight_ == 0);
}

int IndexSyncTrackers::StartPeriodicIndexSyncStateTracker() {
  const int err = core_.threads().StartOnce(
      kThreadName, [this] { PeriodicTracker(); },
      [] {
        std::lock_guard lock(Shared().availMtx);
        Shared().availCv.notify_all();
      });
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "StartPeriodicIndexSyncStateTracker: Tracker started");
  } else if (err != ESHUTDOWN) {
    VEKT_TRACE(Client, Err, "StartPeriodicIndexSyncStateTracker: Tracker start failed %s (%d)",
               STRERROR(err), err);
  }
  return err;
}

void IndexSyncTrackers::EnqueueTabletSyncStateTracker(TabletSyncStateTracker* tracker,
                                                      bool waitIfQueueFull) {
  // One made without usable credentials has failed already.
  if (tracker->IsAborted()) return;
  const int started = StartPeriodicIndexSyncStateTracker();
  Lists& lists = Shared();
  std::unique_lock lock(lists.availMtx);
  // Without a thread of this client nothing would make room for it, nor mark it closed.
  if (waitIfQueueFull && started == 0) {
    lists.availCv.wait(
        lock, [&] { return closed_ || lists.numEnqueuedTrackers <= MAX_ENQUEUED_TRACKERS; });
  }
  if (closed_ || started != 0) {
    tracker->MarkAborted(closed_ ? ESHUTDOWN : started);
    return;
  }
  tracker->idlePrev_ = nullptr;
  tracker->idleNext_ = trackersHead_;
  if (trackersHead_ != nullptr) trackersHead_->idlePrev_ = tracker;
  trackersHead_ = tracker;
  ++lists.numEnqueuedTrackers;
  lists.availCv.notify_all();
}

uint64_t IndexSyncTrackers::scans() const {
  std::lock_guard lock(Shared().availMtx);
  return scans_;
}

uint32_t IndexSyncTrackers::checksInFlight() const {
  std::lock_guard lock(Shared().availMtx);
  return checksInFlight_;
}

uint32_t IndexSyncTrackers::numEnqueuedTrackers() {
  std::lock_guard lock(Shared().availMtx);
  return Shared().numEnqueuedTrackers;
}

void IndexSyncTrackers::Unlink(TabletSyncStateTracker* tracker) {
  if (tracker->idlePrev_ != nullptr) {
    tracker->idlePrev_->idleNext_ = tracker->idleNext_;
  } else {
    trackersHead_ = tracker->idleNext_;
  }
  if (tracker->idleNext_ != nullptr) tracker->idleNext_->idlePrev_ = tracker->idlePrev_;
  tracker->idleNext_ = tracker->idlePrev_ = nullptr;
  --Shared().numEnqueuedTrackers;
}

void IndexSyncTrackers::AbortRequested() {
  std::lock_guard lock(Shared().availMtx);
  shouldCheckAbortedTrackers_ = true;
  Shared().availCv.notify_all();
}

void IndexSyncTrackers::PeriodicTracker() {
  Lists& lists = Shared();
  std::vector<TabletSyncStateTracker*> due;
  while (!core_.closeInProgress()) {
    const uint64_t now = MonotonicMicros();
    {
      std::lock_guard lock(lists.availMtx);
      shouldCheckAbortedTrackers_ = false;
      for (TabletSyncStateTracker *tracker = trackersHead_, *next; tracker != nullptr;
           tracker = next) {
        next = tracker->idleNext_;
        if (tracker->shouldAbort_) {
          Unlink(tracker);
          tracker->MarkAborted();
        } else if (tracker->waitTill_ < now) {
          Unlink(tracker);
          due.push_back(tracker);
        }
      }
      checksInFlight_ += static_cast<uint32_t>(due.size());
      lists.availCv.notify_all();
    }
    for (TabletSyncStateTracker* tracker : due) {
      g_WriteQueue().ScheduleAsyncRequest(&RunCheck, tracker)->Free(nullptr);
    }
    due.clear();

    std::unique_lock lock(lists.availMtx);
    // Counted under the lock that the wait gives up only once its deadline is set.
    ++scans_;
    WaitFor(lists.availCv, lock, kScanInterval,
            [this] { return shouldCheckAbortedTrackers_ || core_.closeInProgress(); });
  }
  LetAllGo();
  VEKT_TRACE(Client, Debug, "PeriodicTracker terminating");
}

void IndexSyncTrackers::LetAllGo() {
  Lists& lists = Shared();
  std::unique_lock lock(lists.availMtx);
  closed_ = true;
  while (trackersHead_ != nullptr) {
    TabletSyncStateTracker* const tracker = trackersHead_;
    Unlink(tracker);
    tracker->MarkAborted(ESHUTDOWN);
  }
  lists.availCv.notify_all();
  // The checks on the write queue use the client; those that end now find the list closed.
  lists.availCv.wait(lock, [this] { return checksInFlight_ == 0; });
}

void IndexSyncTrackers::RunCheck(JNIEnv_* /*env*/, void* arg, int /*err*/) {
  auto* const tracker = static_cast<TabletSyncStateTracker*>(arg);
  IndexSyncTrackers& trackers = tracker->trackers_;
  TabletSyncStateTracker::CheckTabletSyncState(tracker);
  // The tracker may be gone by now.
  std::lock_guard lock(Shared().availMtx);
  --trackers.checksInFlight_;
  Shared().availCv.notify_all();
}

}  // namespace vekt::fs

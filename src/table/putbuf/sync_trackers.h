// The index sync-state trackers of one client that wait for their next check, and the client's
// thread that walks them every 100 ms, hands those due to the write queue's flushers and lets
// aborted ones go. Part of the client: it lives as long as the client, and its thread ends with
// the client's threads, letting go of every tracker still waiting and waiting for the checks on
// the write queue, which use the client. From then on a tracker queued here is let go at once.
//
// Thread-safe. One lock for every client's list, also the process-wide count that bounds them; it
// is taken before a tracker's own.
#pragma once

#include <chrono>
#include <cstdint>

#include "vekt/export.h"

struct JNIEnv_;

namespace vekt::fs {

class ClientCore;
class TabletSyncStateTracker;

class VEKT_EXPORT IndexSyncTrackers {
 public:
  // An owner's first queueing waits while more trackers than this wait in the process.
  static constexpr uint32_t MAX_ENQUEUED_TRACKERS = 1000;
  static constexpr std::chrono::milliseconds kScanInterval{100};

  explicit IndexSyncTrackers(ClientCore& core);
  IndexSyncTrackers(const IndexSyncTrackers&) = delete;
  IndexSyncTrackers& operator=(const IndexSyncTrackers&) = delete;
  // After the client's threads have stopped.
  ~IndexSyncTrackers();

  ClientCore& core() const { return core_; }

  // Starts the client's tracker thread unless it runs. 0, the error of the start, or ESHUTDOWN once
  // the client closes.
  [[nodiscard]] int StartPeriodicIndexSyncStateTracker();

  // Queues a tracker for its next check, first starting the thread if need be. With
  // `waitIfQueueFull`, first waits while the process has too many waiting. A tracker that cannot be
  // checked, the client closing or the thread not starting, is marked aborted with that error.
  void EnqueueTabletSyncStateTracker(TabletSyncStateTracker* tracker, bool waitIfQueueFull);

  // What the thread has done so far: its walks of the list, and its checks not yet ended.
  uint64_t scans() const;
  uint32_t checksInFlight() const;
  // Trackers waiting on all clients' lists.
  static uint32_t numEnqueuedTrackers();

 private:
  friend class TabletSyncStateTracker;

  void PeriodicTracker();
  // After the list's walk has been stopped for good.
  void LetAllGo();
  static void RunCheck(JNIEnv_* env, void* arg, int err);
  // An Abort has come: walk the list now.
  void AbortRequested();
  void Unlink(TabletSyncStateTracker* tracker);

  ClientCore& core_;
  // Guarded by the process-wide lock.
  TabletSyncStateTracker* trackersHead_ = nullptr;
  bool shouldCheckAbortedTrackers_ = false;
  bool closed_ = false;
  uint32_t checksInFlight_ = 0;
  uint64_t scans_ = 0;
};

}  // namespace vekt::fs

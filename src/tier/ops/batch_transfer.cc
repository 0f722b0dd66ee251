/*
 * Hands fids from a feeder to workers through one mutex-guarded list, and counts them for a
 * progress printer. Workers sleep on the condition variable until fids arrive or the end is
 * announced. The printer copies the counters under the same mutex, so each line it prints shows
 * one moment.
 */
#include "tier/ops/batch_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "trace/trace.h"

namespace vekt::fs {

std::atomic<int> BatchTransfer::shortThreadIds_[kWorkers];
std::atomic<BatchTransfer*> BatchTransfer::current_ = nullptr;

// Both statics are shared by the whole process, so constructing a batch also unsets the current
// one; MakeCurrent has to come afterwards.
BatchTransfer::BatchTransfer() {
  for (std::atomic<int>& id : shortThreadIds_) id.store(-1);
  current_.store(nullptr);
}

BatchTransfer::~BatchTransfer() {
  // A failed exchange writes the pointer it found into `self`, hence the local copy. A batch made
  // current later than this one stays current.
  BatchTransfer* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

void BatchTransfer::newPendingFids(const Fid* fids, int nFids, bool lastSetOfFids,
                                   bool stopPrinter) {
  const std::lock_guard lock(mutex_);
  VEKT_TRACE(Client, Debug, "TFT:Adding %d fids.\n", nFids);
  if (fids != nullptr) pendingFids_.insert(pendingFids_.end(), fids, fids + std::max(nFids, 0));
  if (lastSetOfFids) allFidsDone_ = true;
  stopPrinter_ = stopPrinter;
  numPendingFidsTotal_ += std::max(nFids, 0);
  // At the end all waiting workers must wake, or those left asleep would never return.
  if (allFidsDone_) {
    pendingFidsCond_.notify_all();
  } else {
    pendingFidsCond_.notify_one();
  }
}

void BatchTransfer::getNextBatch(Fid* fids, int* retFids) {
  std::unique_lock lock(mutex_);
  // Another worker may have emptied the list before this one wakes, so it is checked again. The
  // end counts only once the list is empty: fids queued before it are still handed out.
  while (pendingFids_.empty()) {
    if (allFidsDone_) {
      VEKT_TRACE(Client, Debug, "TFT:GNB3: returning 0 fids - end of fids..\n");
      *retFids = 0;
      return;
    }
    pendingFidsCond_.wait(lock);
  }
  fids[0] = pendingFids_.front();
  pendingFids_.pop_front();
  VEKT_TRACE(Client, Debug, "TFT:\nGNB : Fid : %d.%d.%d \n", VEKT_FID(fids[0]));
  int taken = 1;
  // Fids of other containers are passed over and keep their order. With containers 7, 9, 7, 7, 7,
  // 7 the batch takes four of 7 and leaves 9, 7.
  for (auto it = pendingFids_.begin(); it != pendingFids_.end() && taken < kMaxBatch;) {
    VEKT_TRACE(Client, Debug, "TFT:\nGNB2 : Fid : %d.%d.%d \n", VEKT_FID(*it));
    if (it->cid == fids[0].cid) {
      fids[taken++] = *it;
      it = pendingFids_.erase(it);
    } else {
      ++it;
    }
  }
  *retFids = taken;
  VEKT_TRACE(Client, Debug, "TFT:GNB3: returning %d fids\n", taken);
}

void BatchTransfer::newCompletedFidCount(int count) {
  const std::lock_guard lock(mutex_);
  completedFidCount_ += count;
}

void BatchTransfer::getFileTransferStats(int* completedFids, int* numPendingFidsTotal,
                                         int* currPendingFids, bool* stopPrinter) {
  const std::lock_guard lock(mutex_);
  *completedFids = completedFidCount_;
  *numPendingFidsTotal = numPendingFidsTotal_;
  *currPendingFids = static_cast<int>(pendingFids_.size());
  *stopPrinter = stopPrinter_;
}

void BatchTransfer::printerThread() {
  while (true) {
    SleepFor(std::chrono::seconds(1));
    int completed = 0;
    int total = 0;
    int pending = 0;
    bool stop = false;
    getFileTransferStats(&completed, &total, &pending, &stop);
    // The middle number is what workers hold: 10 added, 3 still listed and 5 completed print 2.
    if (total != 0) {
      std::printf("%d completed/%d queued/%d total\n", completed, total - pending - completed,
                  numChunks_.load());
      std::fflush(stdout);
    }
    // Tested after printing, so the last counts are still shown.
    if (stop) return;
  }
}

void* BatchTransfer::printerThreadStatic(void* /*unused*/) {
  // The pointer is borrowed: the batch must outlive the printer's loop.
  if (BatchTransfer* batch = current_.load()) batch->printerThread();
  return nullptr;
}

}  // namespace vekt::fs

// The shared work list of a batch tier transfer that an outside tool drives: the tool feeds fids
// in, its workers take batches of fids of one container and report how many they finished, and
// a printer thread shows the progress once a second. Nothing inside the library calls these.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class RpcBinding;

// One per client, for one batch: the counters only grow and the end stays set. Thread-safe.
class VEKT_EXPORT BatchTransfer {
 public:
  static constexpr int kMaxBatch = 4;
  static constexpr int kWorkers = 4;

  BatchTransfer();
  ~BatchTransfer();
  BatchTransfer(const BatchTransfer&) = delete;
  BatchTransfer& operator=(const BatchTransfer&) = delete;

  // Adds fids to the end of the list; `lastSetOfFids` says no more will come. Every call sets
  // the printer's stop flag to `stopPrinter`.
  void newPendingFids(const Fid* fids, int nFids, bool lastSetOfFids, bool stopPrinter);
  // Takes up to kMaxBatch fids of the first one's container, waiting while the list is empty
  // and more may come. `*retFids` 0: all fids have been handed out.
  void getNextBatch(Fid* fids, int* retFids);
  void newCompletedFidCount(int count);
  void getFileTransferStats(int* completedFids, int* numPendingFidsTotal, int* currPendingFids,
                            bool* stopPrinter);

  // Prints "%d completed/%d queued/%d total" each second once fids were added, until stopped.
  void printerThread();
  // The thread entry for the tool: runs printerThread on the batch of the client that last
  // started a tier transfer. Returns null.
  static void* printerThreadStatic(void* unused);

  // Makes this batch the one printerThreadStatic reports on.
  void MakeCurrent() { current_.store(this); }

  // The total that the printer shows; the tool sets it before starting the printer.
  std::atomic<int> numChunks_ = 0;
  std::atomic<bool> isOffload_ = false;
  // For the tool's own threads and results; the library only sets them up.
  RpcBinding* ferryGwBinding_[kWorkers] = {};
  int completionStatus_[kWorkers] = {};
  static std::atomic<int> shortThreadIds_[kWorkers];

 private:
  static std::atomic<BatchTransfer*> current_;

  std::mutex mutex_;
  std::condition_variable pendingFidsCond_;
  std::deque<Fid> pendingFids_;  // Guarded by mutex_, as are the four below.
  bool allFidsDone_ = false;
  bool stopPrinter_ = false;
  int numPendingFidsTotal_ = 0;
  int completedFidCount_ = 0;
};

}  // namespace vekt::fs

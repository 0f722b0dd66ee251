/*
 * Admits fetches against a byte count, queues those refused until Release serves them from the
 * front, and chains used-up batches so that unlinking them is separate from deleting them.
 */
#include "stream/consumer/budget/buffer_budget.h"

#include <algorithm>

#include "table/scan/scan_batch.h"
#include "trace/trace.h"

namespace vekt::fs {

bool BufferMemBudget::TryReserve() {
  // With a limit of 100000, two reservations bring the count to 131072 and a third is refused.
  if (inUse_ >= limit_) return false;
  inUse_ += kReservation;
  ++grants_;
  return true;
}

bool BufferMemBudget::Reserve(MemClaimWaiter* waiter) {
  // Behind the waiting ones, never before them.
  if (pending_.empty() && TryReserve()) return true;
  pending_.push_back(waiter);
  return false;
}

void BufferMemBudget::Release(int32_t claim, bool updateSizeOnly) {
  if (claim == 0) return;
  VEKT_TRACE(StreamsListener, Debug, "curBufferMemoryInUse %d claimReturned %d",
             static_cast<int>(inUse_), claim);
  inUse_ -= claim;
  // Waiters stay queued here until a later nonzero release without this flag.
  if (updateSizeOnly) return;
  while (!pending_.empty() && TryReserve()) {
    MemClaimWaiter* waiter = pending_.front();
    // Popped before the call, so a MemGranted that re-enters the budget finds this waiter gone.
    pending_.pop_front();
    waiter->MemGranted();
  }
}

bool BufferMemBudget::Cancel(MemClaimWaiter* waiter) {
  auto found = std::find(pending_.begin(), pending_.end(), waiter);
  // May also mean the grant came first, leaving its reservation counted.
  if (found == pending_.end()) return false;
  pending_.erase(found);
  return true;
}

void FreedBatches::Add(ScanBatch* chain) {
  if (chain == nullptr) return;
  ScanBatch* last = chain;
  while (last->bnext != nullptr) last = last->bnext;
  last->bnext = head_;
  head_ = chain;
}

ScanBatch* FreedBatches::Take() {
  ScanBatch* chain = head_;
  head_ = nullptr;
  return chain;
}

void FreedBatches::Free(ScanBatch* chain) {
  while (chain != nullptr) {
    ScanBatch* next = chain->bnext;
    delete chain;
    chain = next;
  }
}

}  // namespace vekt::fs

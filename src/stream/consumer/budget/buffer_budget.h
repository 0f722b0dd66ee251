// The consumer's buffer memory: how many bytes of fetched rows, not yet polled, it may hold. A
// fetch reserves a fixed amount before its request goes out and gives back what its rows did not
// take; buffered rows come back as poll consumes them or a scanner is released. Fetches that
// find the budget spent wait in arrival order and are granted, in that order, as bytes return.
//
// The count is not capped: a grant is admitted while the count is below the limit, so the last
// one may pass it by up to one reservation less a byte, and a response larger than its
// reservation adds the excess. Guarded by the consumer mutex, like everything of the consumer's.
#pragma once

#include <cstdint>
#include <deque>

namespace vekt::fs {

struct ScanBatch;

// A fetch that may wait for memory. The budget never owns it.
class MemClaimWaiter {
 public:
  // The reservation was taken for it (it is counted already); with the consumer mutex held.
  virtual void MemGranted() = 0;

 protected:
  ~MemClaimWaiter() = default;
};

class BufferMemBudget {
 public:
  static constexpr int32_t kReservation = 65536;

  // `limit` in bytes: the consumer's "buffer.memory".
  explicit BufferMemBudget(int64_t limit) : limit_(limit) {}

  // Takes a reservation when the count is below the limit (true), else queues `waiter` behind
  // the others (false); a queued waiter hears of its grant through MemGranted.
  [[nodiscard]] bool Reserve(MemClaimWaiter* waiter);
  // Takes a reservation only if one fits now, queueing nothing.
  [[nodiscard]] bool TryReserve();
  // Returns `claim` bytes (negative: the excess of a response over its reservation, which raises
  // the count). Unless `updateSizeOnly`, grants waiting fetches in order while the count is
  // below the limit. Nothing at all for 0.
  void Release(int32_t claim, bool updateSizeOnly);
  // Takes a waiter off the queue without a grant (the consumer closes); false if it was not there.
  bool Cancel(MemClaimWaiter* waiter);

  int64_t inUse() const { return inUse_; }
  int64_t limit() const { return limit_; }
  size_t pending() const { return pending_.size(); }
  // Reservations taken, at once or by a grant, since construction.
  uint64_t grants() const { return grants_; }

 private:
  const int64_t limit_;
  int64_t inUse_ = 0;
  uint64_t grants_ = 0;
  std::deque<MemClaimWaiter*> pending_;
};

// Scan-ahead batches poll has used up, already returned to the budget, whose storage a fetcher
// thread frees after it lets go of the consumer mutex, off the poll path.
class FreedBatches {
 public:
  FreedBatches() = default;
  FreedBatches(const FreedBatches&) = delete;
  FreedBatches& operator=(const FreedBatches&) = delete;
  ~FreedBatches() { Free(Take()); }

  // Puts a chain (through `bnext`) in front of the list, in its own order; null adds nothing.
  void Add(ScanBatch* chain);
  // The whole list, which is left empty.
  [[nodiscard]] ScanBatch* Take();
  // Frees every batch of a chain taken from the list; no lock needed.
  static void Free(ScanBatch* chain);

 private:
  ScanBatch* head_ = nullptr;
};

}  // namespace vekt::fs

// The consumer's buffer memory: reservations, returns, and the order in which waiting fetches
// are granted.
#include "stream/consumer/budget/buffer_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "table/scan/scan_batch.h"

namespace vekt::fs {
namespace {

constexpr int32_t kUnit = BufferMemBudget::kReservation;

struct Waiter final : MemClaimWaiter {
  Waiter(std::vector<int>* order, int id) : order(order), id(id) {}
  void MemGranted() override { order->push_back(id); }
  std::vector<int>* order;
  int id;
};

TEST(BufferBudget, GrantsWaitersInArrivalOrderWhileBelowTheLimit) {
  BufferMemBudget budget(4 * kUnit);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(budget.TryReserve());
  EXPECT_FALSE(budget.TryReserve());
  std::vector<int> order;
  Waiter a(&order, 1), b(&order, 2), c(&order, 3);
  EXPECT_FALSE(budget.Reserve(&a));
  EXPECT_FALSE(budget.Reserve(&b));
  EXPECT_FALSE(budget.Reserve(&c));
  // One byte back admits one grant, which overshoots by the rest of a reservation.
  budget.Release(1, false);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(budget.inUse(), 5 * kUnit - 1);
  // A size correction and an empty return grant nothing.
  budget.Release(2 * kUnit, true);
  budget.Release(0, false);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(budget.inUse(), 3 * kUnit - 1);
  // The next real return grants the waiters left, in order, while the count is below the limit.
  budget.Release(kUnit, false);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.inUse(), 4 * kUnit - 1);
  EXPECT_EQ(budget.pending(), 0u);
  EXPECT_EQ(budget.grants(), 7u);
  // A newcomer never passes a waiter, and a cancelled waiter is never granted.
  budget.Release(-kUnit, false);  // a response larger than its reservation
  EXPECT_EQ(budget.inUse(), 5 * kUnit - 1);
  Waiter d(&order, 4), e(&order, 5);
  EXPECT_FALSE(budget.Reserve(&d));
  EXPECT_FALSE(budget.Reserve(&e));
  EXPECT_TRUE(budget.Cancel(&d));
  EXPECT_FALSE(budget.Cancel(&d));
  budget.Release(5 * kUnit - 1, false);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(budget.inUse(), kUnit);
}

TEST(BufferBudget, FreedBatchesGoInFrontInTheirOwnOrder) {
  FreedBatches freed;
  auto* a = new ScanBatch();
  auto* b = new ScanBatch();
  auto* c = new ScanBatch();
  a->bnext = b;
  freed.Add(c);
  freed.Add(nullptr);
  freed.Add(a);
  ScanBatch* list = freed.Take();
  EXPECT_EQ(list, a);
  EXPECT_EQ(a->bnext, b);
  EXPECT_EQ(b->bnext, c);
  EXPECT_EQ(freed.Take(), nullptr);
  freed.Add(list);  // what is left at the end is freed with the list
}

}  // namespace
}  // namespace vekt::fs

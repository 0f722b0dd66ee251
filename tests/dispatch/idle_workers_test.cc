#include "dispatch/idle_workers.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <array>
#include <thread>

namespace vekt::fs {
namespace {

int Wakes(IdleWorker& worker) {
  int value = -1;
  sem_getvalue(&worker.wake, &value);
  return value;
}

// Held wakes are made once each by WakeHeld of the outermost holder, those of a holder made inside
// it included; the holder goes on holding until it ends, and then holds nothing more. Another
// thread's wakes are never held.
TEST(HeldWakes, EachWakeIsMadeOnceWhenTheOutermostHolderMakesThem) {
  IdleWorker first, inner, other, second, late;
  {
    HeldWakes held;
    HeldWakes::WakeSoon(&first);
    {
      HeldWakes nested;
      HeldWakes::WakeSoon(&inner);
      nested.WakeHeld();
    }
    std::thread([&] { HeldWakes::WakeSoon(&other); }).join();
    EXPECT_EQ(Wakes(first), 0);
    EXPECT_EQ(Wakes(inner), 0);
    EXPECT_EQ(Wakes(other), 1);
    held.WakeHeld();
    EXPECT_EQ(Wakes(first), 1);
    EXPECT_EQ(Wakes(inner), 1);
    HeldWakes::WakeSoon(&second);
    EXPECT_EQ(Wakes(second), 0);
    held.WakeHeld();
    EXPECT_EQ(Wakes(first), 1);
    EXPECT_EQ(Wakes(second), 1);
    HeldWakes::WakeSoon(&second);
  }
  EXPECT_EQ(Wakes(second), 2);
  HeldWakes::WakeSoon(&late);
  EXPECT_EQ(Wakes(late), 1);
}

// Past its room a holder wakes at once, and loses none of those it holds.
TEST(HeldWakes, WakesBeyondTheRoomAreMadeAtOnce) {
  std::array<IdleWorker, 40> workers;
  {
    HeldWakes held;
    for (IdleWorker& worker : workers) HeldWakes::WakeSoon(&worker);
    int made = 0;
    for (IdleWorker& worker : workers) made += Wakes(worker);
    EXPECT_GT(made, 0);
    EXPECT_LT(made, static_cast<int>(workers.size()));
  }
  for (IdleWorker& worker : workers) EXPECT_EQ(Wakes(worker), 1);
}

}  // namespace
}  // namespace vekt::fs

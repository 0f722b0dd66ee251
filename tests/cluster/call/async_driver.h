#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "cluster/call/async.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {

// Starts an operation from the test's thread and moves the clock until it completes; fails the test
// if it completes more than once.
struct Completions {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Completions*>(arg);
    self->result = err;
    self->count.fetch_add(1);
  }

  int Run(ManualClock& clock, Async operation) {
    std::move(operation).Start(Done, this);
    EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100), [&] { return count > 0; }));
    EXPECT_EQ(count.exchange(0), 1);
    return result;
  }

  // For an operation that sets no timer, where what the test checks afterwards ages with the
  // clock: waits without moving it, however slow the machine.
  int RunWithoutTime(Async operation) {
    std::move(operation).Start(Done, this);
    EXPECT_TRUE(test::Eventually([&] { return count > 0; }));
    EXPECT_EQ(count.exchange(0), 1);
    return result;
  }

  std::atomic<int> count = 0;
  int result = -1;
};

}  // namespace vekt::fs

// Read epochs across a fork: the slots' lock and the marks of the parent's other threads.
#include "base/read_epochs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

// A thread of the parent that took or gave back a slot at the fork held their lock, which would
// stay taken in the child for good: its forking thread's end would then never give its slot back.
TEST(ReadEpochs, AForkedChildsThreadEndsWhileTheParentsThreadsComeAndGo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  { const ReadEpochs::Section section; }  // This thread's slot, kept until it ends.
  std::atomic<bool> stop = false;
  std::vector<std::thread> churners;
  churners.reserve(4);
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&] {
      // Each takes a slot at its first Section and gives it back as it ends, under the lock.
      while (!stop.load()) std::thread([] { const ReadEpochs::Section section; }).join();
    });
  }
  // The first child that hangs ends the forks: a regression costs one bound, not one a fork.
  int exited = 0;
  while (exited < 300 && test::ForkedChildExitsPromptly()) ++exited;
  stop = true;
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(exited, 300) << "a child hung";
}

// A thread of the parent that was reading at the fork does not run in the child: its mark would
// keep all that the child retires from being freed.
TEST(ReadEpochs, AForkedChildFreesWhatItRetiresThoughAParentsThreadWasReading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  std::promise<void> reading, forked;
  std::thread reader([&] {
    const ReadEpochs::Section section;
    reading.set_value();
    forked.get_future().wait();
  });
  reading.get_future().wait();
  EXPECT_LE(ReadEpochs::OldestReading(), ReadEpochs::Retire());
  EXPECT_TRUE(test::ForkedChildExitsPromptly([] {
    const uint64_t tag = ReadEpochs::Retire();
    if (ReadEpochs::OldestReading() <= tag) _exit(1);
  }));
  forked.set_value();
  reader.join();
}

// A thread whose own slot has ended borrows one for its Sections. Forked from inside such a Section
// (in one of the thread's last destructors), the child still reads there: what it retires
// meanwhile must wait for that Section's end.
struct ForksInASectionAtItsEnd {
  ~ForksInASectionAtItsEnd() {
    const ReadEpochs::Section section;
    const ReadEpochs::Section inner;
    result->set_value(test::ForkedChildExitsPromptly([] {
      const uint64_t tag = ReadEpochs::Retire();
      _exit(ReadEpochs::OldestReading() <= tag ? 0 : 1);
    }));
  }
  std::promise<bool>* result = nullptr;
};

TEST(ReadEpochs, AChildForkedInsideABorrowedSectionKeepsItsMark) {
  std::promise<bool> kept;
  std::thread([&] {
    // Made before the thread's slot, so ended after it.
    thread_local ForksInASectionAtItsEnd last;
    last.result = &kept;
    { const ReadEpochs::Section section; }
  }).join();
  EXPECT_TRUE(kept.get_future().get());
}

}  // namespace
}  // namespace vekt::fs

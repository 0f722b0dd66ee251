#include "base/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

TEST(HandleTable, TakeEndsOnlyALiveHandleOfItsKind) {
  HandleTable table;
  int object = 0;
  const HandleTable::Handle handle = table.Add(&object, 2);
  ASSERT_NE(handle, 0u);
  uint32_t kind = 0;
  EXPECT_EQ(table.Take(handle, 1), nullptr);  // another kind: the handle stays
  EXPECT_EQ(table.Take(0, 2), nullptr);
  EXPECT_EQ(table.Find(handle, &kind), &object);
  EXPECT_EQ(table.Take(handle, 2), &object);
  EXPECT_EQ(table.Find(handle, &kind), nullptr);
  EXPECT_EQ(table.Take(handle, 2), nullptr);
  // The freed slot serves a new object; the old handle does not reach it.
  int other = 0;
  const HandleTable::Handle next = table.Add(&other, 2);
  EXPECT_NE(next, handle);
  EXPECT_EQ(table.Take(handle, 2), nullptr);
  EXPECT_EQ(table.Take(next, 2), &other);
}

// Closes that race on one handle: each round, every thread tries to take it at once, and exactly
// one of them is given the object, which it alone may free.
TEST(HandleTable, OfRacingTakesOfOneHandleExactlyOneGetsTheObject) {
  HandleTable table;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  int object = 0;
  std::atomic<HandleTable::Handle> handle{0};
  std::atomic<int> arrived{0};
  std::atomic<int> round{-1};
  std::atomic<int> given[kRounds] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        if (table.Take(handle.load(), 7) == &object) given[r].fetch_add(1);
        arrived.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    handle = table.Add(&object, 7);
    ASSERT_NE(handle.load(), 0u);
    round = r;
    while (arrived.load() < (r + 1) * kThreads) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(given[r].load(), 1) << "round " << r;
}

TEST(HandleTable, PinHoldsTheObjectOfALiveHandleOfItsKindAgainstTake) {
  HandleTable table;
  int object = 0;
  const HandleTable::Handle handle = table.Add(&object, 3);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(table.Pin(handle, 4), nullptr);  // another kind
  EXPECT_EQ(table.Pin(0, 3), nullptr);
  EXPECT_EQ(table.Pin(handle + 1, 3), nullptr);  // a slot never handed out
  ASSERT_EQ(table.Pin(handle, 3), &object);

  // The take ends the handle at once but hands the object over only when the pin is released.
  std::atomic<bool> pinned{true};
  std::atomic<bool> takerSawPin{false};
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    EXPECT_EQ(table.Take(handle, 3), &object);
    takerSawPin = pinned.load();
    taken = true;
  });
  uint32_t kind = 0;
  while (table.Find(handle, &kind) != nullptr) std::this_thread::yield();
  EXPECT_EQ(table.Pin(handle, 3), nullptr);  // ended: no new use
  // The ended slot stays out of the free list while pinned.
  int other = 0;
  const HandleTable::Handle next = table.Add(&other, 3);
  EXPECT_NE(next & 0xFFFFFFFFu, handle & 0xFFFFFFFFu);
  // Give a take that ignored the pin every chance to return before the use ends.
  for (int i = 0; i < 20000 && !taken.load(); ++i) std::this_thread::yield();
  pinned = false;
  table.Unpin(handle);
  taker.join();
  EXPECT_FALSE(takerSawPin.load());
  // Its last use over, the slot serves again; the old handle reaches nothing.
  EXPECT_EQ(table.Take(next, 3), &other);
  const HandleTable::Handle again = table.Add(&other, 3);
  EXPECT_NE(again, handle);
  EXPECT_EQ(table.Pin(handle, 3), nullptr);
  EXPECT_EQ(table.Take(again, 3), &other);
}

// The take in two steps, as a close from a callback of a use on the closer's own thread makes it:
// the end refuses new uses at once though the handle is pinned, here and on another thread, and
// gives the object once; the wait, after this thread's own pin is released, lasts until the other
// thread's pin is released too, and no longer once the slot serves a later handle.
TEST(HandleTable, EndPinnedEndsAtOnceAndAwaitUnpinnedWaitsForTheOtherPins) {
  HandleTable table;
  int object = 0;
  const HandleTable::Handle handle = table.Add(&object, 3);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(table.Pin(handle, 3), &object);  // this thread's use
  std::atomic<bool> otherPinned{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    EXPECT_EQ(table.Pin(handle, 3), &object);
    otherPinned = true;
    while (!release.load()) std::this_thread::yield();
    table.Unpin(handle);
  });
  while (!otherPinned.load()) std::this_thread::yield();

  uint32_t kind = 0;
  EXPECT_EQ(table.EndPinned(handle, 4), nullptr);  // another kind: nothing ended
  EXPECT_EQ(table.EndPinned(handle, 0), nullptr);
  EXPECT_EQ(table.Find(handle, &kind), &object);
  EXPECT_EQ(table.EndPinned(handle, 3), &object);  // at once, under both pins
  EXPECT_EQ(table.Find(handle, &kind), nullptr);
  EXPECT_EQ(table.Pin(handle, 3), nullptr);
  EXPECT_EQ(table.EndPinned(handle, 3), nullptr);
  EXPECT_EQ(table.Take(handle, 3), nullptr);

  table.Unpin(handle);
  std::atomic<bool> released{false};
  std::future<bool> awaited = std::async(std::launch::async, [&] {
    table.AwaitUnpinned(handle);
    return released.load();
  });
  // Give a wait that ignored the other pin every chance to return before its release.
  for (int i = 0;
       i < 20000 && awaited.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    std::this_thread::yield();
  }
  released = true;
  release = true;
  other.join();
  EXPECT_TRUE(awaited.get()) << "returned while another thread held a pin";

  // Freed with its last pin, the slot serves a later handle, whose pin a wait for the ended one
  // leaves alone.
  int later = 0;
  const HandleTable::Handle next = table.Add(&later, 3);
  ASSERT_EQ(next & 0xFFFFFFFFu, handle & 0xFFFFFFFFu);
  ASSERT_EQ(table.Pin(next, 3), &later);
  std::future<void> again = std::async(std::launch::async, [&] { table.AwaitUnpinned(handle); });
  const bool returned = again.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the wait still waits on the later handle's pin";
  // Ends the later handle under its pin, so that the pin's release wakes a wait that hangs.
  if (!returned) table.Remove(next);
  table.Unpin(next);
  again.get();
  if (returned) {
    EXPECT_EQ(table.Take(next, 3), &later);
  }
}

// Uses racing a close, as a batch of a scan against the scanner's close on another thread: every
// use that pinned the object reads it whole, and the closer frees it only after the last of them.
// A use after the free shows under the address sanitizer.
TEST(HandleTable, AUseRacingATakeNeverSeesTheObjectFreed) {
  HandleTable table;
  constexpr int kUsers = 4;
  constexpr int kRounds = 200;
  struct Object {
    std::vector<int> values = std::vector<int>(64, 7);
  };
  std::atomic<HandleTable::Handle> handle{0};
  std::atomic<int> round{-1};
  std::atomic<int> finished{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kUsers; ++t) {
    users.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        const HandleTable::Handle h = handle.load();
        // Pin until the close has ended the handle.
        while (auto* object = static_cast<Object*>(table.Pin(h, 5))) {
          for (int v : object->values) {
            if (v != 7) torn.fetch_add(1);
          }
          table.Unpin(h);
        }
        finished.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    auto* object = new Object;
    handle = table.Add(object, 5);
    ASSERT_NE(handle.load(), 0u);
    round = r;
    std::this_thread::yield();
    auto* closed = static_cast<Object*>(table.Take(handle.load(), 5));
    ASSERT_EQ(closed, object);
    std::fill(closed->values.begin(), closed->values.end(), 0);
    delete closed;
    while (finished.load() < (r + 1) * kUsers) std::this_thread::yield();
  }
  for (std::thread& user : users) user.join();
  EXPECT_EQ(torn.load(), 0);
}

// What the taker's thread does between its wake-up and its next look at the slot: once the use
// that held the slot has released it, a new handle takes the slot from the head of the list and
// a use of it pins it, as another thread's make and scan would just there.
struct Reuse {
  HandleTable* table = nullptr;
  int* object = nullptr;
  std::atomic<bool> released{false};
  std::atomic<HandleTable::Handle> next{0};
};
Reuse* g_reuse = nullptr;

void ReuseTheSlot() {
  Reuse& reuse = *g_reuse;
  if (reuse.next.load() != 0) return;
  // A wake-up that came before the release waits for it here.
  if (!test::Eventually([&] { return reuse.released.load(); })) return;
  const HandleTable::Handle next = reuse.table->Add(reuse.object, 3);
  if (next != 0 && reuse.table->Pin(next, 3) == nullptr) ADD_FAILURE() << "a new handle not pinned";
  reuse.next = next;
}

// A close waiting out a use, whose slot the use's release hands to a new handle that a use of its
// own pins before the close looks again: that pin is not the closed handle's, and its release,
// of a live handle, wakes no one, so the close returns without waiting for it.
TEST(HandleTable, ATakeReturnsOnceItsSlotServesAnotherHandle) {
  HandleTable table;
  int closed = 0, other = 0;
  const HandleTable::Handle handle = table.Add(&closed, 3);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(table.Pin(handle, 3), &closed);
  Reuse reuse{.table = &table, .object = &other};
  g_reuse = &reuse;
  HandleTable::takeWokenForTest = &ReuseTheSlot;
  const ScopeExit unhook([] {
    HandleTable::takeWokenForTest = nullptr;
    g_reuse = nullptr;
  });
  std::future<void*> taken = std::async(std::launch::async, [&] { return table.Take(handle, 3); });
  uint32_t kind = 0;
  ASSERT_TRUE(test::Eventually([&] { return table.Find(handle, &kind) == nullptr; }));
  table.Unpin(handle);
  reuse.released = true;

  const bool returned = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the take still waits on the new handle's pin";
  const HandleTable::Handle next = reuse.next.load();
  if (!returned) {
    // Ends the new handle under its pin, so that the pin's release wakes the take.
    table.Remove(next);
    table.Unpin(next);
  }
  EXPECT_EQ(taken.get(), &closed);
  // The new handle had the closed one's slot, and its own pin still holds its object.
  ASSERT_NE(next, 0u);
  EXPECT_EQ(next & 0xFFFFFFFFu, handle & 0xFFFFFFFFu);
  if (!returned) return;
  EXPECT_EQ(table.Find(next, &kind), &other);
  table.Unpin(next);
  EXPECT_EQ(table.Take(next, 3), &other);
}

// A forked child goes on with its parent's tables, as the table API's connections do, though
// another thread held a table's lock at the fork, as its growth does: the child makes handles
// past the slots made so far, pins them and ends them.
TEST(HandleTable, AForkedChildMakesAndEndsHandlesThoughATableGrewAtTheFork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  HandleTable plain(4);
  // Never destroyed, as a thread's stock names it, and made once however often the test runs.
  static HandleTable* const stocked = new HandleTable(4, /*threadStocks=*/true);
  for (HandleTable* table : {&plain, stocked}) {
    SCOPED_TRACE(table == stocked ? "with thread stocks" : "without");
    int object = 0;
    const HandleTable::Handle before = table->Add(&object, 1);
    ASSERT_NE(before, 0u);
    const auto use = [&] {
      constexpr int kHandles = 100;
      HandleTable::Handle made[kHandles];
      for (HandleTable::Handle& handle : made) {
        handle = table->Add(&object, 2);
        if (handle == 0) _exit(1);
      }
      if (table->Pin(made[0], 2) != &object) _exit(1);
      table->Unpin(made[0]);
      for (const HandleTable::Handle handle : made) {
        if (table->Take(handle, 2) != &object) _exit(1);
      }
      // The handle made before the fork is the child's too.
      if (table->Take(before, 1) != &object) _exit(1);
    };
    EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld([&] { return table->LockGrowthForTest(); },
                                                        std::chrono::seconds(5), use));
    EXPECT_EQ(table->Take(before, 1), &object);
  }
}

// A close that another thread was waiting out at the fork leaves its wait behind in the child,
// where that thread does not run: closes in the child that wait out its own threads' uses are
// still woken, round after round.
TEST(HandleTable, AForkedChildsTakesAreWokenThoughATakeWaitedAtTheFork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a child of many threads that starts one";
#endif
  HandleTable table;
  int object = 0;
  // Once a take has ended `handle`, a pass of the lock finds it waiting.
  const auto awaitTake = [&](HandleTable::Handle handle) {
    uint32_t kind = 0;
    if (!test::Eventually([&] { return table.Find(handle, &kind) == nullptr; })) return false;
    (void)table.LockGrowthForTest();
    return true;
  };
  const HandleTable::Handle waited = table.Add(&object, 1);
  ASSERT_NE(waited, 0u);
  ASSERT_EQ(table.Pin(waited, 1), &object);
  std::future<void*> taken = std::async(std::launch::async, [&] { return table.Take(waited, 1); });
  ASSERT_TRUE(awaitTake(waited));
  EXPECT_TRUE(test::ForkedChildExitsPromptly(
      [&] {
        for (int round = 0; round < 3; ++round) {
          const HandleTable::Handle handle = table.Add(&object, 2);
          if (handle == 0 || table.Pin(handle, 2) != &object) _exit(1);
          std::thread closer([&] {
            if (table.Take(handle, 2) != &object) _exit(1);
          });
          if (!awaitTake(handle)) _exit(1);
          table.Unpin(handle);
          closer.join();
        }
      },
      std::chrono::seconds(5)));
  table.Unpin(waited);
  EXPECT_EQ(taken.get(), &object);
}

}  // namespace
}  // namespace vekt::fs

#include "base/kept_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

struct KeptTally {
  KeptTally() { ++live; }
  ~KeptTally() { --live; }
  int uses = 0;
  bool readied = false;
  static inline std::atomic<int> live{0};
};

// One type per test, so that each starts with nothing kept.
struct ComeBack : KeptTally {};
struct Capped : KeptTally {};
struct Forked : KeptTally {};

template <typename T>
std::vector<T*> TakeOnNewThread(size_t count) {
  std::vector<T*> taken;
  std::thread([&] {
    for (size_t i = 0; i < count; ++i) taken.push_back(KeptObjects<T>::Take());
  }).join();
  return taken;
}

template <typename T>
void GiveOnNewThread(const std::vector<T*>& objects) {
  std::thread([&] {
    for (T* object : objects) {
      KeptObjects<T>::Give(object, [](T& given) { given.readied = true; });
    }
  }).join();
}

// Objects taken on one thread and given back on another, which then ends, are what a third thread
// takes next: the same objects, as they were readied, none made anew.
TEST(KeptObjects, ObjectsGivenOnAnotherThreadAreTakenAgainWhole) {
  constexpr size_t kCount = 5 * KeptObjects<ComeBack>::kBatch + 7;
  const std::vector<ComeBack*> first = TakeOnNewThread<ComeBack>(kCount);
  for (ComeBack* object : first) {
    EXPECT_FALSE(object->readied);
    ++object->uses;
  }
  GiveOnNewThread(first);
  const int made = KeptTally::live.load();
  const std::vector<ComeBack*> second = TakeOnNewThread<ComeBack>(kCount);
  EXPECT_EQ(KeptTally::live.load(), made);
  EXPECT_EQ(std::set<ComeBack*>(second.begin(), second.end()),
            std::set<ComeBack*>(first.begin(), first.end()));
  for (ComeBack* object : second) {
    EXPECT_TRUE(object->readied);
    EXPECT_EQ(object->uses, 1);
  }
  GiveOnNewThread(second);
}

// Beyond what the shared list keeps, given objects are destroyed; the kept ones still come back.
TEST(KeptObjects, KeepsAtMostItsShareAndDestroysTheRest) {
  constexpr size_t kMost = KeptObjects<Capped>::kMostShared;
  const int before = KeptTally::live.load();
  const std::vector<Capped*> taken = TakeOnNewThread<Capped>(kMost + 100);
  GiveOnNewThread(taken);
  EXPECT_EQ(KeptTally::live.load() - before, static_cast<int>(kMost));
  const std::vector<Capped*> again = TakeOnNewThread<Capped>(kMost + 1);
  EXPECT_EQ(KeptTally::live.load() - before, static_cast<int>(kMost) + 1);
  GiveOnNewThread(again);
}

// A child's exit hands its forking thread's objects on to the shared list, under a lock that
// another of the parent's threads may hold at the fork.
TEST(KeptObjects, AForkedChildsThreadEndsWhileAnotherOfTheParentsHeldTheLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  KeptObjects<Forked>::Give(KeptObjects<Forked>::Take(), [](Forked&) {});  // Kept by this thread.
  EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld(&KeptObjects<Forked>::LockSharedForTest,
                                                      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vekt::fs

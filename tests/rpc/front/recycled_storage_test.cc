#include "rpc/front/recycled_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

// Says whether two live objects ever shared their storage, and where each one lived.
struct Tracked {
  Tracked(int maker, int serial) : maker(maker), serial(serial), text(std::to_string(serial)) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(live.insert(this).second);
    used.insert(this);
  }
  ~Tracked() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(live.erase(this), 1u);
  }

  const int maker;
  const int serial;
  const std::string text;  // Its own heap memory, freed when it ends.

  static inline std::mutex mutex;
  static inline std::set<const Tracked*> live;
  static inline std::set<const Tracked*> used;
};

// Makers hand what they make to one thread that ends it, as callers hand calls to the RPC thread,
// and wait for their last ones before they make more, as callers that wait for replies do.
TEST(RecycledStorage, ObjectsEndedOnAnotherThreadLendTheirStorageToTheNext) {
  constexpr int kMakers = 4, kInFlight = 16, kRounds = 2000;
  std::mutex handoffMutex;
  std::vector<Tracked*> handoff;  // Guarded by handoffMutex.
  std::atomic<int> endedBy[kMakers] = {};
  int makersLeft = kMakers;  // Guarded by handoffMutex.
  std::condition_variable handedOff;
  // Makers and the ender sleep while they wait: among other busy processes, a thread that yields
  // gives its processor away for a whole time slice, which made each round last milliseconds.
  std::jthread ender([&] {
    std::unique_lock lock(handoffMutex);
    while (true) {
      handedOff.wait(lock, [&] { return !handoff.empty() || makersLeft == 0; });
      if (handoff.empty()) break;
      std::vector<Tracked*> batch;
      batch.swap(handoff);
      lock.unlock();
      for (Tracked* obj : batch) {
        EXPECT_EQ(obj->text, std::to_string(obj->serial));
        const int maker = obj->maker;
        RecycledStorage<Tracked>::End(obj);
        ++endedBy[maker];
        endedBy[maker].notify_one();
      }
      lock.lock();
    }
  });
  std::vector<std::jthread> makers;
  makers.reserve(kMakers);
  // No maker ends before every maker holds its first objects: a late one would take over an ended
  // maker's storage and the count below would come out smaller.
  std::latch holding(kMakers);
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Tracked*> made;
        made.reserve(kInFlight);
        for (int i = 0; i < kInFlight; ++i) {
          made.push_back(RecycledStorage<Tracked>::Make(m, round * kInFlight + i));
        }
        if (round == 0) holding.arrive_and_wait();
        {
          std::lock_guard lock(handoffMutex);
          handoff.insert(handoff.end(), made.begin(), made.end());
        }
        handedOff.notify_one();
        for (int ended; (ended = endedBy[m]) < (round + 1) * kInFlight;) endedBy[m].wait(ended);
      }
      {
        std::lock_guard lock(handoffMutex);
        --makersLeft;
      }
      handedOff.notify_one();
    });
  }
  makers.clear();
  ender.join();
  EXPECT_TRUE(Tracked::live.empty());
  // What each maker had in flight at once, not 128,000 objects' worth.
  const std::set<const Tracked*> storage = Tracked::used;
  EXPECT_EQ(storage.size(), size_t{kMakers * kInFlight});

  // The makers have ended, and the next thread to make objects takes over one's storage.
  for (int round = 0; round < 100; ++round) {
    std::vector<Tracked*> made;
    made.reserve(kInFlight);
    for (int i = 0; i < kInFlight; ++i) made.push_back(RecycledStorage<Tracked>::Make(0, i));
    std::jthread([&] {
      for (Tracked* obj : made) RecycledStorage<Tracked>::End(obj);
    }).join();
  }
  EXPECT_EQ(Tracked::used, storage);
}

// Objects still in flight when their maker ends go back to where the next maker finds them.
TEST(RecycledStorage, AThreadThatEndsLeavesItsStorageToTheNext) {
  struct Plain {
    explicit Plain(int v) : value(v) {}
    int value;
  };
  const auto make = [](std::vector<Plain*>& made) {
    for (int i = 0; i < 8; ++i) made.push_back(RecycledStorage<Plain>::Make(i));
  };
  std::vector<Plain*> first, second;
  std::jthread(make, std::ref(first)).join();
  for (Plain* obj : first) RecycledStorage<Plain>::End(obj);
  std::jthread(make, std::ref(second)).join();
  EXPECT_EQ(std::set(second.begin(), second.end()), std::set(first.begin(), first.end()));
  for (Plain* obj : second) RecycledStorage<Plain>::End(obj);
}

// An object made from a thread-local destructor after its thread left its home comes from a home
// that is left again, so the storage passes on to the next maker rather than out of use.
TEST(RecycledStorage, AnObjectMadeAsItsThreadEndsLeavesItsStorageToTheNext) {
  struct Late {
    int value = 0;
  };
  struct MakesAtExit {
    ~MakesAtExit() {
      if (made != nullptr) made->push_back(RecycledStorage<Late>::Make());
    }
    std::vector<Late*>* made = nullptr;
  };
  std::vector<Late*> first;
  std::jthread([&first] {
    // Made before the thread's home, so destroyed after the thread leaves it.
    thread_local MakesAtExit atExit;
    first.push_back(RecycledStorage<Late>::Make());
    atExit.made = &first;
  }).join();
  ASSERT_EQ(first.size(), 2u);
  for (Late* obj : first) RecycledStorage<Late>::End(obj);
  std::vector<Late*> second;
  std::jthread([&second] {
    for (int i = 0; i < 2; ++i) second.push_back(RecycledStorage<Late>::Make());
  }).join();
  EXPECT_EQ(std::set(second.begin(), second.end()), std::set(first.begin(), first.end()));
  for (Late* obj : second) RecycledStorage<Late>::End(obj);
}

// Short-lived makers, as threads that a host starts for a few calls, take over the storage of
// ended ones while that storage is still coming back from the ending thread. Nothing here orders
// the threads but the storage itself, so a race in the hand-over shows in a thread checker.
TEST(RecycledStorage, MakersThatComeAndGoWhileTheirObjectsEndShareTheStorage) {
  struct Stamped {
    explicit Stamped(uint32_t v) : value(v), check(~v) {}
    ~Stamped() { EXPECT_EQ(check, ~value); }
    uint32_t value, check;
  };
  constexpr int kWaves = 100, kMakers = 4, kEach = 32;
  std::atomic<Stamped*> slots[kMakers * kEach] = {};
  std::atomic<bool> stop = false;
  std::jthread ender([&] {
    for (bool last = false; !last;) {
      last = stop.load();
      for (auto& slot : slots) {
        if (Stamped* obj = slot.exchange(nullptr, std::memory_order_acquire)) {
          RecycledStorage<Stamped>::End(obj);
        }
      }
      std::this_thread::yield();
    }
  });
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::jthread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([&, m] {
        for (int i = 0; i < kEach; ++i) {
          Stamped* obj =
              RecycledStorage<Stamped>::Make(static_cast<uint32_t>(wave * 1000 + m * kEach + i));
          // A slot that the ender has not emptied yet waits for it.
          Stamped* idle = nullptr;
          while (!slots[m * kEach + i].compare_exchange_weak(idle, obj, std::memory_order_release,
                                                             std::memory_order_relaxed)) {
            idle = nullptr;
            std::this_thread::yield();
          }
        }
      });
    }
  }
  stop = true;
}

}  // namespace
}  // namespace vekt::fs

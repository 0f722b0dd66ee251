// Tables whose free slots move between threads without a lock: the stocks that each thread keeps,
// the list between them, and the tags that keep tables apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/handle_table.h"

namespace vekt::fs {
namespace {

// Stocked tables are never destroyed: a thread's stock names its table until the thread ends. They
// stay reachable from here, so that the leak checker does not count them.
HandleTable& Stocked(uint32_t tag) {
  static auto* const kept = new std::vector<HandleTable*>;
  static std::mutex keptMutex;
  const std::lock_guard lock(keptMutex);
  return *kept->emplace_back(new HandleTable(tag, /*threadStocks=*/true));
}

// The slot that a handle names, as its low bits tell it.
uint32_t SlotOf(HandleTable::Handle handle) {
  return static_cast<uint32_t>(handle & ((uint32_t{1} << 27) - 1));
}

// Handles made on some threads and ended on others, as a request and its completion: each handle
// finds its own object until it ends, exactly one end of it is given the object, and once ended it
// is refused, while the slots go round between the threads' stocks and the list.
TEST(HandleTableStocks, HandlesMadeAndEndedOnDifferentThreadsKeepTheirObjects) {
  HandleTable& table = Stocked(5);
  constexpr int kMakers = 3;
  constexpr int kEnders = 3;
  constexpr int kPerMaker = 20000;
  struct Made {
    HandleTable::Handle handle;
    int* object;
  };
  std::mutex mutex;
  std::vector<Made> queued;
  std::atomic<int> makersLeft{kMakers};
  std::atomic<int> wrong{0}, ended{0};
  std::vector<int> objects(kMakers * kPerMaker);
  std::vector<std::thread> threads;
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&, m] {
      for (int i = 0; i < kPerMaker; ++i) {
        int* const object = &objects[m * kPerMaker + i];
        const HandleTable::Handle handle = table.Add(object, 1);
        uint32_t kind = 0;
        if (handle == 0 || table.Find(handle, &kind) != object || kind != 1) ++wrong;
        const std::lock_guard lock(mutex);
        queued.push_back({handle, object});
      }
      --makersLeft;
    });
  }
  for (int e = 0; e < kEnders; ++e) {
    threads.emplace_back([&] {
      std::vector<Made> mine;
      for (;;) {
        {
          const std::lock_guard lock(mutex);
          mine.swap(queued);
        }
        if (mine.empty()) {
          if (makersLeft.load() == 0) {
            const std::lock_guard lock(mutex);
            if (queued.empty()) return;
          }
          std::this_thread::yield();
          continue;
        }
        for (const Made& made : mine) {
          uint32_t kind = 0;
          if (table.Find(made.handle, &kind) != made.object) ++wrong;
          if (table.TakeUnpinned(made.handle, 2) != nullptr) ++wrong;  // another kind
          if (table.TakeUnpinned(made.handle, 1) != made.object) ++wrong;
          if (table.TakeUnpinned(made.handle, 1) != nullptr) ++wrong;
          if (table.Find(made.handle, &kind) != nullptr) ++wrong;
          ++ended;
        }
        mine.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ended.load(), kMakers * kPerMaker);
}

// A thread that ends gives its stock back: threads that come and go one after another reuse the
// same few slots rather than growing the table by a stock each.
TEST(HandleTableStocks, AThreadThatEndsGivesItsStockBack) {
  HandleTable& table = Stocked(6);
  constexpr int kThreads = 200;
  constexpr int kLive = 50;
  uint32_t highest = 0;
  int object = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&] {
      HandleTable::Handle handles[kLive];
      for (HandleTable::Handle& handle : handles) {
        handle = table.Add(&object, 1);
        highest = std::max(highest, SlotOf(handle));
      }
      for (const HandleTable::Handle handle : handles)
        EXPECT_EQ(table.TakeUnpinned(handle, 1), &object);
    }).join();
  }
  EXPECT_LT(highest, 20u * kLive) << "slots kept by threads that ended";
}

// Tables of different tags refuse each other's handles, also where the slot and its generation
// are the same.
TEST(HandleTableStocks, ATableRefusesTheHandlesOfAnotherTag) {
  HandleTable& one = Stocked(7);
  HandleTable& other = Stocked(8);
  int a = 0, b = 0;
  const HandleTable::Handle ofOne = one.Add(&a, 1);
  const HandleTable::Handle ofOther = other.Add(&b, 1);
  ASSERT_EQ(SlotOf(ofOne), SlotOf(ofOther));
  uint32_t kind = 0;
  EXPECT_EQ(other.Find(ofOne, &kind), nullptr);
  EXPECT_EQ(other.TakeUnpinned(ofOne, 1), nullptr);
  EXPECT_EQ(one.Find(ofOther, &kind), nullptr);
  EXPECT_EQ(one.TakeUnpinned(ofOne, 1), &a);
  EXPECT_EQ(other.TakeUnpinned(ofOther, 1), &b);
}

}  // namespace
}  // namespace vekt::fs

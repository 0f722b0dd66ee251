#include "base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

// Two halves that every published value keeps equal, and a count of the values alive.
struct Halves {
  explicit Halves(uint64_t n) : first(n), second(n) { alive.fetch_add(1); }
  ~Halves() {
    // A freed value that a reader still looks at no longer matches.
    first = 0;
    second = ~uint64_t{0};
    alive.fetch_sub(1);
  }
  uint64_t first;
  uint64_t second;
  static inline std::atomic<int> alive = 0;
};

std::unique_ptr<const Halves> Value(uint64_t n) { return std::make_unique<const Halves>(n); }

// Readers, nesting their reads, never see a value half made or freed, nor one older than a value
// they have already seen; once they stop, the next reclaim leaves only the current value.
TEST(Published, ReadersSeeWholeValuesInOrderAndWhatTheyLeaveIsFreed) {
  constexpr uint64_t kReplaces = 20'000;
  {
    Published<Halves> published(Value(1));
    std::atomic<bool> stop = false;
    std::atomic<uint64_t> faults = 0;
    std::atomic<uint64_t> reads = 0;
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        uint64_t seen = 1;
        while (!stop.load()) {
          const auto outer = published.Read();
          const uint64_t now = outer->first;
          if (outer->second != now || now < seen) faults.fetch_add(1);
          {
            const auto inner = published.Read();
            if (inner->first != inner->second || inner->first < now) faults.fetch_add(1);
          }
          // The outer value is still whole after the inner read ended.
          if (outer->first != now || outer->second != now) faults.fetch_add(1);
          seen = now;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (uint64_t n = 2; n <= kReplaces; ++n) published.Replace(Value(n));
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(published.Read()->first, kReplaces);
    published.Reclaim();
    EXPECT_EQ(published.Alive(), 1u);
    EXPECT_EQ(Halves::alive.load(), 1);
  }
  EXPECT_EQ(Halves::alive.load(), 0);
}

// What a reader holds outlives any number of replaces, and only what it may hold: values
// replaced before it began are freed at once, those replaced while it reads once it ends.
TEST(Published, KeepsExactlyWhatAReaderMayStillHold) {
  Published<Halves> published(Value(1));
  published.Replace(Value(2));
  EXPECT_EQ(published.Alive(), 1u);
  std::thread other;
  {
    const auto held = published.Read();
    for (uint64_t n = 3; n <= 102; ++n) published.Replace(Value(n));
    EXPECT_EQ(published.Alive(), 101u);
    EXPECT_EQ(held->first, 2u);
    EXPECT_EQ(held->second, 2u);
    // A reader on another thread sees the last value while this one still holds its own.
    other = std::thread([&] {
      EXPECT_EQ(published.Read()->first, 102u);
      published.Replace(Value(103));
    });
    other.join();
    EXPECT_EQ(published.Alive(), 102u);
  }
  published.Replace(Value(104));
  EXPECT_EQ(published.Alive(), 1u);
  EXPECT_EQ(Halves::alive.load(), 1);
}

// A read made as a thread ends, after the thread's own slot is gone, still keeps its value.
TEST(Published, AReadFromAThreadsLastDestructorsKeepsItsValue) {
  Published<Halves> published(Value(1));
  struct AtExit {
    Published<Halves>* published = nullptr;
    ~AtExit() {
      const auto held = published->Read();
      published->Replace(Value(2));
      EXPECT_EQ(published->Alive(), 2u);
      EXPECT_EQ(held->first, 1u);
    }
  };
  std::thread([&] {
    // Made before the thread's first read, so destroyed after its slot.
    static thread_local AtExit atExit;
    atExit.published = &published;
    EXPECT_EQ(published.Read()->first, 1u);
  }).join();
  published.Reclaim();
  EXPECT_EQ(published.Alive(), 1u);
  EXPECT_EQ(published.Read()->first, 2u);
}

}  // namespace
}  // namespace vekt::fs

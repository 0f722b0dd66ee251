#include <gmock/gmock.h>

#include <chrono>
#include <deque>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "dispatch/work_list.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// An item's producer and its place in that producer's order, carried in the item itself.
struct Tag {
  int producer;
  int sequence;
};
Tag TagOf(const GlobalDispatchWA* item) { return {item->err, static_cast<int>(item->dispatchId)}; }

// Links `count` items from `first` into a chain, first to last.
WorkList Chain(GlobalDispatchWA* first, size_t count) {
  for (size_t i = 0; i + 1 < count; ++i) first[i].next = &first[i + 1];
  return {first, first + count - 1};
}

std::vector<int> Sequences(WorkList taken) {
  std::vector<int> sequences;
  while (!taken.empty()) sequences.push_back(TagOf(taken.PopFront()).sequence);
  return sequences;
}

TEST(Inbox, TakesEverythingInTheOrderPushedWhateverTheDepth) {
  // Chains of these lengths, pushed one after another and taken at once.
  const std::vector<std::vector<size_t>> kCases = {
      {1}, {3}, {1, 1, 1}, {2, 5, 1}, std::vector<size_t>(100, 1), {1, 1500, 1}, {1100, 900}};
  for (const auto& lengths : kCases) {
    SCOPED_TRACE(lengths.size());
    size_t total = 0;
    for (size_t length : lengths) total += length;
    std::vector<GlobalDispatchWA> items(total);
    std::vector<int> pushed;
    Inbox inbox;
    size_t next = 0;
    for (size_t length : lengths) {
      for (size_t i = 0; i < length; ++i) {
        items[next + i].dispatchId = next + i;
        pushed.push_back(static_cast<int>(next + i));
      }
      EXPECT_EQ(inbox.Push(Chain(&items[next], length)), next == 0);
      EXPECT_FALSE(inbox.empty());
      next += length;
    }
    const WorkList taken = inbox.TakeAll();
    EXPECT_TRUE(inbox.empty());
    EXPECT_EQ(taken.tail, &items.back());
    EXPECT_EQ(Sequences(taken), pushed);
    EXPECT_TRUE(inbox.TakeAll().empty());
    // Emptied, it announces the next push again.
    EXPECT_TRUE(inbox.Push(Chain(&items[0], 1)));
  }
}

// Producers push singles and chains while the consumer takes what is there. The consumer takes
// only when a push has told it that the inbox was empty, as a queue's thread does: a lost
// announcement leaves items that nobody takes, and the consumer waits in vain.
TEST(Inbox, ABatchTakenWhileProducersPushLosesAndDoublesNothingAndKeepsEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20'000;
  Inbox inbox;
  std::counting_semaphore<> announced(0);
  std::vector<std::deque<GlobalDispatchWA>> items(kProducers);

  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 random(p);
      for (int sequence = 0; sequence < kItems;) {
        const int length =
            std::min<int>(random() % 8 == 0 ? 1 + random() % 5 : 1, kItems - sequence);
        std::vector<GlobalDispatchWA*> chain;
        for (int i = 0; i < length; ++i) {
          GlobalDispatchWA& item = items[p].emplace_back();
          item.err = p;
          item.dispatchId = static_cast<uint64_t>(sequence++);
          if (!chain.empty()) chain.back()->next = &item;
          chain.push_back(&item);
        }
        if (inbox.Push({chain.front(), chain.back()})) {
          announced.release();
        }
        if (random() % 16 == 0) std::this_thread::yield();
      }
    });
  }

  std::vector<int> expected(kProducers, 0);
  int seen = 0;
  while (seen < kProducers * kItems) {
    ASSERT_TRUE(announced.try_acquire_for(10s)) << "a push into an empty inbox went unannounced";
    WorkList taken = inbox.TakeAll();
    ASSERT_FALSE(taken.empty()) << "announced without an item";
    while (!taken.empty()) {
      const Tag tag = TagOf(taken.PopFront());
      ASSERT_EQ(tag.sequence, expected[tag.producer]++) << "producer " << tag.producer;
      ++seen;
    }
  }
  producers.clear();
  EXPECT_TRUE(inbox.empty());
  EXPECT_FALSE(announced.try_acquire());
}

}  // namespace
}  // namespace vekt::fs

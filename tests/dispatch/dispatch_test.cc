/*
 * Tests the queues on which callbacks run: passing work between threads, waking a sleeping queue,
 * the order within a pass, and timers. A thread takes on a queue with SetMyCpuQid and then serves
 * it by calling Dispatch, while other threads push items to it with ExecuteAt. The caller provides
 * the memory of an item, which has to live until its callback has run. Most tests record tags in a
 * Journal and compare their order; time comes from a ManualClock where timers matter.
 */
#include "dispatch/dispatch.h"

#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_wrapper.h"
#include "dispatch/dispatch_threaded.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using testing::ElementsAre;
using testing::IsEmpty;

// Work items that note their tag when they run.
class Journal {
 public:
  void At(uint32_t qid, int tag) { GlobalDispatch::ExecuteAt(qid, Note, this, tag, 0, NewItem()); }
  void After(uint64_t millis, int tag) {
    GlobalDispatch::AddTimed(millis, Note, this, tag, 0, NewItem());
  }
  // A deque never moves its elements when it grows at the end, and the queues hold pointers to
  // these items.
  GlobalDispatchWA* NewItem() { return &items_.emplace_back(); }
  static void Note(void* journal, int tag) { static_cast<Journal*>(journal)->ran_.push_back(tag); }

  // What ran in one call of Dispatch.
  std::vector<int> Run(bool* more = nullptr) {
    const bool result = GlobalDispatch::Dispatch(false);
    if (more != nullptr) *more = result;
    return std::exchange(ran_, {});
  }

 private:
  std::deque<GlobalDispatchWA> items_;
  std::vector<int> ran_;
};

// The queue identity belongs to a thread, so pushing as somebody else takes a new one. It is
// joined before returning, so the pushes are complete and the journal needs no lock.
void OnThread(uint32_t qid, int instance, const std::function<void()>& body) {
  std::thread([&] {
    SetMyCpuQid(static_cast<CpuQid>(qid), instance);
    body();
  }).join();
}

std::vector<int> Range(int first, int count) {
  std::vector<int> range(count);
  std::iota(range.begin(), range.end(), first);
  return range;
}

TEST(Dispatch, ProducersOfEveryKindLoseNothingAtQueuesThatKeepFallingAsleep) {
  constexpr int kItems = 10'000;
  constexpr CpuQid kTargets[] = {CpuQ_FS, CpuQ_DBMain};
  const struct {
    // A qid of 0 stands for a thread without a queue of its own.
    uint32_t qid;
    int instance;
  } kProducers[] = {{0, 0}, {0, 0}, {CpuQ_DBFlush1, 0}, {CpuQ_FS, 1}, {0, 2}};
  for (CpuQid qid : kTargets) ASSERT_EQ(StartQueueThread("target", 0, qid), 0);

  struct Stream {
    CpuQid target;
    // Counted up by the target's thread and read by the producer, hence atomic.
    std::atomic<int> next = 0;
    std::vector<GlobalDispatchWA> items{kItems};
  };
  const auto consume = [](void* arg, int sequence) {
    auto* stream = static_cast<Stream*>(arg);
    EXPECT_EQ(GetMyQueueWord(), stream->target);
    EXPECT_EQ(GlobalDispatch::id(), sequence + 1u);
    EXPECT_EQ(stream->next++, sequence);
  };

  std::vector<std::jthread> threads;
  for (const auto& producer : kProducers) {
    threads.emplace_back([&, seed = threads.size()] {
      SetMyCpuQid(static_cast<CpuQid>(producer.qid), producer.instance);
      std::mt19937 random(seed);
      Stream streams[] = {{kTargets[0]}, {kTargets[1]}};
      for (int i = 0; i < kItems; ++i) {
        // About once in 64 items the producer waits until both targets have caught up, so that
        // they run dry and fall asleep. It must also do so after the last item, because the items
        // lie in its own streams.
        const bool drain = random() % 64 == 0 || i == kItems - 1;
        for (Stream& s : streams) {
          const int source = GlobalDispatch::ExecuteAt(producer.instance, 0, s.target, consume, &s,
                                                       i, i + 1, &s.items[i]);
          EXPECT_EQ(source, producer.instance == 0 ? producer.qid : CpuQ_ExtInstance);
          if (!drain) continue;
          ASSERT_TRUE(Eventually([&] { return s.next == i + 1; }));
        }
      }
    });
  }
}

// With one item in flight, every hand-off races with the queue going to sleep: first
// without a timer pending, then with one.
TEST(Dispatch, ALoneProducerAlwaysWakesTheQueue) {
  ASSERT_EQ(StartQueueThread("target", 0, CpuQ_FS), 0);
  // Static, since the queue's thread outlives the test and the far timer stays pending on it.
  static GlobalDispatchWA item, timer;
  SyncWrapper sync;
  // Runs on the target's thread, so the timer is added to that queue and not to the test's.
  const auto armFarTimer = [](void* arg, int err) {
    GlobalDispatch::AddTimed(
        UINT64_MAX, [](void*, int) { ADD_FAILURE(); }, nullptr, 0, 0, &timer);
    SyncWrapper::Signal(arg, err);
  };
  for (int i = 0; i < 6000; ++i) {
    CallbackFunc* step = SyncWrapper::Signal;
    if (i == 3000) step = armFarTimer;
    // The number i comes back through Wait, which shows that the signal belongs to this round. One
    // item is enough, because it is not pushed again before it has run.
    GlobalDispatch::ExecuteAt(CpuQ_FS, step, &sync, i, 0, &item);
    ASSERT_EQ(sync.Wait(), i);
  }
}

// The work is added roughly in reverse, so the order 1 to 7 can come only from the pass: 1 from
// the thread without a queue, 2 to 5 from CpuQ_DBFlush1, then the timer, then the queue's own
// item.
TEST(Dispatch, APassRunsInboxesBySlotThenTimersThenItsOwnWork) {
  ManualClock clock;
  SetMyCpuQid(CpuQ_FS, 0);
  Journal journal;
  GlobalDispatch::Execute(Journal::Note, &journal, 7, 0, journal.NewItem());
  journal.After(0, 6);
  OnThread(CpuQ_DBFlush1, 0, [&] {
    uint16_t saved = 0;
    GlobalDispatch::SaveCpuQidAndExecuteAt(CpuQ_FS, &saved, Journal::Note, &journal, 2, 0,
                                           journal.NewItem());
    EXPECT_EQ(saved, CpuQ_DBFlush1);
    GlobalDispatchWA* chain[3];
    // Built from the back, so that the next item exists when it is linked; the last one points to
    // itself.
    for (int i = 2; i >= 0; --i) {
      chain[i] = journal.NewItem();
      *chain[i] = {
          .next = chain[std::min(i + 1, 2)], .cb = Journal::Note, .arg = &journal, .err = 3 + i};
    }
    GlobalDispatch::ExecuteBatch(CpuQ_FS, chain[0], chain[2]);
  });
  OnThread(0, 0, [&] { journal.At(CpuQ_FS, 1); });
  // Even a timer of 0 ms needs the clock to move on before it is due.
  clock.Advance(1ms);
  EXPECT_EQ(journal.Run(), Range(1, 7));
}

TEST(Dispatch, AnRpcQueueReturnsAfter31CallbacksAndIsWokenOnce) {
  SetMyCpuQid(CpuQ_Rpc1, 3);
  Journal journal;
  const auto push = [&](int first, int count) {
    OnThread(0, 3, [&] {
      for (int tag : Range(first, count)) journal.At(CpuQ_Rpc1, tag);
    });
  };
  int wakes = 0;
  const auto hook = [](void* count) { ++*static_cast<int*>(count); };
  GlobalDispatch::SetWakeHook(3, CpuQ_Rpc1, hook, &wakes);

  // Of 40 items, 31 run and 9 stay, so the queue still counts as awake and the next push does not
  // call the hook. The second pass then runs 9 + 1 = 10.
  bool more;
  push(0, 40);
  EXPECT_EQ(journal.Run(&more), Range(0, 31));
  EXPECT_TRUE(more);
  push(40, 1);
  EXPECT_EQ(journal.Run(&more), Range(31, 10));
  EXPECT_FALSE(more);
  EXPECT_EQ(wakes, 1);

  // Marks the queue as being served, so the push that follows has nobody to wake.
  GlobalDispatch::MarkInDispatch();
  push(41, 1);
  EXPECT_THAT(journal.Run(), ElementsAre(41));
  EXPECT_EQ(wakes, 1);

  // Without a hook work waits, and the next hook hears of it.
  GlobalDispatch::ClearWakeHook(3, CpuQ_Rpc1);
  push(42, 1);
  EXPECT_EQ(wakes, 1);
  GlobalDispatch::SetWakeHook(3, CpuQ_Rpc1, hook, &wakes);
  EXPECT_EQ(wakes, 2);
  EXPECT_THAT(journal.Run(), ElementsAre(42));
}

// Items whose callback and asker both note what they did, in one journal of (tag, step) pairs: the
// asker's steps are its depths, a run is kRan. Each item's argument is its own, freed as it runs.
struct AskedItem {
  static constexpr int kRan = -1;
  using Steps = std::vector<std::pair<int, int>>;

  static void Ask(const void* arg, int depth) {
    const auto& item = *static_cast<const AskedItem*>(arg);
    item.steps->emplace_back(item.tag, depth);
  }
  static void Run(void* arg, int) {
    // Frees the argument when the callback returns, so an asker that looked at it later would read
    // freed memory.
    const std::unique_ptr<AskedItem> item(static_cast<AskedItem*>(arg));
    item->steps->emplace_back(item->tag, kRan);
    // Runs while the item still exists, with the outer pass in the middle of its work.
    if (item->inside) item->inside();
  }

  int tag;
  Steps* steps;
  std::function<void()> inside;  // Run within the callback.
};

TEST(Dispatch, APassAsksForEachItemByDepthBeforeItsTurnAndNeverAfter) {
  // The asker is registered for the callback function, not for one queue, so it also applies to
  // the queue made in each case.
  DispatchThreaded::SetAsker(AskedItem::Run, AskedItem::Ask);
  struct Case {
    const char* name;
    int nestedAt;  // The item whose callback runs a pass of its own, or -1.
    bool askAhead = true;
  };
  for (const Case& test : {Case{"one pass", -1}, Case{"a pass inside the second item", 1},
                           Case{"a queue that does not ask ahead", 1, false}}) {
    SCOPED_TRACE(test.name);
    DispatchThreaded queue;
    AskedItem::Steps steps;
    // More than a pass runs, so that a pass inside leaves some for the one around it.
    constexpr int kItems = DispatchThreaded::kMaxCallbacksPerPass + 9;
    std::deque<GlobalDispatchWA> items(kItems);
    for (int tag = 0; tag < kItems; ++tag) {
      auto* arg = new AskedItem{.tag = tag, .steps = &steps};
      if (tag == test.nestedAt) arg->inside = [&queue, &test] { queue.RunPass(test.askAhead); };
      items[tag] = {.cb = AskedItem::Run, .arg = arg};
      queue.AddOwn({&items[tag], &items[tag]});
    }
    // RunPass returns true while work is left; nine items more than a pass can run make a second
    // one necessary.
    while (queue.RunPass(test.askAhead)) {
    }

    // Every item ran once, in order, each after it was asked for at every depth (a pass inside
    // asks again for what it takes), and none was asked for once it had run: its argument was gone.
    std::vector<int> ran;
    std::map<int, std::vector<int>> asked;
    for (const auto& [tag, step] : steps) {
      if (step == AskedItem::kRan) {
        ran.push_back(tag);
        if (test.askAhead) {
          // Only a superset is required, because a pass inside may ask for the same depth twice.
          EXPECT_THAT(asked[tag], testing::IsSupersetOf({0, 1, 2})) << "item " << tag;
        } else {
          EXPECT_THAT(asked[tag], testing::IsEmpty()) << "item " << tag;
        }
      } else {
        // At this point of the replay, ran holds the items finished before this step, so a tag
        // found in it was asked for too late.
        EXPECT_THAT(ran, testing::Not(testing::Contains(tag))) << "item " << tag;
        asked[tag].push_back(step);
      }
    }
    EXPECT_EQ(ran, Range(0, kItems));
  }
}

TEST(Dispatch, HistoryHoldsTheLastEightCallbacksOldestFirst) {
  SetMyCpuQid(CpuQ_FS, 0);
  Journal journal;
  CallbackFunc* const other = [](void*, int) {};
  CallbackFunc* history[10];
  GlobalDispatch::Execute(other, nullptr, 0, 0, journal.NewItem());
  for (int i = 0; i < 7; ++i) journal.At(CpuQ_FS, i);
  journal.Run();
  // With room for two, the two oldest of the eight are returned, not the newest.
  ASSERT_EQ(GlobalDispatch::GetDispatchHistory(CpuQ_FS, history, 2), 2);
  EXPECT_THAT(std::span(history, 2), ElementsAre(other, Journal::Note));

  // The ninth callback pushes out the first one, which leaves seven notes with other at the end.
  GlobalDispatch::Execute(other, nullptr, 0, 0, journal.NewItem());
  journal.Run();
  ASSERT_EQ(GlobalDispatch::GetDispatchHistory(CpuQ_FS, history, 10), 8);
  EXPECT_EQ(history[0], Journal::Note);
  EXPECT_EQ(history[7], other);
}

TEST(Timers, FollowAnOrderedMultimap) {
  ManualClock clock;
  SetMyCpuQid(CpuQ_FS, 0);
  Journal journal;
  // A multimap keeps equal keys in the order they were added, which is also the order required of
  // timers due in the same millisecond.
  std::multimap<uint64_t, int> model;
  std::mt19937 random(1);
  for (int tag = 0; tag < 5000; ++tag) {
    const uint64_t delay = random() % 10 == 0 ? random() % 3000 : random() % 8;
    journal.After(delay, tag);
    model.emplace(MonotonicMillis() + delay, tag);
    // Three items in four are only added, so that several are pending when a pass runs.
    if (random() % 4 != 0) continue;

    clock.Advance(std::chrono::milliseconds(random() % 4));
    const uint64_t now = MonotonicMillis();
    timeval sleep;
    ASSERT_TRUE(GlobalDispatch::TimeTillFirstEvent(&sleep, nullptr));
    // The wait is never below 1 ms: a timer due at 5 when it is 7 gives -2, which the signed
    // comparison raises to 1. The model cannot be empty here, as an item has just been added.
    ASSERT_EQ(sleep.tv_sec * 1000 + sleep.tv_usec / 1000,
              std::max<int64_t>(1, model.begin()->first - now));
    std::vector<int> due;
    // Strictly less, because a timer due in the current millisecond has to wait for the next one.
    for (; !model.empty() && model.begin()->first < now; model.erase(model.begin())) {
      due.push_back(model.begin()->second);
    }
    ASSERT_EQ(journal.Run(), due) << "after item " << tag;
  }
}

TEST(Timers, KeepTheirTimeWhenTheWallClockIsSet) {
  ManualClock clock;
  SetMyCpuQid(CpuQ_FS, 0);
  Journal journal;
  // The wall clock jumps back and forth by up to three days while timers are pending. They still
  // run 101 ms and 201 ms after being added, those of equal delay in the order they were added.
  for (const std::chrono::seconds step : {-3s, -3600s, 3600s, 72 * 3600s}) {
    SCOPED_TRACE(step.count());
    journal.After(200, 3);
    journal.After(100, 1);
    journal.After(100, 2);
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    EXPECT_THAT(journal.Run(), IsEmpty());
    clock.Advance(100ms);
    EXPECT_THAT(journal.Run(), IsEmpty());
    clock.Advance(1ms);
    EXPECT_THAT(journal.Run(), ElementsAre(1, 2));
    clock.Advance(100ms);
    EXPECT_THAT(journal.Run(), ElementsAre(3));
  }
  // With no timer left there is no time to report.
  timeval sleep;
  EXPECT_FALSE(GlobalDispatch::TimeTillFirstEvent(&sleep, nullptr));
}

// GoogleTest runs suites named DeathTest before the others, so no test here has yet given this
// thread a queue.
TEST(TimersDeathTest, NeedAThreadThatServesAQueue) {
  Journal journal;
  EXPECT_DEATH(journal.After(1, 0), "GetMyQid");
}

}  // namespace
}  // namespace vekt::fs

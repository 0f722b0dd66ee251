#include "file/writeback/write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/idle_workers.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::ThreadNames;

// Fails its flush, and notes what is done to it.
struct FailingBuffer final : WriteBuffer {
  int FlushWrite(JNIEnv_**) override {
    events += "flush ";
    return EIO;
  }
  void Free(JNIEnv_*) override { events += "free"; }

  std::string events;
};

TEST(WriteQueue, FreesEveryBufferAfterItsFlushAndItsCompletion) {
  FailingBuffer plain, withCompletion;
  withCompletion.flushWriteWA = {[](void* events, int err) {
                                   *static_cast<std::string*>(events) += std::to_string(err) + " ";
                                 },
                                 &withCompletion.events};
  {
    WriteQueue queue;
    ASSERT_EQ(queue.Init(200), 0);
    ASSERT_EQ(queue.Init(16), 0);
    EXPECT_TRUE(Eventually([] { return ThreadNames("WrFlusher").size() == 128; }));
    queue.Enq(&plain);
    queue.Enq(&withCompletion);
  }
  EXPECT_EQ(plain.events, "flush free");
  EXPECT_EQ(withCompletion.events, "flush 5 free");
}

// A flusher woken through a thread's held wakes sleeps until that thread makes them, so the queue
// may not end on it: the end would wait for that flusher for ever.
TEST(WriteQueueDeathTest, RefusesToEndOnAThreadThatHoldsAFlushersWake) {
  EXPECT_DEATH(
      {
        const HeldWakes held;
        std::deque<FailingBuffer> buffers;
        WriteQueue queue;
        ASSERT_EQ(queue.Init(1), 0);
        // Only a buffer that finds the flusher idle takes it off its list.
        while (!HeldWakes::AnyHeld()) {
          queue.Enq(&buffers.emplace_back());
          std::this_thread::sleep_for(1ms);
        }
      },
      "holds a flusher's wake");
}

TEST(WriteQueue, HoldsProducersAboveItsLimitButNeverAFlusher) {
  std::vector<FailingBuffer> buffers(WriteQueue::MaxQueued + 1);
  WriteQueue queue;
  AsyncReqBuffer* const first = queue.ScheduleAsyncRequest(
      [](JNIEnv_*, void* arg, int) { static_cast<WriteQueue*>(arg)->Wait(); }, &queue);
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(queue.Enq(&buffers[i]), i + 2 > WriteQueue::MaxQueued);
  }
  auto producer = std::async(std::launch::async, [&] { queue.Wait(); });
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);

  ASSERT_EQ(queue.Init(1), 0);
  producer.get();
  first->WaitOnCompletion();
  first->Free(nullptr);
}

// Buffers named like "a1", whose letter is their destination ("x" names none), queued on a queue
// whose flushers start them later. A flush notes its start and holds its flusher until the test
// lets it go; a name ending in "^" starts its send and leaves it in flight until it is completed.
class HeldBuffers {
 public:
  explicit HeldBuffers(const std::string& names) { Add(names); }
  void Add(const std::string& names) {
    std::istringstream words(names);
    for (std::string name; words >> name;) queue_.Enq(&buffers_.emplace_back(*this, name));
  }
  // As the buffers of answered requests.
  void AddAnswers(const std::string& names) {
    std::istringstream words(names);
    for (std::string name; words >> name;) queue_.EnqAnswer(&buffers_.emplace_back(*this, name));
  }
  ~HeldBuffers() {
    for (Held& buffer : buffers_) buffer.Release();
  }

  void Start(int flushers) { ASSERT_EQ(queue_.Init(flushers), 0); }
  void AddFlusherIfNoneIsFree() { queue_.AddFlusherIfNoneIsFree(); }
  // Once `count` have started: their names, sorted.
  std::string Started(size_t count) {
    EXPECT_TRUE(Eventually([&] { return NumStarted() == count; }));
    const std::lock_guard lock(mtx_);
    std::vector<std::string> names = started_;
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }
  // Ends the flush of `name`, and returns the one that its flusher starts next.
  std::string ReleaseAndNext(const std::string& name) {
    const size_t before = NumStarted();
    Find(name).Release();
    EXPECT_TRUE(Eventually([&] { return NumStarted() == before + 1; }));
    const std::lock_guard lock(mtx_);
    return started_.back();
  }
  void Complete(const std::string& name) { Find(name).Release(); }
  size_t NumStarted() {
    const std::lock_guard lock(mtx_);
    return started_.size();
  }

 private:
  struct Held final : WriteBuffer {
    Held(HeldBuffers& rig, const std::string& fullName)
        : rig(rig), name(fullName.substr(0, fullName.find('^'))) {
      if (name[0] != 'x') destination = name[0];
      if (name != fullName) flushWriteWA.cb = [](void*, int) {};
    }
    int FlushWrite(JNIEnv_**) override {
      rig.Note(name);
      gate.acquire();
      return 0;
    }
    void FlushWriteAsync(JNIEnv_**, CallbackFunc* cb, void* arg) override {
      done = [cb, arg] { cb(arg, 0); };
      rig.Note(name);
    }
    void Free(JNIEnv_*) override {}
    uint64_t Destination() const override { return destination; }
    void Release() {
      if (flushWriteWA.cb == nullptr) {
        gate.release();
      } else if (done) {
        std::exchange(done, nullptr)();
      }
    }

    HeldBuffers& rig;
    const std::string name;
    uint64_t destination = 0;
    std::counting_semaphore<> gate{0};
    std::function<void()> done;
  };

  void Note(const std::string& name) {
    const std::lock_guard lock(mtx_);
    started_.push_back(name);
  }
  Held& Find(const std::string& name) {
    return *std::find_if(buffers_.begin(), buffers_.end(),
                         [&](const Held& buffer) { return buffer.name == name; });
  }

  std::mutex mtx_;
  std::vector<std::string> started_;
  std::deque<Held> buffers_;
  WriteQueue queue_;  // Ends its flushers before the buffers go.
};

TEST(WriteQueue, SendsToTheDestinationWithFewestInFlightEachInItsOrder) {
  HeldBuffers rig("a1 a2 a3 a4 b1 b2 b3 c1");
  rig.Start(3);
  ASSERT_EQ(rig.Started(3), "a1 b1 c1");
  ASSERT_EQ(rig.ReleaseAndNext("a1"), "a2");
  ASSERT_EQ(rig.ReleaseAndNext("b1"), "b2");  // Not a3, whose destination has a2 in flight.
  ASSERT_EQ(rig.ReleaseAndNext("c1"), "a3");  // Not b3: the oldest, when both have as many.
  ASSERT_EQ(rig.ReleaseAndNext("a2"), "a4");
}

// Buffers queued one after another while every flusher sleeps each get a flusher of their own,
// though only the first found the queue empty.
TEST(WriteQueue, BuffersQueuedOntoSleepingFlushersAllStart) {
  HeldBuffers rig("");
  rig.Start(3);
  for (size_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    // Long past the last idle flusher's watch, so that none is awake to take the first buffer
    // before the others are queued behind it.
    std::this_thread::sleep_for(2ms);
    rig.Add("a" + n + " b" + n + " c" + n);
    ASSERT_TRUE(Eventually([&] { return rig.NumStarted() == 3 * (round + 1); }));
    for (const char* name : {"a", "b", "c"}) rig.Complete(name + n);
  }
}

TEST(WriteQueue, PassesNoBufferWithoutDestinationNorLooksBeyondItsWindow) {
  {
    HeldBuffers rig("a1 a2 x1 b1");
    rig.Start(2);
    ASSERT_EQ(rig.Started(2), "a1 a2");
    ASSERT_EQ(rig.ReleaseAndNext("a1"), "x1");
    ASSERT_EQ(rig.ReleaseAndNext("a2"), "b1");
  }
  std::string names;
  for (size_t i = 1; i <= WriteQueue::kPickWindow + 1; ++i) names += " a" + std::to_string(i);
  HeldBuffers rig(names + " b1");
  rig.Start(2);
  ASSERT_EQ(rig.Started(2), "a1 a2");
  ASSERT_EQ(rig.ReleaseAndNext("a1"), "b1");
}

TEST(WriteQueue, CountsASendInFlightUntilItEnds) {
  {
    HeldBuffers rig("a1 b1 a2 b2");
    rig.Start(2);
    ASSERT_EQ(rig.Started(2), "a1 b1");
    ASSERT_EQ(rig.ReleaseAndNext("b1"), "b2");  // Only a1 is still in flight.
  }
  HeldBuffers rig("a1^ a2 b1 b2");
  rig.Start(1);
  ASSERT_EQ(rig.Started(2), "a1 b1");
  rig.Complete("a1");
  ASSERT_EQ(rig.ReleaseAndNext("b1"), "a2");
}

// The buffers of answered requests go before every other, in the order they came, and whatever
// the destinations of those they pass.
TEST(WriteQueue, TakesAnswersFirst) {
  HeldBuffers rig("a1 x1");
  rig.AddAnswers("b1 c1");
  rig.Start(1);
  ASSERT_EQ(rig.Started(1), "b1");
  ASSERT_EQ(rig.ReleaseAndNext("b1"), "c1");
  ASSERT_EQ(rig.ReleaseAndNext("c1"), "a1");
}

// A flusher is added only for buffers that no flusher is free to take.
TEST(WriteQueue, AddsAFlusherOnlyWhenBuffersWaitAndNoneIsFree) {
  const size_t others = ThreadNames("WrFlusher").size();
  HeldBuffers rig("x1");
  rig.Start(1);
  ASSERT_EQ(rig.Started(1), "x1");
  rig.AddFlusherIfNoneIsFree();  // Nothing queued.
  rig.Add("x2");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.NumStarted(), 1u);
  rig.AddFlusherIfNoneIsFree();
  EXPECT_EQ(rig.Started(2), "x1 x2");
  rig.Complete("x1");
  rig.Complete("x2");
  rig.Add("x3");
  EXPECT_EQ(rig.Started(3), "x1 x2 x3");
  EXPECT_EQ(ThreadNames("WrFlusher").size(), others + 2);
}

// A destination has at most so many requests unanswered, each counted as the queue's until it
// ends, so that producers wait for a queue full of them as for one of buffers.
TEST(WriteQueue, CapsTheUnansweredOfADestinationAndCountsThemFull) {
  std::vector<FailingBuffer> buffers(WriteQueue::MaxQueued);
  WriteQueue queue;
  for (uint32_t i = 0; i < WriteQueue::kMostUnanswered; ++i) {
    ASSERT_TRUE(queue.BeginUnanswered(7));
  }
  EXPECT_FALSE(queue.BeginUnanswered(7));
  EXPECT_TRUE(queue.BeginUnanswered(8));
  queue.EndUnanswered(7);
  EXPECT_TRUE(queue.BeginUnanswered(7));
  const size_t unanswered = WriteQueue::kMostUnanswered + 1;
  for (size_t i = 0; i + unanswered < WriteQueue::MaxQueued; ++i) (void)queue.Enq(&buffers[i]);
  EXPECT_FALSE(queue.IsFull());
  (void)queue.Enq(&buffers.back());
  EXPECT_TRUE(queue.IsFull());
  auto producer = std::async(std::launch::async, [&] { queue.Wait(); });
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);
  queue.EndUnanswered(8);
  EXPECT_FALSE(queue.IsFull());
  producer.get();
  for (uint32_t i = 0; i < WriteQueue::kMostUnanswered; ++i) queue.EndUnanswered(7);
  ASSERT_EQ(queue.Init(1), 0);
}

}  // namespace
}  // namespace vekt::fs

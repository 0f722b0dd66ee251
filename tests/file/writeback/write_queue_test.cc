#include "file/writeback/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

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

// Its send is started and ends only when the test says so.
struct StartedBuffer final : WriteBuffer {
  StartedBuffer() {
    flushWriteWA.cb = [](void*, int) {};
  }
  int FlushWrite(JNIEnv_**) override { return 0; }
  void FlushWriteAsync(JNIEnv_**, CallbackFunc* cb, void* arg) override {
    done = cb;
    doneArg = arg;
    started = true;
    started.notify_all();
  }
  void Free(JNIEnv_*) override {}

  CallbackFunc* done = nullptr;
  void* doneArg = nullptr;
  std::atomic<bool> started = false;
};

// A producer is told to wait by Enq itself when sends that have left the queue fill it, and is let
// go when they end.
TEST(WriteQueue, StartedSendsCountAgainstTheLimitUntilTheyEnd) {
  std::vector<StartedBuffer> sends(WriteQueue::MaxQueued);
  WriteQueue queue;
  ASSERT_EQ(queue.Init(1), 0);
  for (StartedBuffer& send : sends) EXPECT_FALSE(queue.Enq(&send));
  sends.back().started.wait(false);
  EXPECT_FALSE(queue.IsFull());

  StartedBuffer last;
  EXPECT_TRUE(queue.Enq(&last));
  last.started.wait(false);
  auto producer = std::async(std::launch::async, [&] { queue.Wait(); });
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);
  last.done(last.doneArg, 0);
  producer.get();
  for (StartedBuffer& send : sends) send.done(send.doneArg, 0);
  last.started = false;
  EXPECT_FALSE(queue.Enq(&last)) << "every send has ended";
  last.started.wait(false);
  last.done(last.doneArg, 0);
}

}  // namespace
}  // namespace vekt::fs

#include "file/writeback/write_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vekt::fs

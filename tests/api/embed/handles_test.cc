// The registry of open-file handles: what a call takes from it keeps a close of the handle waiting.
#include "api/embed/handles.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client/paths/open_create.h"
#include "file/handle/inode_plus.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// A use taken while the handle was live holds the close, which removes the handle and then waits
// for the stream's operations, until the last copy of it ends; a use asked for once the close has
// removed the handle finds nothing.
TEST(EmbedHandles, ACloseWaitsForEveryUseTakenBeforeItRemovedTheHandle) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;
  const uint64_t fh = EmbedHandles::AddStream(stream);

  StreamUse use = EmbedHandles::UseStream(fh);
  ASSERT_TRUE(use.allowed());
  StreamUse shared = use.Share();
  ASSERT_EQ(EmbedHandles::TakeStream(fh), stream);
  EXPECT_FALSE(EmbedHandles::UseStream(fh));

  std::atomic<bool> closed = false;
  std::thread closer([&] {
    EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
    closed = true;
  });
  // The close cannot end while a use lives; a wait proves only that it has not ended yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  use = StreamUse();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  shared = StreamUse();
  closer.join();
  EXPECT_TRUE(closed);
  delete stream;
}

// A close through the registry runs once the last use taken before it ends, on the thread that
// ends it, and at once when there is none.
TEST(EmbedHandles, ACloseRunsWhenTheLastUseEndsAndNotBefore) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;
  const uint64_t fh = EmbedHandles::AddStream(stream);

  StreamUse use = EmbedHandles::UseStream(fh);
  StreamUse shared = use.Share();
  std::thread::id closedOn;
  ASSERT_TRUE(EmbedHandles::CloseWhenUnused(fh, [&](InodePlus* closing) {
    EXPECT_EQ(closing, stream);
    closedOn = std::this_thread::get_id();
  }));
  EXPECT_FALSE(EmbedHandles::UseStream(fh));
  EXPECT_FALSE(EmbedHandles::CloseWhenUnused(fh, [](InodePlus*) { ADD_FAILURE(); }));
  use = StreamUse();
  EXPECT_EQ(closedOn, std::thread::id());
  std::thread([&] { shared = StreamUse(); }).join();
  EXPECT_NE(closedOn, std::thread::id());
  EXPECT_NE(closedOn, std::this_thread::get_id());

  const uint64_t unused = EmbedHandles::AddStream(stream);
  bool closed = false;
  ASSERT_TRUE(EmbedHandles::CloseWhenUnused(unused, [&](InodePlus*) { closed = true; }));
  EXPECT_TRUE(closed);
  EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
  delete stream;
}

}  // namespace
}  // namespace vekt::fs

// The registry of open-file handles: what a call takes from it keeps a close of the handle waiting.
#include "api/embed/handles.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "client/paths/open_create.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode_tab.h"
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

// A call that looks its handle up while another thread closes it either finds the stream open,
// and the close has not run, or is refused. Once the close has taken the handle away every call
// is refused, even while the same stream is a handle again under another value.
TEST(EmbedHandles, ACloseRefusesEveryCallAfterItAndRunsAfterEveryCallThatFoundItOpen) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;

  struct Round {
    static void Visit(void* arg, const InodePlus&) {
      auto* round = static_cast<Round*>(arg);
      if (round->closed.load()) round->visitedClosed.fetch_add(1);
    }
    uint64_t fh = 0;
    std::atomic<bool> closed = false;   // The close has run.
    std::atomic<bool> removed = false;  // CloseWhenUnused has returned.
    std::atomic<int> foundOpen = 0;
    std::atomic<int> visitedClosed = 0;
    std::atomic<int> foundRemoved = 0;
  };
  std::vector<uint64_t> ended;
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    Round round;
    round.fh = EmbedHandles::AddStream(stream);
    std::thread caller([&] {
      for (int after = 0; after < 50;) {
        const bool removed = round.removed.load();
        const bool visited = EmbedHandles::VisitStream(round.fh, Round::Visit, &round);
        const bool used = bool(EmbedHandles::UseStream(round.fh));
        if (visited) round.foundOpen.fetch_add(1);
        if (removed && (visited || used)) round.foundRemoved.fetch_add(1);
        if (removed) ++after;
      }
    });
    while (round.foundOpen.load() == 0) std::this_thread::yield();
    const bool took = EmbedHandles::CloseWhenUnused(round.fh, [&](InodePlus* closing) {
      EXPECT_EQ(closing, stream);
      round.closed = true;
    });
    round.removed = true;
    caller.join();
    ASSERT_TRUE(took);
    EXPECT_TRUE(round.closed);
    EXPECT_EQ(round.visitedClosed, 0);
    EXPECT_EQ(round.foundRemoved, 0);
    ended.push_back(round.fh);
  }
  Round gone;
  for (const uint64_t fh : ended) {
    EXPECT_FALSE(EmbedHandles::VisitStream(fh, Round::Visit, &gone)) << fh;
    EXPECT_FALSE(EmbedHandles::UseStream(fh)) << fh;
  }
  EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
  delete stream;
}

// A handle kept past its close stays refused while the same stream, at the same address, is opened
// again and again under new handles: far more often than a 16-bit generation could tell apart.
TEST(EmbedHandles, AClosedHandleStaysRefusedThroughManyReopensAtItsAddress) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;
  const uint64_t first = EmbedHandles::AddStream(stream);
  ASSERT_EQ(EmbedHandles::TakeStream(first), stream);
  int matched = 0;
  for (int n = 0; n < 3 * 65536; ++n) {
    const uint64_t fh = EmbedHandles::AddStream(stream);
    matched += fh == first || bool(EmbedHandles::UseStream(first));
    ASSERT_EQ(EmbedHandles::TakeStream(fh), stream);
  }
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
  delete stream;
}

// Many handles live at once, so that every shard's table grows several times, then closed in a
// random order: after each close, that handle alone is refused and every other still found.
TEST(EmbedHandles, EveryLiveHandleIsFoundWhileOthersComeAndGo) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;
  std::vector<uint64_t> live;
  for (int n = 0; n < 20000; ++n) live.push_back(EmbedHandles::AddStream(stream));
  std::mt19937 random(7);
  std::shuffle(live.begin(), live.end(), random);
  for (size_t closed = 0; closed < live.size(); ++closed) {
    ASSERT_EQ(EmbedHandles::TakeStream(live[closed]), stream) << closed;
    ASSERT_FALSE(EmbedHandles::UseStream(live[closed])) << closed;
    // A sample of the others, and all of them now and then.
    const size_t step = closed % 1000 == 0 ? 1 : 97;
    for (size_t other = closed + 1; other < live.size(); other += step) {
      ASSERT_TRUE(EmbedHandles::UseStream(live[other])) << closed << " " << other;
    }
  }
  EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
  delete stream;
}

// A use of a stream whose inode has gone invalid is refused, and the refusal traces the file's
// name under the attributes' lock. While a holder of that lock is slow, other calls on the same
// shard, here on the same handle, still find their stream.
TEST(EmbedHandles, ARefusedUseDoesNotHoldTheRegistryWhileItWaitsForTheAttributes) {
  MiniCluster cluster;
  cluster.Put("/f", "data");
  TestClient client(cluster);
  int err = 0;
  InodePlus* const stream = open(client.get(), INPUT_STREAM, "/f", &err).release();
  ASSERT_NE(stream, nullptr) << err;
  const uint64_t fh = EmbedHandles::AddStream(stream);
  client.get()->GetInodeTable().Invalidate(stream->inode().primaryFid(), /*force=*/true);
  ASSERT_FALSE(stream->inode().valid());

  std::atomic<bool> holding = false;
  std::atomic<bool> visited = false;
  bool visitedWhileHeld = false;
  std::thread holder([&] {
    stream->inode().EditAttrs([&](VekClntFileAttr&) {
      holding = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!visited && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      visitedWhileHeld = visited;
    });
  });
  while (!holding) std::this_thread::yield();
  std::thread user([&] { EXPECT_FALSE(EmbedHandles::UseStream(fh).allowed()); });
  // Time for the use to reach the attributes' lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(EmbedHandles::VisitStream(
      fh, [](void*, const InodePlus&) {}, nullptr));
  visited = true;
  holder.join();
  user.join();
  EXPECT_TRUE(visitedWhileHeld);

  ASSERT_EQ(EmbedHandles::TakeStream(fh), stream);
  EXPECT_EQ(stream->closeFile(/*flush=*/false), 0);
  delete stream;
}

}  // namespace
}  // namespace vekt::fs

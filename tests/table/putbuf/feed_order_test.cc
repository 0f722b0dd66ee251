// The buffers of one topic feed of a stream's table reach the table one at a time, in the order
// in which they were made, whoever fills them; a buffer of compaction rows alone is not held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "minicluster/model/cells.h"
#include "table/putbuf/stream_feeds.h"
#include "tests/support/manual_clock.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

// A stream's table, also to the stand-in, which answers the schema refreshes of such tables.
struct StreamRig : PutRig {
  StreamRig() : PutRig({}, true) {
    TableAttr attrs;
    attrs.set_isrunneltable(true);
    state->setTableAttr(attrs);
  }

  // A stream's table keeps each family's piece as it was sent; these tests send cells.
  std::string Stored(const std::string& key) {
    const std::string piece = PutRig::Stored(key);
    const std::optional<minicluster::FamilyCells> cells = minicluster::ReadCells(piece, 0);
    if (!cells || cells->columns.empty() || cells->columns.front().cells.empty()) return piece;
    return cells->columns.front().cells.front().payload;
  }
};

// A caller's batch: puts that it flushes itself and waits for.
struct Batch {
  explicit Batch(TablePuts& puts) : puts(puts) {}
  int Put(TestPut* put) { return puts.PutRow(put, put->size(), false, &waiter, &pbufs, true); }
  int Flush() { return puts.FlushSpecificPutBuffers(&pbufs, &waiter, true); }
  TablePuts& puts;
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> pbufs;
};

void ActAs(uint32_t uid) {
  const uint32_t gid = uid;
  ThreadUser::Set(uid, {&gid, 1});
}

std::string Key(int sequence) { return "t1:" + std::to_string(100000 + sequence); }

// Three users take turns writing rows of one feed, three to a buffer, so that their buffers fill
// in the order they were made. While the reply to one is held, no other may be sent.
TEST(FeedOrder, OneBufferOfAFeedAtATimeInTheOrderTheyWereMade) {
  StreamRig rig;
  MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
  constexpr int kRows = 40;
  const std::string value(40'000, 'v');
  std::atomic<bool> written = false;
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      ActAs(1000 + i % 3);
      EXPECT_EQ(rig.Put(new TestPut(Key(i), value + std::to_string(i))), 0);
    }
    EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
    written = true;
  });

  size_t released = 0;
  while (!written || replies.arrived() > released) {
    if (replies.arrived() == released) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(replies.arrived(), released + 1) << "sent while an earlier buffer was in flight";
    replies.Release(released++);
  }
  writer.join();

  const std::vector<std::vector<std::string>> sent = rig.SentKeys();
  ASSERT_EQ(sent.size(), released);
  ASSERT_GE(sent.size(), 12u);
  // Buffers were made in the order of their first rows, and each row went once.
  std::vector<std::string> firsts;
  size_t rows = 0;
  for (const auto& request : sent) {
    firsts.push_back(request.front());
    rows += request.size();
  }
  EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end())) << testing::PrintToString(sent);
  EXPECT_EQ(rows, size_t{kRows});
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(rig.Stored(Key(i)), value + std::to_string(i));
  EXPECT_EQ(NumPutBufferControllers(), 0u);
}

TEST(FeedOrder, ABufferOfCompactionRowsPassesTheOldestBufferOfItsFeed) {
  StreamRig rig;
  ActAs(1001);
  ASSERT_EQ(rig.Put(new TestPut(Key(1), "first")), 0);

  // Another user's compaction goes out at once and is waited for, the older buffer left open.
  ActAs(1002);
  Batch compaction(*rig.puts);
  ASSERT_EQ(compaction.Put(new TestPut(Key(2), "compacted", TYPE_PUT_ROW, nullptr, true)), 0);
  ASSERT_EQ(compaction.Flush(), 0);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{Key(2)}}));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 1);

  // A third user's ordinary row waits its turn behind the oldest, and goes once that has.
  ActAs(1003);
  Batch third(*rig.puts);
  ASSERT_EQ(third.Put(new TestPut(Key(3), "third")), 0);
  std::thread later([&] { EXPECT_EQ(third.Flush(), 0); });
  ActAs(1001);
  EXPECT_EQ(rig.puts->FlushRange(Key(1)), 0);
  later.join();
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{Key(2)}, {Key(1)}, {Key(3)}}));
  EXPECT_EQ(NumPutBufferControllers(), 0u);
}

// A tablet that holds both a feed and other keys: the buffer of the other keys covers the whole
// tablet, so it may not stand beside the feed's, and never takes the feed's rows, which would then
// go out of turn with those still held back in the feed's own buffers.
TEST(FeedOrder, AFeedsRowsNeverShareABufferWithOtherKeysOfTheirTablet) {
  StreamRig rig;
  ActAs(1001);
  ASSERT_EQ(rig.Put(new TestPut(Key(1), "feed")), 0);
  ASSERT_EQ(rig.Put(new TestPut("plain1", "other")), 0);
  EXPECT_EQ(rig.puts->FlushRange(Key(1)), 0);
  ASSERT_EQ(rig.Put(new TestPut(Key(2), "feed")), 0);
  ASSERT_EQ(rig.Put(new TestPut("plain2", "other")), 0);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);

  for (const std::vector<std::string>& request : rig.SentKeys()) {
    const size_t feeds = std::ranges::count_if(
        request, [](const std::string& key) { return GetRunnelTopicFeedSize(key) != 0; });
    EXPECT_TRUE(feeds == 0 || feeds == request.size()) << testing::PrintToString(request);
  }
  for (const char* key : {"plain1", "plain2"}) EXPECT_EQ(rig.Stored(key), "other");
  for (int i : {1, 2}) EXPECT_EQ(rig.Stored(Key(i)), "feed");
  EXPECT_EQ(NumPutBufferControllers(), 0u);
}

// Seeded writers of three users put rows of two feeds and of plain keys, of random sizes, under a
// small memory threshold, while the stand-in holds every reply until a random one is let go. They
// never deadlock, every row is stored, and each writer's rows of a feed first reach the table in
// the order it put them. A writer whose full buffer waits behind another user's open one of the
// same feed, while that user waits likewise on another feed, is freed by the periodic flusher:
// time moves whenever nothing is in flight.
TEST(FeedOrder, WritersNeverDeadlockWhileRepliesAreHeldAndLetGoInAnyOrder) {
  // A failure names its seed; VEKT_TEST_SEED repeats it.
  const char* given = getenv("VEKT_TEST_SEED");
  const uint64_t seed = given != nullptr ? strtoull(given, nullptr, 10) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ManualClock clock;
  StreamRig rig;
  const uint64_t savedThreshold = g_settings.putBufferMemoryThreshold;
  g_settings.putBufferMemoryThreshold = 300'000;
  MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
  constexpr int kWriters = 4;
  constexpr int kRows = 50;
  const char* const kPrefixes[] = {"t1:", "t2:", "plain"};

  std::vector<std::map<std::string, std::string>> written(kWriters);
  // Each writer's keys of each feed, in the order it put them.
  std::vector<std::map<std::string, std::vector<std::string>>> feedOrder(kWriters);
  std::atomic<int> running = kWriters;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 random(seed + w);
      ActAs(1000 + w % 3);
      for (int i = 0; i < kRows; ++i) {
        const std::string key = StringPrintf("%s%d-%04d", kPrefixes[random() % 3], w, i);
        const std::string value(1 + random() % 60'000, static_cast<char>('a' + i % 26));
        EXPECT_EQ(rig.Put(new TestPut(key, value)), 0);
        written[w][key] = value;
        if (const size_t feed = GetRunnelTopicFeedSize(key); feed != 0) {
          feedOrder[w][key.substr(0, feed)].push_back(key);
        }
      }
      EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
      --running;
    });
  }
  std::mt19937_64 random(seed);
  std::set<size_t> held;
  size_t seen = 0;
  while (running > 0 || replies.arrived() > seen || !held.empty()) {
    for (; seen < replies.arrived(); ++seen) held.insert(seen);
    if (held.empty()) {
      // Time moves only while nothing is in flight, so that no call times out.
      if (rig.puts->numPutBuffers() == 0) clock.Advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
      continue;
    }
    auto it = held.begin();
    std::advance(it, random() % held.size());
    replies.Release(*it);
    held.erase(it);
  }
  for (std::thread& writer : writers) writer.join();
  g_settings.putBufferMemoryThreshold = savedThreshold;

  for (const auto& rows : written) {
    for (const auto& [key, value] : rows) ASSERT_EQ(rig.Stored(key), value) << key;
  }
  std::map<std::string, size_t> arrival;  // Each key's first arrival, counted in rows.
  for (const std::vector<std::string>& request : rig.SentKeys()) {
    for (const std::string& key : request) arrival.emplace(key, arrival.size());
  }
  for (const auto& feeds : feedOrder) {
    for (const auto& [feed, keys] : feeds) {
      for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_LT(arrival.at(keys[i - 1]), arrival.at(keys[i])) << keys[i - 1] << " " << keys[i];
      }
    }
  }
  EXPECT_EQ(NumPutBufferControllers(), 0u);
}

}  // namespace
}  // namespace vekt::fs

// The buffers of a stream's table: one per topic feed's part of a tablet, each joined to its
// feed's flush controller, which may hold it back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "table/putbuf/stream_feeds.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

TEST(StreamRanges, AFeedsBufferCoversItsPartOfTheTablet) {
  const struct {
    const char *start, *end, *row, *wantStart, *wantEnd;
  } kCases[] = {
      {"", "", "t1:0001", "t1:", "t1;"},
      {"t1:0005", "t2:", "t1:0007", "t1:0005", "t1;"},
      {"t0:", "t1:0003", "t1:0001", "t1:", "t1:0003"},
      {"t1:", "t1;", "t1:9", "t1:", "t1;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.row);
    std::string start, end;
    GetRunnelStartAndEndKeyForPutBuffer(c.start, c.end, c.row, &start, &end);
    EXPECT_EQ(start, c.wantStart);
    EXPECT_EQ(end, c.wantEnd);
  }
  // Which buffer, holding the row, may take it: one of the row's feed, or any for other rows.
  const struct {
    const char *start, *end, *row;
    bool takes;
  } kTakes[] = {
      {"t1:", "t1;", "t1:9", true},         {"t1:0005", "t1;", "t1:0007", true},
      {"t1:", "t1:0003", "t1:0001", true},  {"", "", "t1:9", false},
      {"t0:", "t1:0003", "t1:0001", false}, {"t1:", "t1;a", "t1:9", false},
      {"t1:", "u", "t1:9", false},          {"", "", "plain", true},
  };
  for (const auto& c : kTakes) {
    EXPECT_EQ(RangeTakesRow(c.start, c.end, c.row), c.takes)
        << c.start << "-" << c.end << " " << c.row;
  }
  EXPECT_EQ(GetRunnelTopicFeedSize("t1:0001"), 2u);
  EXPECT_EQ(GetRunnelTopicFeedSize(":x"), 0u);
  EXPECT_EQ(GetRunnelTopicFeedSize("plain"), 0u);
  for (const char* end : {"", "p", "p000", "o999"}) EXPECT_TRUE(IsRunnelMetadataTablet(end)) << end;
  for (const char* end : {"p0000", "p001"}) EXPECT_FALSE(IsRunnelMetadataTablet(end)) << end;
}

// Lets a feed's buffers go only while the test allows that feed.
class Feeds {
 public:
  class Controller : public PutBufferController {
   public:
    Controller(Feeds& feeds, std::string feed) : feeds_(feeds), feed_(std::move(feed)) {}
    void RegisterWithController(DbClntPutBuffer* pbuf) override { registered_.insert(pbuf); }
    void UnregisterWithController(DbClntPutBuffer* pbuf) override { registered_.erase(pbuf); }
    bool GetFlushPermission(DbClntPutBuffer*) override { return feeds_.Allowed(feed_); }
    void GetFlushPermissionBlock(DbClntPutBuffer*) override {
      feeds_.NoteAsked(feed_);
      feeds_.AwaitAllowed(feed_);
    }
    void ReturnFlushPermission(DbClntPutBuffer*) override {}
    bool Empty() const override { return registered_.empty(); }

   private:
    Feeds& feeds_;
    const std::string feed_;
    std::set<DbClntPutBuffer*> registered_;  // Under the registry's mutex.
  };

  Feeds() {
    SetPutBufferControllerFactory([this](const Fid&, std::string_view feed) {
      return std::make_unique<Controller>(*this, std::string(feed));
    });
  }
  ~Feeds() { SetPutBufferControllerFactory(nullptr); }

  void Allow(const std::string& feed) {
    const std::lock_guard lock(mutex_);
    allowed_.insert(feed);
    changed_.notify_all();
  }
  bool Allowed(const std::string& feed) {
    const std::lock_guard lock(mutex_);
    return allowed_.contains(feed);
  }
  // A flush waits for the feed's turn.
  void NoteAsked(const std::string& feed) {
    const std::lock_guard lock(mutex_);
    asked_.insert(feed);
    changed_.notify_all();
  }
  void AwaitAsked(const std::string& feed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_.contains(feed); });
  }
  void AwaitAllowed(const std::string& feed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return allowed_.contains(feed); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> allowed_;
  std::set<std::string> asked_;
};

struct BufferStreamRig : PutRig {
  BufferStreamRig() {
    TableAttr attrs;
    attrs.set_isrunneltable(true);
    state->setTableAttr(attrs);
  }
};

TEST(StreamBuffers, AHeldBackFeedKeepsNoOtherBufferWaiting) {
  BufferStreamRig rig;
  Feeds feeds;
  feeds.Allow("t2:");
  for (const char* key : {"t1:0001", "t2:0001", "t1:0002"}) {
    ASSERT_EQ(rig.Put(new TestPut(key, key)), 0);
  }
  EXPECT_EQ(rig.puts->numOpenBuffers(), 2);  // One per feed.
  EXPECT_EQ(NumPutBufferControllers(), 2u);

  // The oldest buffer is refused; the pass goes on to the next, and ends.
  const uint64_t later = MonotonicMicros() / 1'000'000 + 10;
  EXPECT_EQ(rig.clientPuts->FlushOldBuffers(later, 3), 2);
  EXPECT_EQ(rig.clientPuts->numOpenBuffers(), 1);
  EXPECT_EQ(rig.puts->FlushRange("t2:0001"), 0);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"t2:0001"}}));

  // A flush that must take it waits for the feed's turn.
  std::thread flush([&] { EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0); });
  feeds.Allow("t1:");
  flush.join();
  EXPECT_EQ(rig.Stored("t1:0002"), "t1:0002");
  EXPECT_EQ(NumPutBufferControllers(), 0u);
}

TEST(StreamBuffers, ARangeFlushWaitsForTheThreadThatTakesTheBuffer) {
  BufferStreamRig rig;
  Feeds feeds;
  ASSERT_EQ(rig.Put(new TestPut("t1:0001", "held")), 0);
  // One thread takes the buffer and waits for its feed's turn, with no lock held; another
  // reaches the buffer meanwhile and waits for the first to finish taking it.
  std::thread taker([&] { EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0); });
  feeds.AwaitAsked("t1:");
  std::thread waiter([&] { EXPECT_EQ(rig.puts->FlushRange("t1:0001"), 0); });
  feeds.Allow("t1:");
  taker.join();
  waiter.join();
  EXPECT_EQ(rig.Stored("t1:0001"), "held");
  EXPECT_EQ(rig.SentKeys().size(), 1u);
}

struct Threshold {
  Threshold() : saved(g_settings.putBufferMemoryThreshold) {
    g_settings.putBufferMemoryThreshold = 100'000;
  }
  ~Threshold() { g_settings.putBufferMemoryThreshold = saved; }
  uint64_t saved;
};

TEST(StreamBuffers, TheMemoryLimitPassesOverARefusedBuffer) {
  BufferStreamRig rig;
  Feeds feeds;
  feeds.Allow("t2:");
  const Threshold threshold;
  ASSERT_EQ(rig.Put(new TestPut("t1:big", std::string(90'000, 'a'))), 0);
  ASSERT_EQ(rig.Put(new TestPut("t2:small", std::string(20'000, 'b'))), 0);
  // Over the threshold: the larger buffer is refused, the smaller one goes.
  ASSERT_EQ(rig.Put(new TestPut("t3:x", "c")), 0);
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"t2:small"}}));
  feeds.Allow("t1:");
  feeds.Allow("t3:");
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(rig.Stored("t1:big"), std::string(90'000, 'a'));
}

// A buffer that another thread is taking, waiting for its feed's turn, frees nothing for the
// writer who finds the table over the threshold: the writer sends the next largest.
TEST(StreamBuffers, TheMemoryLimitPassesOverABufferThatAnotherThreadIsTaking) {
  BufferStreamRig rig;
  Feeds feeds;
  feeds.Allow("t2:");
  const Threshold threshold;
  ASSERT_EQ(rig.Put(new TestPut("t1:big", std::string(90'000, 'a'))), 0);
  ASSERT_EQ(rig.Put(new TestPut("t2:small", std::string(20'000, 'b'))), 0);
  std::thread taker([&] { EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0); });
  feeds.AwaitAsked("t1:");
  ASSERT_GT(rig.puts->unflushedPutBytes(), 100'000u);
  ASSERT_EQ(rig.Put(new TestPut("t3:x", "c")), 0);
  // The smaller buffer is in flight already, the other one still being taken.
  EXPECT_LE(rig.puts->unflushedPutBytes(), 100'000u);
  EXPECT_EQ(rig.puts->numPutBuffers(), 1);
  feeds.Allow("t1:");
  feeds.Allow("t3:");
  taker.join();
  EXPECT_EQ(rig.SentKeys().size(), 3u);
  EXPECT_EQ(rig.Stored("t1:big"), std::string(90'000, 'a'));
  EXPECT_EQ(rig.Stored("t2:small"), std::string(20'000, 'b'));
  EXPECT_EQ(rig.Stored("t3:x"), "c");
}

}  // namespace
}  // namespace vekt::fs

// A consumer handle's life on the mini cluster: its ids and background threads, threads that
// cannot start and the polls that start them later, asynchronous commits and commits of every
// position with their callbacks, the auto-committer, and the final commit at close, which a
// restarted member resumes from.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/murmur_hash.h"
#include "client/vek_client.h"
#include "cluster/identity/id_names.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "tests/stream/consumer/group_rows.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using group_rows::CommitLog;
using group_rows::RecordingCommitCallback;
using Committed = std::map<int32_t, int64_t>;

const MiniCluster::Proc kCursorPut{ProgramId::DBServer, JsonUpdateAndGetProc};
const MiniCluster::Proc kLifecycleSubscribe{ProgramId::RunnelServer, ListenerSubscriptionProc};

// What a commit reported for the partitions a test gave positions to. The others may be there
// too: once a fetcher has settled where a partition starts, commit-all commits that start.
Committed Only(const Committed& committed, std::initializer_list<int32_t> ids) {
  Committed out;
  for (int32_t id : ids) {
    if (auto found = committed.find(id); found != committed.end()) out.insert(*found);
  }
  return out;
}
const std::vector<std::string> kAllThreads = {"ConsAutoCommit", "ConsHeartbeat", "ConsMetaRefresh",
                                              "ConsUnknTopics"};

class Lifecycle : public testing::Test {
 protected:
  Lifecycle() {
    table = group_rows::CreateGroupStream(cluster);
    if (err != 0) throw std::runtime_error("no streams client");
    group_rows::WriteTopic(admin, "t", 7, {0, 1, 2});
    for (int id = 0; id < 3; ++id) {
      feeds[id] = std::make_unique<RunnelTopicFeed>("/s", "t", id, true, false);
      feeds[id]->Normalize();
    }
  }
  ~Lifecycle() override { admin.CloseClient(nullptr); }

  static std::unique_ptr<RunnelConfig> Config(const char* group, bool autoCommit,
                                              const char* reset = "latest") {
    auto config = std::make_unique<RunnelConfig>();
    config->SetGroupId(group);
    config->SetConsumerStream("/s");
    config->SetAutoCommitEnabled(autoCommit);
    EXPECT_EQ(config->SetAutoOffsetReset(reset), 0);
    return config;
  }
  // A consumer without the handle's own threads (its fetchers start with its first partition),
  // deleted by the test.
  static std::unique_ptr<ListenerImpl> Bare(const char* group = "g") {
    int made = -1;
    auto consumer = std::make_unique<ListenerImpl>(Config(group, false).get(), &made);
    if (made != 0) throw std::runtime_error("no consumer");
    return consumer;
  }
  // A handle's consumer, which deletes itself after Close.
  static ListenerImpl* Handle(bool autoCommit, ListenerCommitCallback* callback = nullptr,
                              const char* group = "g", const char* reset = "latest") {
    ListenerImpl* consumer = ListenerImpl::GetListener(
        Config(group, autoCommit, reset).get(), nullptr, nullptr, nullptr, nullptr, callback);
    if (consumer == nullptr) throw std::runtime_error("no consumer");
    return consumer;
  }
  // Subscribes to the topic and runs the group's answer, as a synchronous poll does.
  static void Subscribe(ListenerImpl& consumer) {
    const char* topics[] = {"/s:t"};
    ASSERT_EQ(consumer.SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    RunGroupWork(consumer);
  }
  static void RunGroupWork(ListenerImpl& consumer) {
    ASSERT_EQ(consumer.snapshotPerSubscrWorkQMap(), 0);
    consumer.runSubscriptionWorkItems(nullptr);
  }
  // What poll would leave behind once it delivered the partition up to `lastRead`.
  void Delivered(ListenerImpl& consumer, int id, int64_t lastRead) {
    const std::lock_guard lock(consumer.listenerMtx());
    FeedBuffer* buffer = consumer.FindAssigned(feed(id));
    ASSERT_NE(buffer, nullptr);
    buffer->lastReadOff_ = lastRead;
  }
  // Waits until the partition's fetcher has settled where the partition starts.
  void StartSettled(ListenerImpl& consumer, int id) {
    for (int tries = 0; tries < 10000; ++tries) {
      {
        const std::lock_guard lock(consumer.listenerMtx());
        FeedBuffer* buffer = consumer.FindAssigned(feed(id));
        ASSERT_NE(buffer, nullptr);
        if (buffer->startOffsetValid_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "partition " << id << " never got its start";
  }
  // The group's cursor as a restarted member reads it, -1 without one.
  int64_t Cursor(int id, const char* group = "g") {
    auto reader = Bare(group);
    int64_t offset = -1;
    std::string metadata;
    return reader->FetchCursor(feed(id), 7, &offset, &metadata) == 0 ? offset : -1;
  }
  RunnelTopicFeed* feed(int id) { return feeds[id].get(); }

  MiniCluster cluster;
  FidMsg table;
  int err = -1;
  RunnelClient admin{nullptr, &err, RunnelMagic::kAdmin};
  std::unique_ptr<RunnelTopicFeed> feeds[3];
};

TEST_F(Lifecycle, AHandleHasAGuidItsUsersNameAndTheThreadsItsSettingsAskFor) {
  CredentialsMsg creds;
  ASSERT_EQ(stream_clusters::GetDefaultVekClient()->AddCredentials(&creds), 0);
  const std::string user = apiCommonGetUserName(creds.uid());
  const int live = ListenerImpl::LiveConsumers();
  const struct {
    const char* clientId;
    const char* group;
    bool autoCommit;
    std::vector<std::string> threads;
  } kCases[] = {
      {"", "", false, {"ConsMetaRefresh", "ConsUnknTopics"}},
      {"app-7", "g", false, {"ConsHeartbeat", "ConsMetaRefresh", "ConsUnknTopics"}},
      {"", "g", true, kAllThreads},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.clientId);
    auto config = Config(c.group, c.autoCommit);
    config->SetClientId(StringRef(c.clientId));
    ListenerImpl* consumer = ListenerImpl::GetListener(config.get());
    ASSERT_NE(consumer, nullptr);
    const std::string expected = *c.clientId != '\0' ? c.clientId : user;
    EXPECT_EQ(consumer->config().clientId().view(), expected);
    EXPECT_EQ(consumer->config().clientIdNum(),
              MurmurHash64A(expected.data(), expected.size(), kMurmurSeed));
    const std::string id = consumer->listenerId();
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-');
      } else {
        EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'A' && id[i] <= 'F')) << id;
      }
    }
    EXPECT_EQ(vekt::test::ThreadNames("Cons"), c.threads);
    consumer->Close(nullptr, INT64_MAX);
    ListenerImpl::WaitForLiveConsumersAtMost(live);
    // A joined thread may stay listed until the kernel reaps it.
    EXPECT_TRUE(vekt::test::Eventually([] { return vekt::test::ThreadNames("Cons").empty(); }));
  }
}

TEST_F(Lifecycle, ThreadsThatCannotStartAreReportedAndTheConsumerStillCloses) {
  // Their flushers, which the deletion needs, are not the test's.
  (void)ConsumerWriteQueue();
  (void)ConsumerDeletionQueue();
  const int live = ListenerImpl::LiveConsumers();
  TraceCapture trace;
  ListenerImpl* consumer = nullptr;
  {
    const vekt::test::FailThreadStarts failing;
    consumer = ListenerImpl::GetListener(Config("g", true).get());
  }
  ASSERT_NE(consumer, nullptr);
  const std::string lines = trace.Take();
  for (const char* text :
       {"Could not start auto committer thread, err:",
        "Could not start metadata refresher thread, err:", "Could not start heartbeat thread, err:",
        "Could not start unknownTopicRefresher, err:"}) {
    EXPECT_NE(lines.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(consumer->autoCommitThreadEnabled());
  EXPECT_FALSE(consumer->refreshTopicMetaEnabled());
  EXPECT_FALSE(consumer->heartbeaterEnabled());
  EXPECT_FALSE(consumer->unknownTopicRefresherEnabled());
  EXPECT_TRUE(vekt::test::ThreadNames("Cons").empty());
  // It works on without them, and its close commits and ends as any other's.
  Subscribe(*consumer);
  Delivered(*consumer, 1, 5);
  consumer->Close(nullptr, INT64_MAX);
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  EXPECT_EQ(Cursor(1), 6);
}

// Each poll starts the handle's threads that could not start before, and fails with the start's
// error while one still cannot: the commits, refreshes or heartbeats it carries would otherwise
// never happen.
TEST_F(Lifecycle, APollStartsTheThreadsThatCouldNotStartAndFailsWhileOneCannot) {
  const auto poll = [](ListenerImpl& consumer) {
    auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, &consumer);
    const int err = consumer.Poll(set, 0);
    ListenerResultSetFeed** records = nullptr;
    uint32_t count = 0;
    set->EncodeCResultSet(&records, &count);
    if (count == 0) delete set;
    for (uint32_t r = 0; r < count; ++r) records[r]->parentResultSet()->DecRefCount();
    return err;
  };
  const int live = ListenerImpl::LiveConsumers();
  for (const std::string& thread : kAllThreads) {
    SCOPED_TRACE(thread);
    ListenerImpl* consumer = nullptr;
    {
      const vekt::test::FailThreadStartsNamed refused(thread.c_str());
      consumer = Handle(true);
      EXPECT_EQ(poll(*consumer), EAGAIN);
      EXPECT_EQ(poll(*consumer), EAGAIN);
      EXPECT_TRUE(vekt::test::ThreadNames(thread).empty());
    }
    EXPECT_EQ(poll(*consumer), 0);
    EXPECT_EQ(vekt::test::ThreadNames("Cons"), kAllThreads);
    consumer->Close(nullptr, INT64_MAX);
    ListenerImpl::WaitForLiveConsumersAtMost(live);
    // A joined thread may stay listed until the kernel reaps it.
    EXPECT_TRUE(vekt::test::Eventually([] { return vekt::test::ThreadNames("Cons").empty(); }));
  }
}

TEST_F(Lifecycle, AsyncCommitsTellTheirCallbackHowTheyEnded) {
  auto consumer = Bare();
  Subscribe(*consumer);
  CommitLog log;
  int64_t assigned = 0;
  {
    const std::lock_guard lock(consumer->listenerMtx());
    assigned = consumer->FindAssigned(feed(1))->assignSeqNum();
  }
  const struct {
    const char* what;
    std::function<void()> fault;
    int64_t offset;
    int err;
    int64_t cursor;
  } kCases[] = {
      {"written", [] {}, 17, 0, 17},
      {"a failed put", [&] { cluster.On(kCursorPut).Once().Fail(EIO); }, 20, EIO, 17},
      {"written again", [] {}, 21, 0, 21},
      // Another member was assigned the partition since and wrote the cursor.
      {"a refused condition", [&] { group_rows::WriteCursor(admin, 1, 30, "x", assigned + 1); }, 40,
       ECANCELED, 30},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.what);
    c.fault();
    RunnelTopicFeed* toCommit[] = {feed(1)};
    const int64_t offsets[] = {c.offset};
    const StringRef metadatas[] = {StringRef("m")};
    ASSERT_EQ(consumer->CommitFeeds(nullptr, toCommit, offsets, metadatas, 1, false,
                                    new RecordingCommitCallback(&log, true)),
              0);
    const CommitLog::Completion done = log.At(i);
    EXPECT_EQ(done.err, c.err);
    EXPECT_TRUE(done.allowCb);
    EXPECT_EQ(done.committed, (Committed{{1, c.offset}}));
    EXPECT_EQ(Cursor(1), c.cursor);
  }
  // The member leaves the group, and a new one starts where the group committed, within what is
  // stored.
  group_rows::PutMessages(cluster, table, 1, 0, 30);
  ASSERT_EQ(consumer->Unsubscribe(nullptr), 0);
  RunGroupWork(*consumer);
  consumer.reset();
  EXPECT_EQ(log.Deleted(), static_cast<int>(std::size(kCases)));
  auto next = Bare();
  Subscribe(*next);
  std::unique_lock lock(next->listenerMtx());
  int64_t start = -1;
  EXPECT_EQ(next->GetStartOffset(next->FindAssigned(feed(1)), lock, &start), 0);
  EXPECT_EQ(start, 30);
}

TEST_F(Lifecycle, AnAsyncCommitAllReportsPartitionsUnsubscribedDuringItsPut) {
  auto consumer = Bare();
  Subscribe(*consumer);
  Delivered(*consumer, 0, 4);
  Delivered(*consumer, 2, 9);
  CommitLog log;
  const MiniCluster::Gate gate = cluster.On(kCursorPut).Once().HoldReply();
  ASSERT_EQ(consumer->CommitAll(nullptr, false, new RecordingCommitCallback(&log, true)), 0);
  gate.WaitFor();
  // The commit's references are the last on the buffers, and their identities go with them.
  ASSERT_EQ(consumer->Unsubscribe(nullptr), 0);
  {
    const std::lock_guard lock(consumer->listenerMtx());
    EXPECT_EQ(consumer->FindAssigned(feed(0)), nullptr);
  }
  gate.Open();
  const CommitLog::Completion done = log.At(0);
  EXPECT_EQ(done.err, 0);
  EXPECT_EQ(Only(done.committed, {0, 2}), (Committed{{0, 5}, {2, 10}}));
  EXPECT_EQ(Cursor(0), 5);
  EXPECT_EQ(Cursor(2), 10);
  consumer.reset();
  EXPECT_EQ(log.Deleted(), 1);
}

// Puts of one partition reach its row in the order their commits began: a commit that returned 0
// is never overwritten by one begun before it, whether that one is an asynchronous commit whose
// put the server held, or one of the buffer that a seek replaced meanwhile. The later commit waits
// for the earlier put to end; the cursor and what the consumer knows of it are the later one's.
TEST_F(Lifecycle, ACommitThatReturnedIsNeverOverwrittenByOneBegunBeforeIt) {
  for (const bool seek : {false, true}) {
    SCOPED_TRACE(seek ? "the buffer a seek replaced" : "an asynchronous commit held");
    // A group of its own: the first member may still hold the partition.
    const char* group = seek ? "h" : "g";
    auto consumer = Bare(group);
    Subscribe(*consumer);
    StartSettled(*consumer, 0);
    Delivered(*consumer, 0, 8);
    CommitLog log;
    RunnelTopicFeed* feeds[] = {feed(0)};
    const MiniCluster::Gate first = cluster.On(kCursorPut).Once().Hold();
    int64_t earlier = 5;
    ASSERT_EQ(consumer->CommitFeeds(nullptr, feeds, &earlier, nullptr, 1, false,
                                    new RecordingCommitCallback(&log, true)),
              0);
    first.WaitFor();
    if (seek) {
      int64_t to = 7;
      ASSERT_EQ(consumer->Seek(feeds, &to, 1), 0);
      Delivered(*consumer, 0, 8);
    }
    std::thread committer([&] {
      int64_t later = 9;
      EXPECT_EQ(consumer->CommitFeeds(nullptr, feeds, &later, nullptr, 1, true, nullptr), 0);
    });
    // Begun: its place among the partition's puts is taken.
    EXPECT_TRUE(vekt::test::Eventually([&] {
      const std::lock_guard lock(consumer->listenerMtx());
      return consumer->FindAssigned(feed(0))->commitOrder_->started == 2;
    }));
    first.Open();
    committer.join();
    EXPECT_EQ(log.At(0).err, 0);
    EXPECT_EQ(Cursor(0, group), 9);
    int64_t committed = -1;
    EXPECT_EQ(consumer->QueryCommitted(feed(0), &committed, nullptr), 0);
    EXPECT_EQ(committed, 9);
    // Nothing is left to write again.
    ASSERT_EQ(consumer->CommitAll(nullptr, true, new RecordingCommitCallback(&log, true)), 0);
    EXPECT_EQ(Only(log.At(1).committed, {0}), Committed{});
    consumer.reset();
    EXPECT_EQ(log.Deleted(), 2);
  }
}

// An asynchronous commit still queued, every flusher busy, when a later commit of its partition
// begins: its place is the one it took when asked for, so the later commit waits for its put and
// is never written over by it.
TEST_F(Lifecycle, AQueuedAsynchronousCommitKeepsThePlaceItWasAskedFor) {
  constexpr int kFlushers = 8;
  auto consumer = Bare();
  Subscribe(*consumer);
  StartSettled(*consumer, 1);
  Delivered(*consumer, 1, 8);
  CommitLog log;
  // The flushers: one whose put of partition 0 the server holds, the others waiting behind it.
  const MiniCluster::Gate gate = cluster.On(kCursorPut).Once().Hold();
  RunnelTopicFeed* busy[] = {feed(0)};
  for (int64_t at = 0; at < kFlushers; ++at) {
    ASSERT_EQ(consumer->CommitFeeds(nullptr, busy, &at, nullptr, 1, false,
                                    new RecordingCommitCallback(&log, true)),
              0);
  }
  gate.WaitFor();
  RunnelTopicFeed* feeds[] = {feed(1)};
  int64_t earlier = 5;
  ASSERT_EQ(consumer->CommitFeeds(nullptr, feeds, &earlier, nullptr, 1, false,
                                  new RecordingCommitCallback(&log, true)),
            0);
  std::thread committer([&] {
    int64_t later = 9;
    EXPECT_EQ(consumer->CommitFeeds(nullptr, feeds, &later, nullptr, 1, true, nullptr), 0);
  });
  // Both commits of partition 1 have their places, the queued one first.
  EXPECT_TRUE(vekt::test::Eventually([&] {
    const std::lock_guard lock(consumer->listenerMtx());
    return consumer->FindAssigned(feed(1))->commitOrder_->started == 2;
  }));
  gate.Open();
  committer.join();
  for (size_t i = 0; i <= kFlushers; ++i) EXPECT_EQ(log.At(i).err, 0);
  EXPECT_EQ(Cursor(1), 9);
  int64_t committed = -1;
  EXPECT_EQ(consumer->QueryCommitted(feed(1), &committed, nullptr), 0);
  EXPECT_EQ(committed, 9);
  consumer.reset();
  EXPECT_EQ(log.Deleted(), kFlushers + 1);
}

TEST_F(Lifecycle, ADeletionDoesNotWaitBehindTheConsumersBackgroundWork) {
  // Each of the consumers' 8 flushers carries a commit of one partition: the server holds the
  // first one's put, and the others wait for it to end.
  constexpr int kFlushers = 8;
  auto committer = Bare();
  Subscribe(*committer);
  const MiniCluster::Gate gate = cluster.On(kCursorPut).Hold();
  CommitLog log;
  RunnelTopicFeed* feeds[] = {feed(0)};
  for (int64_t at = 0; at < kFlushers; ++at) {
    ASSERT_EQ(committer->CommitFeeds(nullptr, feeds, &at, nullptr, 1, false,
                                     new RecordingCommitCallback(&log, true)),
              0);
  }
  gate.WaitFor();
  EXPECT_TRUE(vekt::test::Eventually([&] {
    const std::lock_guard lock(committer->listenerMtx());
    return committer->FindAssigned(feed(0))->commitOrder_->started == kFlushers;
  }));
  // A deletion waits for its consumer's work on those flushers: it has its own.
  const int live = ListenerImpl::LiveConsumers();
  ListenerImpl* handle = Handle(false, nullptr, "");
  handle->Close(nullptr, 0);
  EXPECT_TRUE(vekt::test::Eventually([&] { return ListenerImpl::LiveConsumers() <= live; }));
  gate.Open();
  for (size_t i = 0; i < kFlushers; ++i) EXPECT_EQ(log.At(i).err, 0);
  committer.reset();
  ListenerImpl::WaitForLiveConsumersAtMost(live - 1);
}

TEST_F(Lifecycle, CommitAllSelectsOnlyPositionsNotCommittedYet) {
  for (const char* group : {"g", ""}) {
    SCOPED_TRACE(*group != '\0' ? "on the server" : "in memory");
    auto consumer = Bare(group);
    if (*group != '\0') {
      Subscribe(*consumer);
    } else {
      RunnelTopicFeed* assign[] = {feed(0), feed(1)};
      ASSERT_EQ(consumer->SubscribeFeeds(nullptr, assign, 2, ListenerImpl::REPLACE), 0);
    }
    Delivered(*consumer, 0, 9);
    // The partition's fetcher looks up where it starts with the lock released, and writes what it
    // found when it comes back: the test's start goes in after that.
    StartSettled(*consumer, 1);
    {
      const std::lock_guard lock(consumer->listenerMtx());
      FeedBuffer* undelivered = consumer->FindAssigned(feed(1));
      undelivered->startOff_ = 42;
    }
    // Nothing delivered: the start is committed on the server only. Even asynchronous, a commit
    // in memory is complete when it returns.
    CommitLog log;
    ASSERT_EQ(consumer->CommitAll(nullptr, false, new RecordingCommitCallback(&log, true)), 0);
    const Committed first = *group != '\0' ? Committed{{0, 10}, {1, 42}} : Committed{{0, 10}};
    EXPECT_EQ(Only(log.At(0).committed, {0, 1}), first);
    ASSERT_EQ(consumer->CommitAll(nullptr, true, new RecordingCommitCallback(&log, true)), 0);
    EXPECT_EQ(Only(log.At(1).committed, {0, 1}), Committed{});
    EXPECT_EQ(log.At(1).err, 0);
    int64_t committed = -1;
    EXPECT_EQ(consumer->QueryCommitted(feed(0), &committed, nullptr), 0);
    EXPECT_EQ(committed, 10);
  }
  EXPECT_EQ(Cursor(1), 42);
}

TEST_F(Lifecycle, AClosedConsumerRefusesCommitsAndCompletesTheirCallbacks) {
  auto consumer = Bare();
  Subscribe(*consumer);
  Delivered(*consumer, 0, 3);
  consumer->Close(nullptr);
  CommitLog log;
  RunnelTopicFeed* toCommit[] = {feed(0)};
  const int64_t offsets[] = {4};
  const std::function<int(ListenerCommitCallback*)> kCommits[] = {
      [&](ListenerCommitCallback* cb) {
        return consumer->CommitFeeds(nullptr, toCommit, offsets, nullptr, 1, true, cb);
      },
      [&](ListenerCommitCallback* cb) {
        return consumer->CommitFeeds(nullptr, toCommit, offsets, nullptr, 1, false, cb);
      },
      [&](ListenerCommitCallback* cb) { return consumer->CommitAll(nullptr, true, cb); },
      [&](ListenerCommitCallback* cb) { return consumer->CommitAll(nullptr, false, cb); },
  };
  for (size_t i = 0; i < std::size(kCommits); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCommits[i](new RecordingCommitCallback(&log, true)), EINVAL);
    ASSERT_EQ(log.Count(), i + 1);  // before the call returned
    EXPECT_EQ(log.At(i).err, EINVAL);
    EXPECT_FALSE(log.At(i).allowCb);
    EXPECT_EQ(log.Deleted(), static_cast<int>(i + 1));
  }
  EXPECT_EQ(Cursor(0), -1);
}

TEST_F(Lifecycle, TheAutoCommitterCommitsWhatWasPolledAndCloseCommitsTheRest) {
  using std::chrono::milliseconds;
  ManualClock clock;
  const int live = ListenerImpl::LiveConsumers();
  CommitLog log;
  ListenerImpl* consumer = Handle(true, new RecordingCommitCallback(&log, false));
  EXPECT_EQ(vekt::test::ThreadNames("Cons"), kAllThreads);
  Subscribe(*consumer);
  Delivered(*consumer, 0, 9);
  auto committed = [&](int id, int64_t offset) {
    const std::lock_guard lock(log.mutex);
    for (const auto& done : log.done) {
      auto found = done.committed.find(id);
      if (done.err == 0 && found != done.committed.end() && found->second == offset) return true;
    }
    return false;
  };
  ASSERT_TRUE(clock.AdvanceUntil(milliseconds(100), [&] { return committed(0, 10); }));
  EXPECT_EQ(Cursor(0), 10);
  // Time stands still from here: close's commit is the one that takes these.
  Delivered(*consumer, 0, 14);
  Delivered(*consumer, 1, 2);
  consumer->Close(nullptr, INT64_MAX);
  const CommitLog::Completion last = log.At(log.Count() - 1);
  EXPECT_EQ(last.err, 0);
  EXPECT_TRUE(last.allowCb);
  EXPECT_EQ(Only(last.committed, {0, 1}), (Committed{{0, 15}, {1, 3}}));
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  // A joined thread may stay listed until the kernel reaps it.
  EXPECT_TRUE(vekt::test::Eventually([] { return vekt::test::ThreadNames("Cons").empty(); }));
  EXPECT_EQ(log.Deleted(), 1);  // the consumer's own callback goes with it
  EXPECT_EQ(Cursor(0), 15);
  EXPECT_EQ(Cursor(1), 3);
}

TEST_F(Lifecycle, CloseEndsWithinItsTimeoutAndAFailedFinalCommitIsNotRetried) {
  const int live = ListenerImpl::LiveConsumers();
  CommitLog log;
  ListenerImpl* consumer = Handle(true, new RecordingCommitCallback(&log, false));
  Subscribe(*consumer);
  Delivered(*consumer, 0, 3);
  // The final commit's put hangs: close returns all the same, and the deletion waits for it.
  const MiniCluster::Gate gate = cluster.On(kCursorPut).HoldReply();
  consumer->Close(nullptr, 0);
  gate.WaitFor();
  EXPECT_EQ(ListenerImpl::LiveConsumers(), live + 1);
  gate.Open();
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  EXPECT_EQ(Only(log.done.back().committed, {0}), (Committed{{0, 4}}));
  EXPECT_EQ(Cursor(0), 4);
  cluster.ClearRules();

  // Refused: another member holds the partition now.
  consumer = Handle(true, new RecordingCommitCallback(&log, false));
  Subscribe(*consumer);
  Delivered(*consumer, 0, 7);
  int64_t assigned = 0;
  {
    const std::lock_guard lock(consumer->listenerMtx());
    assigned = consumer->FindAssigned(feed(0))->assignSeqNum();
  }
  group_rows::WriteCursor(admin, 0, 50, "x", assigned + 1);
  const size_t before = log.Count();
  consumer->Close(nullptr, INT64_MAX);
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  ASSERT_EQ(log.Count(), before + 1);
  EXPECT_EQ(log.At(before).err, ECANCELED);
  EXPECT_TRUE(log.At(before).allowCb);
  EXPECT_EQ(Cursor(0), 50);
}

TEST_F(Lifecycle, AClosedMemberLeavesItsGroupOnceItsFinalCommitHasEnded) {
  for (const bool autoCommit : {true, false}) {
    SCOPED_TRACE(autoCommit ? "auto-commit" : "no auto-commit");
    const char* group = autoCommit ? "g" : "h";
    const int live = ListenerImpl::LiveConsumers();
    cluster.ClearCalls();
    ListenerImpl* leaving = Handle(autoCommit, nullptr, group);
    Subscribe(*leaving);
    Delivered(*leaving, 0, 9);
    // Closed and deleted without another poll.
    leaving->Close(nullptr, INT64_MAX);
    ListenerImpl::WaitForLiveConsumersAtMost(live);

    // The cursor is written before the group hears of the leave.
    const std::vector<minicluster::ObservedCall> calls = cluster.Calls();
    size_t lastPut = calls.size();
    size_t unsubscribe = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].Is(kCursorPut)) lastPut = i;
      if (calls[i].Is(kLifecycleSubscribe) &&
          calls[i].As<SubscriptionRequest>().unsubscriptiontopics_size() > 0) {
        unsubscribe = i;
      }
    }
    ASSERT_LT(unsubscribe, calls.size());
    if (autoCommit) {
      EXPECT_LT(lastPut, unsubscribe);
    }

    // The next member is given every partition at once, and starts at the final commit, else at
    // the end of what is stored.
    group_rows::PutMessages(cluster, table, 0, 0, 12);
    auto next = Bare(group);
    Subscribe(*next);
    std::unique_lock lock(next->listenerMtx());
    for (int id = 0; id < 3; ++id) EXPECT_NE(next->FindAssigned(feed(id)), nullptr) << id;
    int64_t start = -1;
    EXPECT_EQ(next->GetStartOffset(next->FindAssigned(feed(0)), lock, &start), 0);
    EXPECT_EQ(start, autoCommit ? 10 : 12);
  }
}

TEST_F(Lifecycle, AHandleMayBeClosedInsideItsAsyncCommitsCallback) {
  const int live = ListenerImpl::LiveConsumers();
  CommitLog log;
  ListenerImpl* consumer = Handle(false);
  Subscribe(*consumer);
  Delivered(*consumer, 0, 1);
  auto* callback = new RecordingCommitCallback(&log, true);
  callback->then = [consumer] { consumer->Close(nullptr, INT64_MAX); };
  ASSERT_EQ(consumer->CommitAll(nullptr, false, callback), 0);
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  EXPECT_EQ(Only(log.At(0).committed, {0}), (Committed{{0, 2}}));
  EXPECT_EQ(log.Deleted(), 1);
  EXPECT_EQ(Cursor(0), 2);
}

TEST_F(Lifecycle, TheAutoCommitterCommitsWhatPollDelivered) {
  using std::chrono::milliseconds;
  ManualClock clock;
  group_rows::PutMessages(cluster, table, 0, 0, 10);
  const int live = ListenerImpl::LiveConsumers();
  CommitLog log;
  ListenerImpl* consumer = Handle(true, new RecordingCommitCallback(&log, false), "g", "earliest");
  Subscribe(*consumer);
  std::atomic<size_t> delivered = 0;
  std::atomic<bool> stop = false;
  std::thread poller([&] {
    while (!stop && delivered < 10) {
      auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, consumer);
      EXPECT_EQ(consumer->Poll(set, 100), 0);
      ListenerResultSetFeed** records = nullptr;
      uint32_t count = 0;
      set->EncodeCResultSet(&records, &count);
      if (count == 0) delete set;
      for (uint32_t r = 0; r < count; ++r) delivered += records[r]->getMessageCount();
      for (uint32_t r = 0; r < count; ++r) records[r]->parentResultSet()->DecRefCount();
    }
  });
  EXPECT_TRUE(clock.AdvanceUntil(milliseconds(10), [&] { return delivered >= 10; }));
  stop = true;
  poller.join();
  // A cycle that ran before the poll may have committed the start; one after it commits 10.
  EXPECT_TRUE(clock.AdvanceUntil(milliseconds(100), [&] {
    const std::lock_guard lock(log.mutex);
    for (const auto& done : log.done) {
      if (done.err == 0 && done.committed.contains(0) && done.committed.at(0) == 10) return true;
    }
    return false;
  }));
  EXPECT_EQ(Cursor(0), 10);
  consumer->Close(nullptr, INT64_MAX);
  ListenerImpl::WaitForLiveConsumersAtMost(live);
}

TEST(ListenerIds, TheClientIdIsWhatFollowsTheLastColon) {
  const struct {
    const char* id;
    int result;
    const char* clientId;
  } kCases[] = {
      {"member:one:two", 0, "two"}, {"member:", 0, ""}, {"member", -1, nullptr},
      {":client", -1, nullptr},     {":", -1, nullptr}, {"", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(
        ListenerImpl::ExtractClientIdFromListener(c.id, static_cast<int>(std::strlen(c.id)), &out),
        c.result);
    if (c.clientId == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.clientId);
    }
    delete[] out;
  }
}

}  // namespace
}  // namespace vekt::fs

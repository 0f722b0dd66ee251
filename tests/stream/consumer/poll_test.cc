// Reading what the producer wrote, end to end on the mini cluster: every record of a topic of three
// partitions comes back once and in order per partition, to a consumer of explicit partitions and
// to a group consumer; a paused partition delivers nothing until it is resumed; a wakeup and a
// close end a blocked poll; a budget far smaller than the data still lets everything through; a
// poll that waited on a fetch holding its scanner is woken when that fetch ends empty; consumers
// whose partitions move between fetchers leave no thread behind; a fetcher without a thread fails
// the polls until one starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/producer/producer.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "table/scan/scanner.h"
#include "tests/format/support.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr int kPollPartitions = 3;
constexpr int64_t kEndOfPartition = -1001;
const MiniCluster::Proc kSubscribe{ProgramId::RunnelServer, ListenerSubscriptionProc};

// What a poll handed over: per partition, the offsets and values in delivery order.
struct Delivered {
  std::map<int, std::vector<int64_t>> offsets;
  std::map<int, std::vector<std::string>> values;
  size_t count = 0;
  std::vector<int> errors;
  std::vector<int> endsOfPartition;        // the partition of each end-of-partition record
  std::vector<std::string> recordStreams;  // the stream each record names
};

class PollTest : public testing::Test {
 protected:
  PollTest() {
    RunnelTableAttr defaults;
    stream_ = cluster
                  .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                      .stream = true,
                                      .streamDefaults = defaults.SerializeAsString(),
                                      .paths = {{2, "topicMeta"}}})[0]
                  .table();
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    if (err != 0) throw std::runtime_error("no streams client");
    WriteTopic(admin, "t", kPollPartitions);
    WriteTopic(admin, "u", 1);
    admin.CloseClient(nullptr);
    // One run of a partition in flight at a time, so that offsets follow the order of sending:
    // the server numbers rows as puts arrive, and parallel runs may arrive in either order.
    producer_ = NewProducer(false);
  }
  static RunnelProducer* NewProducer(bool parallelFlushers) {
    RunnelConfig config;
    config.SetBufferMaxMillis(3600000);
    config.SetParallelFlushers(parallelFlushers);
    RunnelProducer* producer = RunnelProducer::GetProducer(&config);
    if (producer == nullptr) throw std::runtime_error("no producer");
    return producer;
  }
  ~PollTest() override {
    for (auto& feed : sendFeeds_) feed->ReleaseCachedSendBuffer(nullptr);
    if (producer_ != nullptr) (void)producer_->Close(nullptr);
  }

  static void WriteTopic(RunnelClient& admin, const char* name, int partitions) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(7);
    te.set_updateseq(1);
    for (int f = 0; f < partitions; ++f) te.add_feedids(f);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef(name), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
  }

  // Callbacks come on the flusher threads.
  static void Sent(int32_t err, ProducerRecordCommon* record, int, int64_t offset, void* ctx) {
    auto* self = static_cast<PollTest*>(ctx);
    const std::lock_guard lock(self->sentMtx_);
    if (err != 0) ++self->sendErrors_;
    self->calledBack_[record] = offset;
  }

  // `count` records of `size` bytes to each partition, numbered from `from`; written when it
  // returns.
  void Produce(int from, int count, size_t size = 16) {
    while (sendFeeds_.size() < kPollPartitions) {
      sendFeeds_.push_back(std::make_unique<RunnelTopicFeed>(
          StringRef("/s"), StringRef("t"), static_cast<int>(sendFeeds_.size()), true, true));
    }
    for (int i = from; i < from + count; ++i) {
      for (int p = 0; p < kPollPartitions; ++p) {
        std::string value = std::to_string(p) + ":" + std::to_string(i);
        value.resize(std::max(size, value.size()), '.');
        texts_.push_back(std::make_unique<std::string>(std::move(value)));
        const std::string& v = *texts_.back();
        records_.push_back(std::make_unique<ProducerRecordC>(
            sendFeeds_[p].get(), "", 0, v.data(), static_cast<uint32_t>(v.size()), -1, false));
        sentAs_[records_.back().get()] = {p, i};
        ASSERT_EQ(producer_->Send(records_.back().get(), Sent, this, true, nullptr), 0);
      }
    }
    ASSERT_EQ(producer_->Flush(nullptr), 0);
    const std::lock_guard lock(sentMtx_);
    ASSERT_EQ(sendErrors_, 0);
  }

  // A message row of partition 0 at `seq`, written as the producer stores it: `count` messages,
  // or, with `broken`, a count but no message array.
  void PutRow(int64_t seq, int count, bool broken = false) {
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    std::vector<DocValue*> messages;
    std::vector<std::string> values;  // the setters keep the caller's bytes
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Document* message = Document::Alloc(&arena, false, false);
      const std::string& value = values.emplace_back("0:" + std::to_string(seq + i));
      message->set("v", reinterpret_cast<const uint8_t*>(value.data()),
                   static_cast<uint32_t>(value.size()));
      message->set("d", int64_t{0});
      messages.push_back(message->AsDocValue());
    }
    if (!broken) doc->setArray("m", messages.data(), static_cast<int>(messages.size()));
    doc->set("c", static_cast<int64_t>(count));
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeMsgKey("t", 0, 7, seq, false);
    minicluster::RowRecord row;
    row.set_key(std::string(key.view()));
    key.ReleaseMem();
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = Serialize(doc)}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream_, row);
  }

  // The offset each record of partition `p` was called back with, by its number.
  std::map<int, int64_t> CalledBack(int p) {
    const std::lock_guard lock(sentMtx_);
    std::map<int, int64_t> offsets;
    for (const auto& [record, at] : sentAs_) {
      if (at.first == p) offsets[at.second] = calledBack_.at(record);
    }
    return offsets;
  }

  static std::unique_ptr<ListenerImpl> Consumer(const char* group = "", int64_t memory = 0,
                                                bool endOfPartition = false,
                                                int32_t fetchMinBytes = 1) {
    RunnelConfig config;
    config.SetFetchMsgMinBytes(fetchMinBytes);
    config.SetNegativeOffsetOnEof(endOfPartition);
    config.SetGroupId(group);
    config.SetConsumerStream("/s");
    config.SetFetchMaxWaitMs(50);
    if (memory != 0) config.SetBufferMaxSize(memory);
    EXPECT_EQ(config.SetAutoOffsetReset("earliest"), 0);
    int err = -1;
    auto consumer = std::make_unique<ListenerImpl>(&config, &err);
    if (err != 0) throw std::runtime_error("no consumer");
    return consumer;
  }

  // The feeds of every partition of "/s:t", and pointers to them as a subscription takes them.
  struct AllFeeds {
    std::vector<std::unique_ptr<RunnelTopicFeed>> own;
    std::vector<RunnelTopicFeed*> feeds;

    AllFeeds() {
      for (int p = 0; p < kPollPartitions; ++p) {
        own.push_back(std::make_unique<RunnelTopicFeed>("/s", "t", p, true, false));
        own.back()->Normalize();
        feeds.push_back(own.back().get());
      }
    }
  };

  static int SubscribeAll(ListenerImpl& consumer) {
    AllFeeds all;
    return consumer.SubscribeFeeds(nullptr, all.feeds.data(), kPollPartitions,
                                   ListenerImpl::REPLACE);
  }

  // One poll into a many-message set (the Java form), its records added to `out`.
  static int PollOnce(ListenerImpl& consumer, uint64_t timeoutMs, Delivered* out,
                      int32_t maxRecords = -1) {
    auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, maxRecords, &consumer);
    const int err = consumer.Poll(set, timeoutMs);
    Collect(set, out);
    return err;
  }
  // The same with the C form, which holds one message or one error.
  static int PollOneMessage(ListenerImpl& consumer, uint64_t timeoutMs, Delivered* out) {
    auto* set = new OneMessageListenerResultSet(&consumer);
    const int err = consumer.Poll(set, timeoutMs);
    Collect(set, out);
    return err;
  }

  // Reads the records as the C API hands them out, and lets them go: the last one takes the set.
  static void Collect(ListenerResultSet* set, Delivered* out) {
    ListenerResultSetFeed** records = nullptr;
    uint32_t n = 0;
    set->EncodeCResultSet(&records, &n);
    if (n == 0) {
      delete set;
      return;
    }
    for (uint32_t r = 0; r < n; ++r) {
      ListenerResultSetFeed& record = *records[r];
      if (record.error() != 0) out->errors.push_back(record.error());
      out->recordStreams.emplace_back(record.topicFeed()->streamName().view());
      const int p = record.topicFeed()->topicFeedID();
      for (uint32_t m = 0; m < record.getMessageCount(); ++m) {
        int64_t offset = 0;
        record.GetMsgOffset(m, &offset);
        if (offset == kEndOfPartition) {
          out->endsOfPartition.push_back(p);
          continue;
        }
        const char* value = nullptr;
        uint32_t size = 0;
        record.GetMsgValue(m, &value, &size);
        out->offsets[p].push_back(offset);
        out->values[p].emplace_back(value, size);
        ++out->count;
      }
    }
    for (uint32_t r = 0; r < n; ++r) records[r]->parentResultSet()->DecRefCount();
  }

  // Polls until `total` messages came or a minute passed.
  static void PollUntil(ListenerImpl& consumer, size_t total, Delivered* out) {
    const uint64_t deadline = MonotonicMillis() + 60000;
    while (out->count < total && MonotonicMillis() < deadline) {
      ASSERT_EQ(PollOnce(consumer, 200, out), 0);
    }
  }

  // Every partition holds the records numbered [0, count), in order, each once, each where its
  // send callback said.
  void ExpectInOrder(const Delivered& got, int count) {
    ExpectStoredWhereCalledBack(got);
    for (int p = 0; p < kPollPartitions; ++p) {
      SCOPED_TRACE(p);
      auto offsets = got.offsets.find(p);
      ASSERT_NE(offsets, got.offsets.end());
      ASSERT_EQ(offsets->second.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(offsets->second[i], i);
        EXPECT_EQ(got.values.at(p)[i].substr(0, got.values.at(p)[i].find('.')),
                  std::to_string(p) + ":" + std::to_string(i));
      }
    }
  }

  // Each record read back sits at the offset its send callback reported.
  void ExpectStoredWhereCalledBack(const Delivered& got) {
    for (const auto& [p, offsets] : got.offsets) {
      const std::map<int, int64_t> calledBack = CalledBack(p);
      for (size_t at = 0; at < offsets.size(); ++at) {
        const std::string& value = got.values.at(p)[at];
        const int number = std::stoi(value.substr(value.find(':') + 1));
        const auto sent = calledBack.find(number);
        ASSERT_NE(sent, calledBack.end()) << value;
        EXPECT_EQ(sent->second, offsets[at]) << "record " << p << ":" << number;
      }
    }
  }

  // Threads of the process that carry the fetchers' name.
  static int FetcherThreads() {
    const std::map<std::string, int> named = Threads();
    const auto found = named.find("vekt-fetcher");
    return found != named.end() ? found->second : 0;
  }
  // The threads that the library named, by name. Those that keep the program's name are the
  // test's and the mini cluster's, which has one for each connection that a node makes to it.
  static std::map<std::string, int> Threads() {
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    std::map<std::string, int> named;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name != program) ++named[name];
    }
    return named;
  }

  MiniCluster cluster;
  FidMsg stream_;
  RunnelProducer* producer_ = nullptr;
  std::vector<std::unique_ptr<RunnelTopicFeed>> sendFeeds_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<ProducerRecordC>> records_;
  std::mutex sentMtx_;
  int sendErrors_ = 0;
  std::map<const ProducerRecordCommon*, std::pair<int, int>> sentAs_;  // partition, number
  std::map<const ProducerRecordCommon*, int64_t> calledBack_;
};

TEST_F(PollTest, EveryRecordComesBackInOrder) {
  const struct {
    const char* name;
    const char* group;
  } kCases[] = {{"partitions", ""}, {"group", "g"}};
  int produced = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Produce(produced, 40);
    produced += 40;
    auto consumer = Consumer(c.group);
    if (*c.group == '\0') {
      ASSERT_EQ(SubscribeAll(*consumer), 0);
    } else {
      const char* topics[] = {"/s:t"};
      ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    }
    Delivered got;
    PollUntil(*consumer, kPollPartitions * produced, &got);
    ExpectInOrder(got, produced);
    EXPECT_TRUE(got.errors.empty());
    // Nothing more comes: no record is delivered twice.
    ASSERT_EQ(PollOnce(*consumer, 100, &got), 0);
    EXPECT_EQ(got.count, static_cast<size_t>(kPollPartitions * produced));
    consumer->Close(nullptr);
  }
}

TEST_F(PollTest, TheOneMessageFormResumesInsideARow) {
  Produce(0, 10);  // one row of ten messages per partition
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  const uint64_t deadline = MonotonicMillis() + 60000;
  while (got.count < kPollPartitions * 10u && MonotonicMillis() < deadline) {
    const size_t before = got.count;
    ASSERT_EQ(PollOneMessage(*consumer, 200, &got), 0);
    EXPECT_LE(got.count - before, 1u);
  }
  ExpectInOrder(got, 10);
  ASSERT_EQ(PollOneMessage(*consumer, 50, &got), 0);
  EXPECT_EQ(got.count, kPollPartitions * 10u);
  consumer->Close(nullptr);
}

TEST_F(PollTest, APausedPartitionWaitsForItsResume) {
  Produce(0, 10);
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  PollUntil(*consumer, kPollPartitions * 10, &got);
  RunnelTopicFeed paused("/s", "t", 1, true, false);
  paused.Normalize();
  RunnelTopicFeed* feeds[] = {&paused};
  ASSERT_EQ(consumer->Pause(feeds, 1), 0);
  std::vector<RunnelTopicFeed*> listed;
  ASSERT_EQ(consumer->Paused(nullptr, &listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->topicFeedID(), 1);
  for (RunnelTopicFeed* feed : listed) delete feed;

  Produce(10, 10);
  PollUntil(*consumer, kPollPartitions * 10 + 2 * 10, &got);
  EXPECT_EQ(got.offsets[0].size(), 20u);
  EXPECT_EQ(got.offsets[2].size(), 20u);
  // Another round brings nothing of the paused partition either.
  ASSERT_EQ(PollOnce(*consumer, 100, &got), 0);
  EXPECT_EQ(got.offsets[1].size(), 10u);

  ASSERT_EQ(consumer->Resume(feeds, 1), 0);
  listed.clear();
  ASSERT_EQ(consumer->Paused(nullptr, &listed), 0);
  EXPECT_TRUE(listed.empty());
  PollUntil(*consumer, kPollPartitions * 20, &got);
  ExpectInOrder(got, 20);
  consumer->Close(nullptr);
}

TEST_F(PollTest, ASmallBudgetStillDeliversEverything) {
  // Far less memory than the data: fetches wait for what poll gives back.
  Produce(0, 200, 1024);
  auto consumer = Consumer("", 64 << 10);
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  const uint64_t deadline = MonotonicMillis() + 60000;
  int64_t highest = 0;
  while (got.count < kPollPartitions * 200u && MonotonicMillis() < deadline) {
    ASSERT_EQ(PollOnce(*consumer, 200, &got), 0);
    const std::lock_guard lock(consumer->listenerMtx());
    highest = std::max(highest, consumer->memBudget().inUse());
  }
  ExpectInOrder(got, 200);
  // A grant may pass the limit by less than one reservation, once per work item out.
  EXPECT_LE(highest, (64 << 10) + int64_t{65535} * MessageFetcher::kMaxParallelRpcs *
                                      static_cast<int64_t>(consumer->numFetchers()));
  // Once the fetchers have stopped and the partitions are gone, every byte has come back.
  consumer->Close(nullptr);
  while (FetcherThreads() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->memBudget().inUse(), 0);
  EXPECT_EQ(consumer->memBudget().pending(), 0u);
}

TEST_F(PollTest, RunsInFlightTogetherAreStoredWhereTheirCallbacksSay) {
  // Runs of one partition sent side by side: whichever put arrives first takes the lower
  // offsets, and each record's callback names the offset it was stored at.
  (void)producer_->Close(nullptr);
  producer_ = NewProducer(true);
  Produce(0, 200, 1024);
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  PollUntil(*consumer, kPollPartitions * 200u, &got);
  ExpectStoredWhereCalledBack(got);
  for (int p = 0; p < kPollPartitions; ++p) {
    std::vector<int64_t> offsets = got.offsets[p];
    std::sort(offsets.begin(), offsets.end());
    ASSERT_EQ(offsets.size(), 200u) << p;
    for (int64_t i = 0; i < 200; ++i) EXPECT_EQ(offsets[i], i) << p;
  }
  consumer->Close(nullptr);
}

TEST_F(PollTest, WakeupAndCloseEndABlockedPoll) {
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  ASSERT_EQ(PollOnce(*consumer, 0, &got), 0);  // the subscription's own first poll
  EXPECT_GT(FetcherThreads(), 0);

  // A wakeup before the poll ends it at once, and only that one.
  consumer->Wakeup();
  EXPECT_EQ(PollOnce(*consumer, 60000, &got), EINTR);
  EXPECT_EQ(PollOnce(*consumer, 0, &got), 0);

  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "wakeup");
    int err = -1;
    std::thread poller([&] {
      Delivered none;
      err = PollOnce(*consumer, 600000, &none);
    });
    // Whether it comes before the poll waits or during the wait, it ends the poll.
    if (close) {
      consumer->Close(nullptr);
    } else {
      consumer->Wakeup();
    }
    poller.join();
    EXPECT_EQ(err, close ? EINVAL : EINTR);
  }
  // A closed consumer is not woken any more, and lists nothing.
  consumer->Wakeup();
  EXPECT_EQ(PollOnce(*consumer, 0, &got), EINVAL);
  std::vector<RunnelTopicFeed*> paused;
  EXPECT_EQ(consumer->Paused(nullptr, &paused), EINVAL);
  EXPECT_TRUE(paused.empty());
  // Its fetcher threads are gone with it.
  consumer.reset();
  EXPECT_EQ(FetcherThreads(), 0);
}

TEST_F(PollTest, AWakeupDuringTheSubscriptionWorkEndsThePollAndLosesNothing) {
  Produce(0, 5);
  auto consumer = Consumer("g");
  const MiniCluster::Gate gate = cluster.On(kSubscribe).Once().HoldReply();
  // Two changes of one stream: the wakeup comes during the first and is seen by the second.
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  const char* more[] = {"/s:u"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, more, 1, nullptr), 0);
  int err = -1;
  std::thread poller([&] {
    Delivered none;
    err = PollOnce(*consumer, 20000, &none);
  });
  gate.WaitFor();  // the poll runs the first subscription's request
  consumer->Wakeup();
  gate.Open();
  poller.join();
  EXPECT_EQ(err, EINTR);
  // Both subscriptions went through all the same.
  Delivered got;
  PollUntil(*consumer, kPollPartitions * 5, &got);
  ExpectInOrder(got, 5);
  RunnelTopicFeed second("/s", "u", 0, true, false);
  second.Normalize();
  {
    const std::lock_guard lock(consumer->listenerMtx());
    EXPECT_NE(consumer->FindAssigned(&second), nullptr);
  }
  consumer->Close(nullptr);
}

TEST_F(PollTest, EachDrainedPartitionSaysSoOnceWithinThePollLimit) {
  Produce(0, 3);
  auto consumer = Consumer("", 0, /*endOfPartition=*/true);
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  const uint64_t deadline = MonotonicMillis() + 60000;
  while (got.endsOfPartition.size() < kPollPartitions && MonotonicMillis() < deadline) {
    const size_t before = got.count + got.endsOfPartition.size();
    ASSERT_EQ(PollOnce(*consumer, 200, &got, 2), 0);
    EXPECT_LE(got.count + got.endsOfPartition.size() - before, 2u);
  }
  // Later rounds of empty fetches add no second record for the same position.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(PollOnce(*consumer, 20, &got, 2), 0);
  std::sort(got.endsOfPartition.begin(), got.endsOfPartition.end());
  EXPECT_EQ(got.endsOfPartition, (std::vector<int>{0, 1, 2}));
  ExpectInOrder(got, 3);
  // New data and a new end.
  Produce(3, 1);
  while (got.endsOfPartition.size() < 2 * kPollPartitions && MonotonicMillis() < deadline) {
    ASSERT_EQ(PollOnce(*consumer, 200, &got, 2), 0);
  }
  ExpectInOrder(got, 4);
  EXPECT_EQ(got.endsOfPartition.size(), 2u * kPollPartitions);
  // An end comes in its partition's own record, which names the stream like the messages' do.
  for (const std::string& stream : got.recordStreams) EXPECT_EQ(stream, "/s");
  consumer->Close(nullptr);
}

// An idle consumer's fetch waits at the server for rows, so polls that find nothing cost few
// fetches; a row written meanwhile still comes.
TEST_F(PollTest, AnIdleConsumerFetchesLittleAndStillGetsWhatIsWritten) {
  const MiniCluster::Proc fetch(ProgramId::RunnelServer, MessageFetchProc);
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  ASSERT_EQ(PollOnce(*consumer, 20, &got), 0);
  constexpr size_t kPolls = 20;
  const size_t before = cluster.Count(fetch);
  for (size_t i = 0; i < kPolls; ++i) ASSERT_EQ(PollOnce(*consumer, 20, &got), 0);
  EXPECT_EQ(got.count, 0u);
  EXPECT_LT(cluster.Count(fetch) - before, kPolls);
  PutRow(0, 1);
  PollUntil(*consumer, 1, &got);
  EXPECT_EQ(got.count, 1u);
  consumer->Close(nullptr);
}

// Reports when a chosen thread first waits on a chosen mutex, and whether that wait ended before
// its deadline; all else as the system's clock.
class WaitWatch final : public Clock {
 public:
  explicit WaitWatch(Clock& system) : system_(system) {}

  void Watch(std::thread::id thread, std::mutex* mutex) {
    const std::lock_guard lock(mtx_);
    thread_ = thread;
    mutex_ = mutex;
    waiting_ = endedEarly_ = false;
  }
  // Blocks until the watched thread waits; false if it has not within a minute.
  bool AwaitWaiting() {
    std::unique_lock lock(mtx_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return waiting_; });
  }
  // Whether the first watched wait ended before its deadline, woken.
  bool FirstEndedEarly() {
    const std::lock_guard lock(mtx_);
    return endedEarly_;
  }

  uint64_t WallMicros() override { return system_.WallMicros(); }
  uint64_t MonotonicMicros() override { return system_.MonotonicMicros(); }
  int PollTimeoutMillis(int millis) override { return system_.PollTimeoutMillis(millis); }
  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    bool first = false;
    {
      const std::lock_guard own(mtx_);
      if (std::this_thread::get_id() == thread_ && lock.mutex() == mutex_ && !waiting_) {
        first = waiting_ = true;
        changed_.notify_all();
      }
    }
    const bool ended = system_.Wait(cond, lock, deadline, done);
    if (first) {
      const bool early = system_.MonotonicMicros() < deadline;
      const std::lock_guard own(mtx_);
      endedEarly_ = early;
    }
    return ended;
  }

 private:
  Clock& system_;
  std::mutex mtx_;
  std::condition_variable changed_;
  std::thread::id thread_;
  std::mutex* mutex_ = nullptr;
  bool waiting_ = false;
  bool endedEarly_ = false;
};

// A poll that finds its partition's buffer empty while a fetch holds the scanner waits for that
// fetch's end, since the rows of the fetch before may lie in the scanner's fetched list. A fetch
// that comes back empty must still wake it, or the record already here waits out the timeout.
TEST_F(PollTest, AFetchThatEndsEmptyWakesThePollThatWaitedForIt) {
  const MiniCluster::Proc fetch(ProgramId::RunnelServer, MessageFetchProc);
  RunnelKeyFormat keys;
  StringRef first = keys.EncodeMsgKey("t", 0, 7, 0, false);
  const std::string firstKey(first.view());
  first.ReleaseMem();
  // The fetch after the one that brings the record asks from past it; its reply waits here.
  const MiniCluster::Gate gate =
      cluster.On(fetch)
          .If<MessageFetchRequest>([firstKey](const MessageFetchRequest& req) {
            return std::any_of(req.requests().begin(), req.requests().end(),
                               [&](const ScanRequest& scan) { return scan.startkey() > firstKey; });
          })
          .Once()
          .HoldReply();
  auto consumer = Consumer();
  RunnelTopicFeed partition("/s", "t", 0, true, false);
  partition.Normalize();
  RunnelTopicFeed* feeds[] = {&partition};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, feeds, 1, ListenerImpl::REPLACE), 0);
  Delivered got;
  ASSERT_EQ(PollOnce(*consumer, 0, &got), 0);  // the subscription's own first poll
  PutRow(0, 1);
  gate.WaitFor();  // the record is in the scanner's fetched list, not yet taken up by a poll
  Scanner* scanner = nullptr;
  {
    const std::lock_guard lock(consumer->listenerMtx());
    FeedBuffer* feed = consumer->FindAssigned(&partition);
    ASSERT_NE(feed, nullptr);
    scanner = feed->scanner_;
  }
  ASSERT_NE(scanner, nullptr);

  // Never destroyed: threads of the library may still hold it after it is taken out.
  static WaitWatch* const watch = new WaitWatch(GetClock());
  SetClock(watch);
  // The test stands in for the held fetch applying its reply, which holds the scanner meanwhile.
  std::unique_lock fetching(*scanner->fetchMutex());
  constexpr uint64_t kTimeoutMs = 5000;
  std::thread poller([&] {
    watch->Watch(std::this_thread::get_id(), &consumer->listenerMtx());
    EXPECT_EQ(PollOnce(*consumer, kTimeoutMs, &got), 0);
  });
  const bool waited = watch->AwaitWaiting();
  fetching.unlock();
  gate.Open();
  poller.join();
  SetClock(nullptr);
  ASSERT_TRUE(waited);
  EXPECT_TRUE(watch->FirstEndedEarly()) << "the poll slept to its timeout";
  EXPECT_EQ(got.count, 1u);
  consumer->Close(nullptr);
}

// One record at a time to a poll that waits for it, as a steady application has it: the fetcher
// wakes the poll ahead of the rows and both watch for the other's word briefly before they sleep.
// Every poll must return with the rows it waited for, never before they are applied and never by
// its time-out, and the records keep their order.
TEST_F(PollTest, EachRecordReachesThePollWaitingForIt) {
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  ASSERT_EQ(PollOnce(*consumer, 0, &got), 0);  // the subscription's own first poll
  constexpr int kRecords = 150;
  constexpr uint64_t kTimeoutMs = 20000;
  std::atomic<int> polled = 0;
  std::thread poller([&] {
    const auto polls = [&] {
      while (got.count < static_cast<size_t>(kPollPartitions * kRecords)) {
        const size_t before = got.count;
        const uint64_t start = MonotonicMillis();
        ASSERT_EQ(PollOnce(*consumer, kTimeoutMs, &got), 0);
        ASSERT_GT(got.count, before) << "a poll returned without the rows it waited for";
        ASSERT_LT(MonotonicMillis() - start, kTimeoutMs / 2) << "a poll slept through its rows";
        polled.store(static_cast<int>(got.count), std::memory_order_release);
        polled.notify_all();
      }
    };
    polls();
    polled.store(INT_MAX, std::memory_order_release);  // also after a failure: the sender stops
    polled.notify_all();
  });
  for (int i = 0; i < kRecords; ++i) {
    Produce(i, 1);
    // The next record once the poll has this one's, so that each meets a waiting poll.
    for (int seen = polled.load(std::memory_order_acquire); seen < kPollPartitions * (i + 1);
         seen = polled.load(std::memory_order_acquire)) {
      polled.wait(seen);
    }
    if (polled.load() == INT_MAX) break;
  }
  poller.join();
  ExpectInOrder(got, kRecords);
  consumer->Close(nullptr);
}

// "fetch.min.bytes" of 0 does not make a poll return empty at once, which would leave the caller
// spinning: it waits for a message as 1 does, within its time-out on the clock.
TEST_F(PollTest, AFetchMinimumOfZeroStillWaitsForAMessage) {
  ManualClock clock;
  auto consumer = Consumer("", 0, false, /*fetchMinBytes=*/0);
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  ASSERT_EQ(PollOneMessage(*consumer, 0, &got), 0);  // the subscription's own first poll
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "a message comes" : "nothing comes");
    const uint64_t timeoutMs = written ? 600000 : 1000;
    std::atomic<bool> returned = false;
    const uint64_t start = MonotonicMillis();
    std::thread poller([&] {
      EXPECT_EQ(PollOneMessage(*consumer, timeoutMs, &got), 0);
      returned = true;
    });
    if (written) PutRow(0, 1);
    EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(10), [&] { return returned.load(); }));
    poller.join();
    const uint64_t waited = MonotonicMillis() - start;
    if (written) {
      EXPECT_EQ(got.count, 1u);
      EXPECT_LT(waited, timeoutMs);
    } else {
      EXPECT_EQ(got.count, 0u);
      EXPECT_GE(waited, timeoutMs);
    }
  }
  consumer->Close(nullptr);
}

TEST_F(PollTest, FetchersAreSharedByTheVeryBindingsArray) {
  auto consumer = Consumer();
  VekClient* client = stream_clusters::GetDefaultVekClient();
  ASSERT_NE(client, nullptr);
  // Two arrays naming the same (here: no) server are two keys; their content is never compared.
  RpcBinding* first[1] = {nullptr};
  RpcBinding* second[1] = {nullptr};
  const std::lock_guard lock(consumer->listenerMtx());
  MessageFetcher* a = consumer->LookupAndCreate(first, 1, client);
  EXPECT_EQ(consumer->LookupAndCreate(first, 1, client), a);
  EXPECT_NE(consumer->LookupAndCreate(second, 1, client), a);
  // Without bindings there is one fetcher, whatever the file client.
  MessageFetcher* unbound = consumer->LookupAndCreate(nullptr, 0, client);
  EXPECT_EQ(consumer->LookupAndCreate(nullptr, 0, nullptr), unbound);
  EXPECT_EQ(consumer->numFetchers(), 3u);
}

// A fetcher whose thread cannot start would fetch nothing: every poll fails with the start's
// error, one asleep at once, until a poll can start it, and then every record comes. The unbound
// fetcher is made as the partitions are assigned; their servers' fetcher later, by the repair.
TEST_F(PollTest, APollFailsWhileAFetcherHasNoThreadAndDeliversOnceOneStarts) {
  Produce(0, 5);
  const struct {
    const char* which;
    int startsAllowed;
  } kCases[] = {{"unbound", 0}, {"the servers'", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.which);
    auto consumer = Consumer();
    Delivered got;
    {
      const test::FailThreadStartsNamed refused("vekt-fetcher", c.startsAllowed);
      ASSERT_EQ(SubscribeAll(*consumer), 0);
      if (c.startsAllowed == 0) {
        EXPECT_EQ(PollOnce(*consumer, 0, &got), EAGAIN);
      }
      int err = 0;
      const uint64_t deadline = MonotonicMillis() + 20000;
      while (err == 0 && MonotonicMillis() < deadline) err = PollOnce(*consumer, 5000, &got);
      ASSERT_EQ(err, EAGAIN);
      EXPECT_EQ(PollOnce(*consumer, 0, &got), EAGAIN);
      EXPECT_EQ(FetcherThreads(), c.startsAllowed);
    }
    PollUntil(*consumer, kPollPartitions * 5, &got);
    ExpectInOrder(got, 5);
    {
      const std::lock_guard lock(consumer->listenerMtx());
      EXPECT_EQ(static_cast<size_t>(FetcherThreads()), consumer->numFetchers());
    }
    consumer->Close(nullptr);
  }
}

TEST_F(PollTest, AHandleClosedDuringAPollGoesWithThePollsSet) {
  Produce(0, 5);
  const int before = ListenerImpl::LiveConsumers();
  ListenerImpl* consumer = Consumer().release();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  PollUntil(*consumer, kPollPartitions * 5, &got);
  // The set exists before the close, as it does for a caller that polls.
  auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, consumer);
  int err = -1;
  std::thread poller([&] { err = consumer->Poll(set, 600000); });
  consumer->Close(nullptr, 1000);
  poller.join();
  EXPECT_EQ(err, EINVAL);
  // The deletion, on a write-queue thread, joins the fetcher threads once the set is gone.
  EXPECT_EQ(ListenerImpl::LiveConsumers(), before + 1);
  Collect(set, &got);
  ListenerImpl::WaitForLiveConsumersAtMost(before);
  EXPECT_EQ(FetcherThreads(), 0);
}

// Each partition starts on the unbound fetcher, whose call is refused; the repair moves it to the
// fetcher of its servers, which it makes, with its thread, on a fetcher or helper thread. A
// reassignment and a seek send the partitions round again, and the last move may meet the close.
// Every consumer's deletion joins all of its fetchers, those made while it closed too, so that
// consumers made and deleted over and over leave the process with the threads it had.
TEST_F(PollTest, ConsumersWhosePartitionsMoveLeaveNoThreadBehind) {
  Produce(0, 5);
  constexpr size_t kAll = kPollPartitions * 5;
  AllFeeds all;
  std::vector<RunnelTopicFeed*>& feeds = all.feeds;
  const int live = ListenerImpl::LiveConsumers();
  std::map<std::string, int> before;
  // The first round starts what the process keeps for every consumer: the queues' flushers.
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    ListenerImpl* consumer = Consumer().release();  // the close deletes it
    ASSERT_EQ(SubscribeAll(*consumer), 0);
    Delivered got;
    PollUntil(*consumer, kAll, &got);
    ASSERT_EQ(got.count, kAll);
    {
      const std::lock_guard lock(consumer->listenerMtx());
      EXPECT_GE(consumer->numFetchers(), 2u);  // the unbound one and its servers'
    }
    ASSERT_EQ(consumer->SubscribeFeeds(nullptr, feeds.data(), 1, ListenerImpl::REPLACE), 0);
    ASSERT_EQ(
        consumer->SubscribeFeeds(nullptr, feeds.data(), kPollPartitions, ListenerImpl::REPLACE), 0);
    Delivered again;
    PollUntil(*consumer, kAll, &again);
    ASSERT_EQ(again.count, kAll);
    int64_t starts[kPollPartitions] = {};
    ASSERT_EQ(consumer->Seek(feeds.data(), starts, kPollPartitions), 0);
    // A poll waits while the close comes, the partitions' repair perhaps under way.
    auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, consumer);
    std::thread poller([consumer, set] { (void)consumer->Poll(set, 600000); });
    consumer->Close(nullptr, 1000);
    poller.join();
    Collect(set, &got);
    ASSERT_TRUE(vekt::test::Eventually([&] { return ListenerImpl::LiveConsumers() <= live; }));
    if (round == 0) {
      before = Threads();
      continue;
    }
    EXPECT_EQ(Threads(), before);
  }
}

TEST_F(PollTest, TwoPollersShareTheRecordsWithoutDuplicates) {
  Produce(0, 60);
  auto consumer = Consumer("g");
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  constexpr size_t kTotal = kPollPartitions * 60;
  std::atomic<size_t> total = 0;
  Delivered got[2];
  const uint64_t deadline = MonotonicMillis() + 60000;
  auto poll = [&](Delivered* out) {
    while (total.load() < kTotal && MonotonicMillis() < deadline) {
      const size_t before = out->count;
      // A small limit, so that both take turns.
      EXPECT_EQ(PollOnce(*consumer, 50, out, 7), 0);
      total += out->count - before;
    }
  };
  std::thread other(poll, &got[1]);
  poll(&got[0]);
  other.join();
  for (int p = 0; p < kPollPartitions; ++p) {
    SCOPED_TRACE(p);
    std::vector<int64_t> all = got[0].offsets[p];
    all.insert(all.end(), got[1].offsets[p].begin(), got[1].offsets[p].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(all[i], i);
    // Each poller saw its share in order.
    for (const Delivered& d : got) {
      const auto share = d.offsets.find(p);
      if (share != d.offsets.end()) {
        EXPECT_TRUE(std::is_sorted(share->second.begin(), share->second.end()));
      }
    }
  }
  consumer->Close(nullptr);
}

TEST_F(PollTest, ARowThatDoesNotDecodeIsReportedAndPassed) {
  PutRow(0, 2);
  PutRow(2, 2, /*broken=*/true);
  PutRow(4, 2);
  auto consumer = Consumer();
  ASSERT_EQ(SubscribeAll(*consumer), 0);
  Delivered got;
  PollUntil(*consumer, 4, &got);
  EXPECT_EQ(got.offsets[0], (std::vector<int64_t>{0, 1, 4, 5}));
  EXPECT_EQ(got.values[0], (std::vector<std::string>{"0:0", "0:1", "0:4", "0:5"}));
  // Said once, with the partition's record; the poll went on past the row.
  EXPECT_EQ(got.errors, (std::vector<int>{EINVAL}));
  ASSERT_EQ(PollOnce(*consumer, 50, &got), 0);
  EXPECT_EQ(got.errors.size(), 1u);
  consumer->Close(nullptr);
}

}  // namespace
}  // namespace vekt::fs

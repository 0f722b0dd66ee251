// The producer end to end on the mini cluster: records sent through partition handles to a topic
// read from its metadata row, keyed, sticky and named partitions, every record called back once
// with contiguous offsets; the refusals of the send path, with no claim left behind; a close
// that returns while senders wait for memory, having called back every record it accepted; and one
// that fails in its time what the cluster will not take, and sends nothing afterwards; sends
// refused while a background thread cannot start; a send that may not wait refused where its
// partition would wait for its flushes.
#include "stream/producer/producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "base/murmur_hash.h"
#include "base/scope_exit.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/id_names.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/partitioner.h"
#include "stream/producer/send_buffer.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

MiniCluster::Proc Put() { return {ProgramId::DBServer, PutProc}; }

struct Outcome {
  int calls = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
  size_t putsBefore = 0;  // puts the cluster had received by the callback, if counted
};

class Producers : public testing::Test {
 protected:
  Producers() {
    MakeStream();
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    if (err != 0) throw std::runtime_error("no streams client");
    WriteTopic(admin, "t1", 7, {0, 1, 2, 3});
    admin.CloseClient(nullptr);
  }

  // "/s" makes missing topics with three partitions; "/fixed" makes none; "/plain" names no
  // default partition count.
  void MakeStream(const char* path = "/s", bool autoCreate = true, int defaultPartitions = 3) {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(autoCreate);
    if (defaultPartitions > 0) defaults.set_defaultnumfeedspertopic(defaultPartitions);
    const std::vector<minicluster::TabletRecord> tablets =
        cluster.CreateTable(path, {.families = {{1, "default"}, {2, "topicMeta"}},
                                   .stream = true,
                                   .streamDefaults = defaults.SerializeAsString(),
                                   .paths = {{2, "topicMeta"}}});
    if (std::string_view(path) == "/s") stream = tablets.at(0).table();
  }

  // The topic's metadata row, as the administration writes it.
  static void WriteTopic(RunnelClient& admin, const char* topic, int uniq, std::vector<int> feeds,
                         bool deleted = false, const char* stream = "/s", int64_t seq = 1) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream(stream, false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(uniq);
    te.set_updateseq(seq);
    te.set_isdeleted(deleted);
    for (int f : feeds) te.add_feedids(f);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef(topic), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
  }

  RunnelProducer* NewProducer(int64_t memory = 32 << 20, bool idempotent = false,
                              int64_t metadataMaxAge = 3600000, int32_t rpcTimeoutMs = 300000,
                              int64_t lingerMs = 3600000) {
    RunnelConfig config;
    config.SetRpcTimeoutMs(rpcTimeoutMs);
    config.SetMetadataMaxAgeMillis(metadataMaxAge);
    config.SetIsIdempotentProducer(idempotent);
    config.SetBufferMaxSize(memory);
    config.SetBufferMaxMillis(lingerMs);
    RunnelProducer* p = RunnelProducer::GetProducer(&config);
    EXPECT_NE(p, nullptr);
    return p;
  }

  static void Done(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset,
                   void* ctx) {
    auto* self = static_cast<Producers*>(ctx);
    std::lock_guard lock(self->mtx);
    Outcome& o = self->outcomes.at(self->index.at(record));
    ++o.calls;
    o.err = err;
    o.partition = partition;
    o.offset = offset;
    if (self->countPuts) o.putsBefore = self->cluster.Count(Put());
  }

  ProducerRecordC* Record(RunnelTopicFeed* feed, std::string key, size_t valueSz) {
    std::lock_guard lock(mtx);
    texts.push_back(std::make_unique<std::string>(std::move(key)));
    const std::string& k = *texts.back();
    texts.push_back(std::make_unique<std::string>(valueSz, 'v'));
    const std::string& v = *texts.back();
    records.push_back(
        std::make_unique<ProducerRecordC>(feed, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                          static_cast<uint32_t>(v.size()), -1, false));
    index[records.back().get()] = outcomes.size();
    outcomes.emplace_back();
    return records.back().get();
  }

  // Whether the handle caches no buffer, or one whose topic entry let it go.
  static bool CachedIsDeleted(RunnelTopicFeed& handle) {
    auto* sbuf = static_cast<PartitionSendBuffer*>(handle.GetCachedSendBufferWithRefCount());
    const bool deleted = sbuf == nullptr || sbuf->topicDeleted();
    if (sbuf != nullptr) sbuf->DecRefCount(nullptr);
    return deleted;
  }

  // Whether the row of topic t1's partition `feed` at `offset` is stored in "/s".
  bool Stored(int feed, int64_t offset) {
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeMsgKey(StringRef("t1"), feed, 7, offset, false);
    const bool stored = cluster.Row(stream, key.view()).has_value();
    key.ReleaseMem();
    return stored;
  }

  MiniCluster cluster;
  bool countPuts = false;  // whether callbacks note the puts so far
  FidMsg stream;           // the table of "/s"
  std::mutex mtx;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<ProducerRecordC>> records;
  std::map<ProducerRecordCommon*, size_t> index;
  std::vector<Outcome> outcomes;
};

TEST_F(Producers, RecordsReachTheirPartitionsInOrder) {
  RunnelProducer* producer = NewProducer();
  RunnelTopicFeed named(StringRef("/s"), StringRef("t1"), 2, true, true);
  RunnelTopicFeed any(StringRef("/s"), StringRef("t1"), -1, true, true);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(producer->Send(Record(&named, "", 100), Done, this, true, nullptr), 0);
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(producer->Send(Record(&any, "abc", 10), Done, this, true, nullptr), 0);
  }
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);
  int count = 0;
  producer->GetSendBuffersSize(&count, nullptr);
  EXPECT_EQ(count, 0);
  {
    std::lock_guard lock(mtx);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_EQ(outcomes[i].err, 0) << i;
    }
    // The named partition's records in order from 0; the keyed ones in the key's partition.
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(outcomes[i].partition, 2);
      EXPECT_EQ(outcomes[i].offset, static_cast<int64_t>(i));
    }
    int partition = 0;
    ASSERT_EQ(KeyHashIndex(CalculateTopicFeedHashFromKey("abc", 3), 4, &partition), 0);
    for (size_t i = 50; i < 70; ++i) {
      EXPECT_EQ(outcomes[i].partition, partition);
      EXPECT_EQ(outcomes[i].offset, static_cast<int64_t>(i - 50));
    }
  }
  named.ReleaseCachedSendBuffer(nullptr);
  any.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, RefusalsLeaveNoClaim) {
  RunnelProducer* producer = NewProducer();
  RunnelTopicFeed out(StringRef("/s"), StringRef("t1"), 4, true, true);
  RunnelTopicFeed negative(StringRef("/s"), StringRef("t1"), -2, true, true);
  MakeStream("/fixed", false);
  RunnelTopicFeed missing(StringRef("/fixed"), StringRef("nosuch"), 0, true, true);
  struct Case {
    RunnelTopicFeed* feed;
    int err;
  };
  for (const Case& c : {Case{&out, EINVAL}, Case{&negative, EINVAL}, Case{&missing, EPERM}}) {
    ProducerRecordC* r = Record(c.feed, "", 10);
    EXPECT_EQ(producer->Send(r, Done, this, true, nullptr), c.err);
    EXPECT_EQ(r->claim()->GetClaimSz(), 0u);
  }
  EXPECT_EQ(producer->Send(nullptr, Done, this, true, nullptr), EINVAL);
  EXPECT_EQ(producer->Send(Record(&out, "", 1), nullptr, nullptr, true, nullptr), EINVAL);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);
  out.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
  std::lock_guard lock(mtx);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.calls, 0);
}

// A record sent while the time-based flusher or the metadata refresher cannot start would wait
// for an explicit flush, or miss its topic's changes: the send fails with the start's error and
// holds nothing. The first send once the thread can start starts it, and is stored by time.
TEST_F(Producers, ASendFailsWhileABackgroundThreadCannotStart) {
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 0, true, true);
  // As the kernel keeps the names: 15 characters.
  for (const char* thread : {"StreamsFlusher", "StreamsRefresh"}) {
    SCOPED_TRACE(thread);
    RunnelProducer* producer = nullptr;
    {
      const test::FailThreadStartsNamed refused(thread);
      producer = NewProducer(32 << 20, false, 3600000, 300000, /*lingerMs=*/20);
      ProducerRecordC* r = Record(&feed, "", 10);
      EXPECT_EQ(producer->Send(r, Done, this, true, nullptr), EAGAIN);
      EXPECT_EQ(r->claim()->GetClaimSz(), 0u);
      EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);
      EXPECT_TRUE(test::ThreadNames(thread).empty());
    }
    ProducerRecordC* r = Record(&feed, "", 10);
    ASSERT_EQ(producer->Send(r, Done, this, true, nullptr), 0);
    EXPECT_EQ(test::ThreadNames(thread).size(), 1u);
    EXPECT_TRUE(test::Eventually([&] {
      std::lock_guard lock(mtx);
      return outcomes.at(index.at(r)).calls == 1;
    }));
    feed.ReleaseCachedSendBuffer(nullptr);
    EXPECT_EQ(producer->Close(nullptr), 0);
  }
  // Refused and accepted in turn: only the accepted are called back, each once and stored.
  std::lock_guard lock(mtx);
  ASSERT_EQ(outcomes.size(), 4u);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls, i % 2) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(outcomes[i].err, 0) << i;
    }
  }
  EXPECT_TRUE(Stored(0, 0));
  EXPECT_TRUE(Stored(0, 1));
}

TEST_F(Producers, CloseReturnsWithSendersWaitingForMemory) {
  RunnelProducer* producer = NewProducer(0);  // the 10240-byte floor, grants of 2072
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 1, true, true);
  // Puts are held, so what is accepted stays in the pool.
  MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, PutProc}).Hold();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(producer->Send(Record(&feed, "", 2000), Done, this, false, nullptr), 0);
  }
  // Three more wait for memory that only a completion would free.
  std::vector<int> results(3, -1);
  std::vector<ProducerRecordC*> waiting;
  for (int t = 0; t < 3; ++t) waiting.push_back(Record(&feed, "", 2000));
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      results[static_cast<size_t>(t)] =
          producer->Send(waiting[static_cast<size_t>(t)], Done, this, true, nullptr);
    });
  }
  while (producer->bufferPool().NumWaiters() != 3) std::this_thread::yield();
  feed.ReleaseCachedSendBuffer(nullptr);
  std::thread closer([&] { producer->Close(nullptr); });
  for (std::thread& t : senders) t.join();  // woken by the close
  EXPECT_EQ(results, (std::vector<int>{EINVAL, EINVAL, EINVAL}));
  gate.Open();
  closer.join();
  std::lock_guard lock(mtx);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls, i < 5 ? 1 : 0) << i;
    if (i < 5) {
      EXPECT_EQ(outcomes[i].err, 0) << i;
    }
  }
  for (ProducerRecordC* r : waiting) EXPECT_EQ(r->claim()->GetClaimSz(), 0u);
}

// A partition holds about 1 MiB before a record that needs a new batch waits for its flushes. A
// send that may not wait is refused then at once with ENOMEM, as when the buffer memory is spent:
// it keeps no claim and no place in the buffer, and other partitions still take records. A
// blocking send waits for the flushes, and is stored after what the partition held.
TEST_F(Producers, ASendThatMayNotWaitIsRefusedWhileItsPartitionWaitsForFlushes) {
  RunnelProducer* producer = NewProducer();
  RunnelTopicFeed full(StringRef("/s"), StringRef("t1"), 1, true, true);
  RunnelTopicFeed other(StringRef("/s"), StringRef("t1"), 2, true, true);
  // Nothing the partition holds is written until the gate opens.
  MiniCluster::Gate gate = cluster.On(Put()).Hold();
  const ScopeExit close([&] {
    gate.Open();
    full.ReleaseCachedSendBuffer(nullptr);
    other.ReleaseCachedSendBuffer(nullptr);
    EXPECT_EQ(producer->Close(nullptr), 0);
  });
  constexpr int kHeld = 1024;  // of 1 KiB: 1048576 bytes
  std::vector<ProducerRecordC*> sent;
  for (int i = 0; i <= kHeld; ++i) sent.push_back(Record(&full, "", 1024));
  ProducerRecordC* refused = sent.back();
  // On a thread of its own, so that a send that waits for the held put fails the test instead of
  // hanging it.
  std::future<std::pair<int, int>> sends = std::async(std::launch::async, [&] {
    for (int i = 0; i <= kHeld; ++i) {
      if (const int err =
              producer->Send(sent[static_cast<size_t>(i)], Done, this, false, nullptr)) {
        return std::pair(i, err);
      }
    }
    return std::pair(kHeld + 1, 0);
  });
  if (sends.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a send that may not wait waits for its partition's flushes";
    gate.Open();
  }
  ASSERT_EQ(sends.get(), std::pair(kHeld, ENOMEM));
  EXPECT_EQ(refused->claim()->GetClaimSz(), 0u);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), kHeld * 1024u);
  ProducerRecordC* elsewhere = Record(&other, "", 1024);
  EXPECT_EQ(producer->Send(elsewhere, Done, this, false, nullptr), 0);

  std::string traced;
  std::future<int> blocking;
  {
    TraceCapture trace;
    GT().SetLevel(Module::StreamsClient, TraceLevel::Debug);
    blocking = std::async(std::launch::async,
                          [&] { return producer->Send(refused, Done, this, true, nullptr); });
    EXPECT_TRUE(test::Eventually([&] {
      traced += trace.Take();
      return traced.find("AddRecord: waiting on flushers") != std::string::npos;
    }));
    GT().SetLevel(Module::StreamsClient, TraceLevel::Err);
  }
  gate.Open();
  EXPECT_EQ(blocking.get(), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);
  {
    std::lock_guard lock(mtx);
    for (int i = 0; i <= kHeld; ++i) {
      const Outcome& o = outcomes.at(index.at(sent[static_cast<size_t>(i)]));
      EXPECT_EQ(o.calls, 1) << i;
      EXPECT_EQ(o.err, 0) << i;
      EXPECT_EQ(o.partition, 1) << i;
      EXPECT_EQ(o.offset, i) << i;
    }
    const Outcome& o = outcomes.at(index.at(elsewhere));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.partition, 2);
    EXPECT_EQ(o.offset, 0);
  }
}

TEST_F(Producers, RecoversFromAStreamMadeAgain) {
  RunnelProducer* producer = NewProducer();
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 0, true, true);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  // The refresher reads every topic in its first cycle, as it starts: were that after the stream
  // is made again, it would drop the entry before any flush could fail.
  ASSERT_TRUE(test::Eventually([&] { return producer->refresherCycles() >= 1; }));
  // The stream is deleted and made again under its path, its topic with it.
  cluster.Remove("/s");
  MakeStream();
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "t1", 11, {0, 1});
    admin.CloseClient(nullptr);
  }
  // The first flushes fail, as their tablet and then their stream are gone; the topic is read
  // again, and sends go on to the new stream.
  int rounds = 0;
  for (;; ++rounds) {
    ASSERT_LT(rounds, 5);
    const size_t at = outcomes.size();
    const int err = producer->Send(Record(&feed, "", 10), Done, this, true, nullptr);
    ASSERT_EQ(producer->Flush(nullptr), 0);
    std::lock_guard lock(mtx);
    if (err == 0 && outcomes[at].err == 0) {
      EXPECT_EQ(outcomes[at].offset, 0);  // the new stream's first
      break;
    }
  }
  EXPECT_GT(rounds, 0);
  {
    std::lock_guard lock(mtx);
    for (const Outcome& o : outcomes) EXPECT_LE(o.calls, 1);
  }
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, AnIdempotentCloseExpiresEveryPartitionOnce) {
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "three", 8, {0, 1, 2});
    WriteTopic(admin, "two", 9, {0, 1});
    admin.CloseClient(nullptr);
  }
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true);
  RunnelTopicFeed three(StringRef("/s"), StringRef("three"), 0, true, true);
  RunnelTopicFeed two(StringRef("/s"), StringRef("two"), 1, true, true);
  ASSERT_EQ(producer->Send(Record(&three, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Send(Record(&two, "", 10), Done, this, true, nullptr), 0);
  three.ReleaseCachedSendBuffer(nullptr);
  two.ReleaseCachedSendBuffer(nullptr);
  cluster.ClearCalls();
  EXPECT_EQ(producer->Close(nullptr), 0);
  // One expiry row per partition, also where nothing was sent.
  int expiries = 0;
  for (const PutRequest& put : cluster.Requests<PutRequest>({ProgramId::DBServer, PutProc})) {
    expiries += put.compressedrows_size();
  }
  EXPECT_EQ(expiries, 2 + 5);  // the two records' rows, then five expiry rows
  std::lock_guard lock(mtx);
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.err, 0);
  }
}

TEST_F(Producers, AnExpiredIdRefusesLaterSendsAndGivesTheirMemoryBack) {
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true);
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 1, true, true);
  cluster.On({ProgramId::DBServer, PutProc}).Once().Fail(EKEYEXPIRED);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  // The partition's id has gone for good: the next record is refused, and holds no memory.
  ProducerRecordC* late = Record(&feed, "", 10);
  EXPECT_EQ(producer->Send(late, Done, this, true, nullptr), EKEYEXPIRED);
  EXPECT_EQ(late->claim()->GetClaimSz(), 0u);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
  std::lock_guard lock(mtx);
  EXPECT_EQ(outcomes[0].calls, 1);
  EXPECT_EQ(outcomes[0].err, EKEYEXPIRED);
  EXPECT_EQ(outcomes[1].calls, 0);
}

// The servers hold an idempotent producer's later batches back until the earlier ones have come,
// so a batch that a put failed with is sent again, and the partition goes on.
TEST_F(Producers, AnIdempotentBatchThatAPutFailedIsSentAgain) {
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true);
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 1, true, true);
  cluster.On({ProgramId::DBServer, PutProc}).Once().Fail(EIO);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
  std::lock_guard lock(mtx);
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_EQ(outcomes[i].err, 0);
    EXPECT_EQ(outcomes[i].offset, i);
  }
}

// A run that a put fails for good leaves a number that the servers never get, and hold every later
// one of the partition back for: the close, whose expiry row would be one, still ends.
TEST_F(Producers, AnIdempotentCloseEndsAfterARunWasLost) {
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true);
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 1, true, true);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  cluster.On({ProgramId::DBServer, PutProc}).Once().Fail(EPERM);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), EKEYEXPIRED);
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
  std::lock_guard lock(mtx);
  EXPECT_EQ(outcomes[0].err, 0);
  EXPECT_EQ(outcomes[1].calls, 1);
  EXPECT_EQ(outcomes[1].err, EPERM);
  EXPECT_EQ(outcomes[2].calls, 0);
}

TEST_F(Producers, AnEmptyClientIdBecomesTheUsersName) {
  CredentialsMsg creds;
  ASSERT_EQ(stream_clusters::GetDefaultVekClient()->AddCredentials(&creds), 0);
  const std::string user = apiCommonGetUserName(creds.uid());
  ASSERT_FALSE(user.empty());
  for (const std::string& given : {std::string(), std::string("app-7")}) {
    RunnelConfig config;
    config.SetClientId(StringRef(given));
    RunnelProducer* producer = RunnelProducer::GetProducer(&config);
    ASSERT_NE(producer, nullptr);
    const std::string expected = given.empty() ? user : given;
    EXPECT_EQ(producer->config().clientId().view(), expected);
    EXPECT_EQ(producer->config().clientIdNum(),
              MurmurHash64A(expected.data(), expected.size(), kMurmurSeed));
    // Put requests carry the number.
    RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 0, true, true);
    cluster.ClearCalls();
    ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
    ASSERT_EQ(producer->Flush(nullptr), 0);
    const auto puts = cluster.Requests<PutRequest>({ProgramId::DBServer, PutProc});
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].producerid(), producer->config().clientIdNum());
    feed.ReleaseCachedSendBuffer(nullptr);
    EXPECT_EQ(producer->Close(nullptr), 0);
  }
}

// A producer made for another user than the process's acts as that user in every call, its puts
// too, whichever flusher thread sends them.
TEST_F(Producers, PutsGoAsTheProducersUser) {
  CredentialsMsg own;
  ASSERT_EQ(stream_clusters::GetDefaultVekClient()->AddCredentials(&own), 0);
  CredentialsMsg other;
  other.set_uid(own.uid() + 4321);
  other.add_gids(own.uid() + 4321);
  RunnelConfig config;
  config.SetClientId(StringRef("other"));
  config.SetBufferMaxMillis(3600000);
  RunnelProducer* producer =
      RunnelProducer::GetProducer(&config, nullptr, nullptr, nullptr, &other, false);
  ASSERT_NE(producer, nullptr);
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 1, true, true);
  cluster.ClearCalls();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
    ASSERT_EQ(producer->Flush(nullptr), 0);
  }
  const auto puts = cluster.Calls(Put());
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.As<PutRequest>().creds().uid(), other.uid());
    EXPECT_EQ(put.creds.uid(), other.uid());  // as the node takes the caller
  }
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, MissingTopicsAreMadeWhereTheStreamAllows) {
  MakeStream("/fixed", false);
  MakeStream("/plain", true, 0);
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "old", 2, {0, 1}, false, "/plain");
    WriteTopic(admin, "gone", 4, {0}, /*deleted=*/true);
    WriteTopic(admin, "gone", 6, {0}, /*deleted=*/true, "/fixed");
    admin.CloseClient(nullptr);
  }
  RunnelProducer* producer = NewProducer();
  // Two senders name the same new topic at once: it is made once, and both records are stored in
  // its partition.
  RunnelTopicFeed a(StringRef("/s"), StringRef("fresh"), 1, true, true);
  RunnelTopicFeed b(StringRef("/s"), StringRef("fresh"), 1, true, true);
  ProducerRecordC* ra = Record(&a, "", 10);
  ProducerRecordC* rb = Record(&b, "", 10);
  int errA = -1;
  int errB = -1;
  std::thread other([&] { errA = producer->Send(ra, Done, this, true, nullptr); });
  errB = producer->Send(rb, Done, this, true, nullptr);
  other.join();
  EXPECT_EQ(errA, 0);
  EXPECT_EQ(errB, 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    std::set<int64_t> offsets;
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.err, 0);
      EXPECT_EQ(o.partition, 1);
      offsets.insert(o.offset);
    }
    EXPECT_EQ(offsets, (std::set<int64_t>{0, 1}));
  }
  // The stream's default partition count; the first instance of the topic.
  int n = 0;
  uint32_t uniq = 0;
  EXPECT_EQ(producer->GetNumPartitionsTopicUniqAndTag("/s:fresh", &n, &uniq, nullptr, false, true,
                                                      nullptr),
            0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(uniq, 1u);

  struct Case {
    const char* name;
    bool create;
    int err;
    int partitions;
    uint32_t uniq;
  };
  for (const Case& c : {
           Case{"/s:t1", false, 0, 4, 7},            // read
           Case{"/s:gone", false, ENOENT, 0, 0},     // read: deleted
           Case{"/s:gone", true, 0, 3, 5},           // made again over the deleted row
           Case{"/s:never", false, ENOENT, 0, 0},    // read: no row
           Case{"/fixed:never", true, EPERM, 0, 0},  // the stream makes none
           Case{"/fixed:gone", true, EPERM, 0, 0},   // nor over a deleted row
           Case{"/fixed:never", false, ENOENT, 0, 0},
           Case{"/plain:old", true, 0, 2, 2},         // found, whatever the stream's defaults
           Case{"/plain:never", true, EINVAL, 0, 0},  // it would have no partitions
           Case{"", true, EINVAL, 0, 0},
           Case{"/s:bad:name", true, EINVAL, 0, 0},
           Case{"/nosuch:t", true, EINVAL, 0, 0},
       }) {
    n = -1;
    uniq = 99;
    EXPECT_EQ(producer->GetNumPartitionsTopicUniqAndTag(c.name, &n, &uniq, nullptr, c.create, false,
                                                        nullptr),
              c.err)
        << c.name << " " << c.create;
    EXPECT_EQ(n, c.partitions) << c.name;
    EXPECT_EQ(uniq, c.uniq) << c.name;
  }
  {
    TraceCapture trace;
    EXPECT_EQ(producer->GetNumPartitions("/fixed:never", &n, nullptr), EPERM);
    const std::string lines = trace.Take();
    EXPECT_NE(lines.find("Cannot send to a topic (/fixed:never) that doesn't exist. Can't create "
                         "topic, autoCreateTopics disabled."),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("FetchTopicMetadatAndPossiblyCreateTopic: create topic failed 1"),
              std::string::npos)
        << lines;
  }

  // A topic grown behind the producer's back is seen when read afresh.
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "grown", 3, {0});
    ASSERT_EQ(producer->GetNumPartitions("/s:grown", &n, nullptr), 0);
    EXPECT_EQ(n, 1);
    WriteTopic(admin, "grown", 3, {0, 1});
    admin.CloseClient(nullptr);
  }
  ASSERT_EQ(producer->GetNumPartitions("/s:grown", &n, nullptr), 0);
  EXPECT_EQ(n, 1);  // the entry held
  ASSERT_EQ(producer->GetNumPartitionsTopicUniqAndTag("/s:grown", &n, &uniq, nullptr, true, true,
                                                      nullptr),
            0);
  EXPECT_EQ(n, 2);
  a.ReleaseCachedSendBuffer(nullptr);
  b.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// The partitions that the producer's entry for the topic has now.
int Partitions(RunnelProducer* producer, const char* name) {
  int n = 0;
  uint32_t uniq = 0;
  EXPECT_EQ(
      producer->GetNumPartitionsTopicUniqAndTag(name, &n, &uniq, nullptr, false, false, nullptr),
      0);
  return n;
}

TEST_F(Producers, TheRefresherReadsQueuedTopicsAtOnceAndAllOfThemPerMaxAge) {
  ManualClock clock;
  RunnelProducer* producer = NewProducer(32 << 20, false, 60000);
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "other", 2, {0});
    admin.CloseClient(nullptr);
  }
  EXPECT_EQ(Partitions(producer, "/s:t1"), 4);
  EXPECT_EQ(Partitions(producer, "/s:other"), 1);
  // The first cycle, at once, finds nothing new.
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(1),
                                 [&] { return producer->refresherCycles() >= 1; }));
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "t1", 7, {0, 1, 2, 3, 4, 5}, false, "/s", 2);  // grown
    WriteTopic(admin, "other", 2, {0, 1}, false, "/s", 2);
    admin.CloseClient(nullptr);
  }
  // A queued topic is read in the next cycle, without waiting for its time.
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 5, true, true);
  const uint64_t start = MonotonicMillis();
  producer->RefreshTopicMetadataForTopic("/s:t1", StringRef());
  producer->RefreshTopicMetadataForTopic("/s:t1", StringRef());
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(1),
                                 [&] { return Partitions(producer, "/s:t1") == 6; }));
  EXPECT_LT(MonotonicMillis() - start, 5000u);
  EXPECT_EQ(Partitions(producer, "/s:other"), 1);
  // Appended partitions keep the buffers: a send to a new one goes out.
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  // A topic found deleted is made again by its next send.
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "t1", 7, {0}, /*deleted=*/true, "/s", 3);
    admin.CloseClient(nullptr);
  }
  producer->RefreshTopicMetadataForTopic("/s:t1", StringRef());
  int n = -1;
  uint32_t uniq = 0;
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(1), [&] {
    return producer->GetNumPartitionsTopicUniqAndTag("/s:t1", &n, &uniq, nullptr, false, false,
                                                     nullptr) == ENOENT;
  }));
  RunnelTopicFeed again(StringRef("/s"), StringRef("t1"), 0, true, true);
  ASSERT_EQ(producer->Send(Record(&again, "", 10), Done, this, true, nullptr), 0);
  EXPECT_EQ(
      producer->GetNumPartitionsTopicUniqAndTag("/s:t1", &n, &uniq, nullptr, false, false, nullptr),
      0);
  EXPECT_EQ(n, 3);  // the stream's default
  EXPECT_EQ(uniq, 8u);
  // Every topic is read once the maximum age has passed since the last full refresh.
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1),
                                 [&] { return Partitions(producer, "/s:other") == 2; }));
  EXPECT_GE(MonotonicMillis() - start, 59000u);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].partition, 5);
    EXPECT_EQ(outcomes[1].partition, 0);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.err, 0);
    }
  }
  handle.ReleaseCachedSendBuffer(nullptr);
  again.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, AFullRefreshReadsAHundredRowsAtATime) {
  ManualClock clock;
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    for (int i = 0; i < 249; ++i) WriteTopic(admin, ("m" + std::to_string(i)).c_str(), 2, {0});
    admin.CloseClient(nullptr);
  }
  RunnelProducer* producer = NewProducer(32 << 20, false, 60000);
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(1),
                                 [&] { return producer->refresherCycles() >= 1; }));
  int n = 0;
  for (int i = 0; i < 249; ++i) {
    ASSERT_EQ(producer->GetNumPartitions(("/s:m" + std::to_string(i)).c_str(), &n, nullptr), 0);
  }
  ASSERT_EQ(producer->GetNumPartitions("/s:t1", &n, nullptr), 0);
  cluster.ClearCalls();
  std::multiset<int> gets;
  const auto count = [&] {
    gets.clear();
    for (const GetRequest& get : cluster.Requests<GetRequest>({ProgramId::DBServer, GetProc})) {
      gets.insert(get.keys_size());
    }
    for (const auto& multi :
         cluster.Requests<MultiTabletGetRequest>({ProgramId::DBServer, MultiTabletGetProc})) {
      int keys = 0;
      for (const GetRequest& get : multi.requests()) keys += get.keys_size();
      gets.insert(keys);
    }
    int total = 0;
    for (int k : gets) total += k;
    return total >= 250;
  };
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), count));
  EXPECT_EQ(gets, (std::multiset<int>{50, 100, 100}));
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, IdleTopicsArePrunedAndStaleStreamsDropped) {
  ManualClock clock;
  RunnelProducer* producer = NewProducer(32 << 20, false, 10000);
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 0, true, true);
  const auto cachedIsDeleted = [&] { return CachedIsDeleted(handle); };
  // A topic nobody sends to is dropped after 60 prune cycles 5 s apart.
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  uint64_t start = MonotonicMillis();
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), cachedIsDeleted));
  EXPECT_GE(MonotonicMillis() - start, 59u * 5000u);

  // The next send reads it again; then its stream is made anew under the same path, and the next
  // full refresh drops the entry that writes to the old table.
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  ASSERT_FALSE(cachedIsDeleted());
  cluster.Remove("/s");
  MakeStream();
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    // The same row as before: only the stream's identity tells the old topic from the new.
    WriteTopic(admin, "t1", 7, {0, 1, 2, 3});
    admin.CloseClient(nullptr);
  }
  // Another topic's first fetch finds the cached stream gone and opens the new one, which the
  // refresher then reads the rows from.
  int n = 0;
  EXPECT_NE(producer->GetNumPartitions("/s:other", &n, nullptr), 0);
  ASSERT_EQ(producer->GetNumPartitions("/s:other", &n, nullptr), 0);
  start = MonotonicMillis();
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100), cachedIsDeleted));
  EXPECT_LE(MonotonicMillis() - start, 21000u);  // within two full refreshes
  EXPECT_EQ(Partitions(producer, "/s:t1"), 4);
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const Outcome& o : outcomes) EXPECT_EQ(o.err, 0);
    EXPECT_EQ(outcomes[2].offset, 0);  // the new stream's first
  }
  handle.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(Producers, AnIdleTopicIsKeptWhileItHoldsUnsentRecords) {
  ManualClock clock;
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true);
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 0, true, true);
  const auto cachedIsDeleted = [&] { return CachedIsDeleted(handle); };
  // The record lingers for an hour, far past the 60 idle prune cycles of its topic.
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  const uint64_t start = MonotonicMillis();
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(5),
                                 [&] { return MonotonicMillis() - start > 70u * 5000u; }));
  EXPECT_FALSE(cachedIsDeleted());
  ASSERT_EQ(producer->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].calls, 1);
    EXPECT_EQ(outcomes[0].err, 0);
    EXPECT_EQ(outcomes[0].offset, 0);
  }
  // Sent, the topic is idle like any other and is dropped at the next prune cycle.
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), cachedIsDeleted));
  handle.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// Sends through a partition handle go to the buffer it caches, without finding the topic: they
// keep the topic in use all the same. Dropped, its buffers would fail ENOENT a record that slips in
// as the prune cycle lets them go, and the next send would read the topic's row again.
TEST_F(Producers, ATopicSentToThroughACachingHandleIsNotPruned) {
  ManualClock clock;
  RunnelProducer* producer = NewProducer(32 << 20, false, 10000);
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 0, true, true);
  const auto cachedIsDeleted = [&] { return CachedIsDeleted(handle); };
  // One send a prune cycle, each flushed before the cycle looks, for more than the 60 cycles
  // after which an idle topic goes.
  const uint64_t start = MonotonicMillis();
  while (MonotonicMillis() - start < 70u * 5000u) {
    ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
    ASSERT_EQ(producer->Flush(nullptr), 0);
    const uint64_t from = MonotonicMillis();
    const int64_t cycles = producer->refresherCycles();
    ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), [&] {
      return MonotonicMillis() - from >= 5000u && producer->refresherCycles() > cycles;
    }));
    ASSERT_FALSE(cachedIsDeleted()) << "dropped after " << (MonotonicMillis() - start) << " ms";
  }
  {
    std::lock_guard lock(mtx);
    for (const Outcome& o : outcomes) EXPECT_EQ(o.err, 0);
  }
  handle.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// A partition handle may drop, after the producer is gone, a buffer that the producer let go of
// long before (here an idle topic's): that last release must touch nothing of the producer. The
// use of the freed producer only reads it, so the address sanitizer is what sees the fault.
TEST_F(Producers, AHandleDropsALetGoBufferAfterTheProducerIsGone) {
  ManualClock clock;
  RunnelProducer* producer = NewProducer(32 << 20, false, 10000);
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 0, true, true);
  ASSERT_EQ(producer->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), [&] { return CachedIsDeleted(handle); }));
  EXPECT_EQ(producer->Close(nullptr), 0);
  handle.ReleaseCachedSendBuffer(nullptr);
  std::lock_guard lock(mtx);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].err, 0);
}

// A partition handle belongs to no producer: records made with it and given to two producers each
// go through their own, stored by its flush and charged to its memory.
TEST_F(Producers, AHandleSharedByTwoProducersSendsThroughEach) {
  RunnelProducer* first = NewProducer();
  RunnelProducer* second = NewProducer();
  RunnelTopicFeed handle(StringRef("/s"), StringRef("t1"), 0, true, true);
  ASSERT_EQ(first->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(first->Flush(nullptr), 0);
  ASSERT_EQ(second->Send(Record(&handle, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(second->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].calls, 1) << "not stored when its producer's flush returned";
    EXPECT_EQ(outcomes[1].err, 0);
    EXPECT_EQ(outcomes[1].offset, 1);
  }
  EXPECT_EQ(first->bufferPool().BytesUsed(), 0u);
  EXPECT_EQ(second->bufferPool().BytesUsed(), 0u);
  handle.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(first->Close(nullptr), 0);
  EXPECT_EQ(second->Close(nullptr), 0);
}

// Senders keep sending through caching handles while the topic's entry is dropped and read again
// over and over: a send that meets a buffer let go of as it adds its record finds the topic again,
// so none is refused, and each record is called back once.
TEST_F(Producers, SendsThroughHandlesSurviveTheirTopicReadAgain) {
  RunnelProducer* producer = NewProducer();
  constexpr int kThreads = 3;
  // The race is a few instructions wide: at this size a run without the mend fails about half
  // the time.
  constexpr int kPerThread = 20000;
  constexpr int kRereads = 2000;
  std::vector<std::unique_ptr<RunnelTopicFeed>> handles;
  std::vector<std::vector<ProducerRecordC*>> records(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    handles.push_back(
        std::make_unique<RunnelTopicFeed>(StringRef("/s"), StringRef("t1"), t, true, true));
    for (int i = 0; i < kPerThread; ++i) records[t].push_back(Record(handles[t].get(), "", 10));
  }
  std::atomic<bool> stop = false;
  std::vector<size_t> sent(kThreads, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (ProducerRecordC* record : records[t]) {
        if (stop.load()) break;
        EXPECT_EQ(producer->Send(record, Done, this, true, nullptr), 0);
        ++sent[t];
      }
    });
  }
  for (int i = 0; i < kRereads; ++i) {
    int partitions = 0;
    uint32_t uniq = 0;
    EXPECT_EQ(producer->GetNumPartitionsTopicUniqAndTag(StringRef("/s:t1"), &partitions, &uniq,
                                                        nullptr, false, true, nullptr),
              0);
  }
  stop = true;
  for (std::thread& sender : senders) sender.join();
  ASSERT_EQ(producer->Flush(nullptr), 0);
  {
    std::lock_guard lock(mtx);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_GT(sent[t], 0u);
      for (size_t i = 0; i < sent[t]; ++i) EXPECT_EQ(outcomes[index.at(records[t][i])].calls, 1);
    }
  }
  for (auto& handle : handles) handle->ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// A record's callback sends again, and that send finds the topic made anew: the old entry lets go
// of the buffer whose flush runs the callback, whether or not a partition handle still caches it.
// The send goes to the new entry's buffer and returns; shutting the old one down on that thread
// would wait for the flush, which waits for the callback.
TEST_F(Producers, ASendFromACallbackThatFindsTheTopicMadeAnewReturns) {
  // The records go out as they linger, so that no flush call holds their buffers.
  RunnelProducer* producer = NewProducer(32 << 20, false, 3600000, 300000, /*lingerMs=*/5);
  RunnelTopicFeed cached(StringRef("/s"), StringRef("t1"), 0, true, true);
  RunnelTopicFeed any(StringRef("/s"), StringRef("t1"), -1, true, true);  // caches nothing
  RunnelTopicFeed next(StringRef("/s"), StringRef("t1"), 0, true, true);
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "other", 2, {0});
    admin.CloseClient(nullptr);
  }
  ASSERT_EQ(Partitions(producer, "/s:other"), 1);
  ASSERT_EQ(producer->Send(Record(&cached, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  ASSERT_TRUE(test::Eventually([&] { return producer->refresherCycles() >= 1; }));
  struct Chain {
    Producers* self;
    RunnelProducer* producer;
    ProducerRecordC* again;
    std::promise<int> sent;
    std::atomic<int> calls{0};
  };
  const auto sendAgain = [](int32_t err, ProducerRecordCommon* record, int partition,
                            int64_t offset, void* ctx) {
    auto* c = static_cast<Chain*>(ctx);
    Done(err, record, partition, offset, c->self);
    if (c->calls++ == 0)
      c->sent.set_value(c->producer->Send(c->again, Done, c->self, false, nullptr));
  };
  int uniq = 8;
  for (RunnelTopicFeed* first : {&cached, &any}) {
    const char* what = first == &cached ? "a callback's send, its buffer cached by a handle"
                                        : "a callback's send, its buffer cached by no handle";
    SCOPED_TRACE(what);
    // The refresher is held in its read of another topic, so that the callback's send is the one
    // that finds t1 made anew.
    MiniCluster::Gate refresher =
        cluster.On({ProgramId::DBServer, MiniCluster::Proc::kAny}).Once().Hold();
    producer->RefreshTopicMetadataForTopic("/s:other", StringRef());
    refresher.WaitFor(1);
    {
      int err = -1;
      RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
      ASSERT_EQ(err, 0);
      WriteTopic(admin, "t1", uniq, {0, 1, 2, 3}, false, "/s", uniq);
      admin.CloseClient(nullptr);
    }
    ++uniq;
    cluster.On(Put()).Once().EditReply<PutResponse>(
        [](PutResponse& r) { r.set_topicmetaold(true); });
    Chain chain{this, producer, Record(&next, "", 10)};
    std::future<int> sent = chain.sent.get_future();
    ASSERT_EQ(producer->Send(Record(first, "", 10), sendAgain, &chain, true, nullptr), 0);
    test::AwaitOrEnd(sent, std::chrono::seconds(30), what);
    EXPECT_EQ(sent.get(), 0);
    refresher.Open();
    ASSERT_EQ(producer->Flush(nullptr), 0);
  }
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), 5u);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.err, 0);
    }
  }
  cached.ReleaseCachedSendBuffer(nullptr);
  next.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// A close gives the cluster "streams.rpc.timeout.ms" from its start to take what it flushes. A run
// still refused then fails ETIMEDOUT and is not sent again; the close returns; the other
// partitions' records are stored as ever.
TEST_F(Producers, ACloseGivesUpInTimeWhatItCannotSend) {
  constexpr int32_t kTimeoutMs = 2000;
  RunnelKeyFormat keys;
  // A partition's key starts its puts' data. Partition 0's are refused: the close flushes it
  // first.
  const auto partition = [&keys](int feed) {
    StringRef prefix = keys.EncodeMsgKey(StringRef("t1"), feed, 7);
    std::string key(prefix.view());
    prefix.ReleaseMem();
    return [key](const minicluster::ObservedCall& call) { return call.data.starts_with(key); };
  };
  const auto toPartition0 = partition(0);
  const auto toPartition2 = partition(2);
  struct Case {
    const char* name;
    bool idempotent;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a numbered run refused ESTALE by a tablet the table still names", true,
       [&] { cluster.On(Put()).Where(toPartition0).Fail(ESTALE); }},
      {"a plain run whose rows are held back with EAGAIN", false,
       [&] {
         cluster.On(Put())
             .Where(toPartition0)
             .Answer<PutRequest, PutResponse>([](const PutRequest& put, PutResponse& reply) {
               for (int i = 0; i < put.compressedrows_size(); ++i) {
                 reply.add_row_status(EAGAIN);
                 reply.add_runnelseqnum(-1);
               }
             });
       }},
      {"a plain run whose rows are answered ERANGE by a tablet that is still found", false,
       [&] {
         cluster.On(Put())
             .Where(toPartition0)
             .Answer<PutRequest, PutResponse>([](const PutRequest& put, PutResponse& reply) {
               for (int i = 0; i < put.compressedrows_size(); ++i) {
                 reply.add_row_status(ERANGE);
                 reply.add_runnelseqnum(-1);
               }
             });
       }},
  };
  countPuts = true;
  int64_t stored = 0;  // partition 2's records so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnelProducer* producer = NewProducer(32 << 20, c.idempotent, 3600000, kTimeoutMs);
    RunnelTopicFeed zero(StringRef("/s"), StringRef("t1"), 0, true, true);
    RunnelTopicFeed two(StringRef("/s"), StringRef("t1"), 2, true, true);
    const size_t first = outcomes.size();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(producer->Send(Record(&zero, "", 10), Done, this, true, nullptr), 0);
      ASSERT_EQ(producer->Send(Record(&two, "", 10), Done, this, true, nullptr), 0);
    }
    zero.ReleaseCachedSendBuffer(nullptr);
    two.ReleaseCachedSendBuffer(nullptr);
    c.fault();
    cluster.ClearCalls();
    const uint64_t start = MonotonicMillis();
    EXPECT_EQ(producer->Close(nullptr), 0);
    const uint64_t took = MonotonicMillis() - start;
    EXPECT_GE(took, static_cast<uint64_t>(kTimeoutMs));
    EXPECT_LT(took, static_cast<uint64_t>(kTimeoutMs) + 8000);  // and a try under way
    // Partition 2's one run; its expiry row, queued once the time was up, is not tried.
    const std::vector<minicluster::ObservedCall> puts = cluster.Calls(Put());
    EXPECT_EQ(std::ranges::count_if(puts, toPartition2), 1);
    EXPECT_GT(std::ranges::count_if(puts, toPartition0), 1);
    // Nothing is sent again once the refusals end: every put the cluster ever gets had come
    // before the first record was failed.
    cluster.ClearRules();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t allPuts = cluster.Count(Put());
    cluster.ClearCalls();
    std::lock_guard lock(mtx);
    for (size_t i = first; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      EXPECT_EQ(o.calls, 1) << i;
      if ((i - first) % 2 == 1) {
        EXPECT_EQ(o.err, 0) << i;
        EXPECT_EQ(o.offset, stored++) << i;
      } else {
        EXPECT_EQ(o.err, ETIMEDOUT) << i;
        EXPECT_EQ(o.offset, -1) << i;
        EXPECT_EQ(o.putsBefore, allPuts) << i;
      }
    }
  }
  EXPECT_TRUE(Stored(2, 0));
  EXPECT_FALSE(Stored(0, 0));
}

// The servers of the stream stop while records wait, and come back once a record has failed: the
// close returns in its time, every record is called back once, a success only for a record stored,
// and no put reaches the cluster after the close. Which error a failed record gets depends on what
// was under way: a soft mount's call may fail on its own, a partition may not get its producer id.
TEST_F(Producers, ACloseDuringAnOutageEndsInTimeAndSendsNothingAfter) {
  constexpr int32_t kTimeoutMs = 2000;
  RunnelProducer* producer = NewProducer(32 << 20, /*idempotent=*/true, 3600000, kTimeoutMs);
  RunnelTopicFeed zero(StringRef("/s"), StringRef("t1"), 0, true, true);
  RunnelTopicFeed two(StringRef("/s"), StringRef("t1"), 2, true, true);
  ASSERT_EQ(producer->Send(Record(&zero, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(producer->Send(Record(&zero, "", 10), Done, this, true, nullptr), 0);
    ASSERT_EQ(producer->Send(Record(&two, "", 10), Done, this, true, nullptr), 0);
  }
  zero.ReleaseCachedSendBuffer(nullptr);
  two.ReleaseCachedSendBuffer(nullptr);
  // A soft mount's calls fail when no server answers; a hard mount's wait for one.
  CidCache& containers = stream_clusters::GetDefaultVekClient()->GetCidCache();
  containers.setHardMount(false);
  const ScopeExit hard([&] { containers.setHardMount(true); });
  const std::vector<std::string> servers = cluster.ServersOf(stream.cid());
  for (const std::string& node : servers) cluster.Kill(node);
  std::atomic<bool> closed{false};
  std::thread restart([&] {
    const auto failed = [&] {
      std::lock_guard lock(mtx);
      return std::ranges::any_of(outcomes,
                                 [](const Outcome& o) { return o.calls > 0 && o.err != 0; });
    };
    while (!closed.load() && !failed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const std::string& node : servers) cluster.Start(node);
  });
  const uint64_t start = MonotonicMillis();
  EXPECT_EQ(producer->Close(nullptr), 0);
  const uint64_t took = MonotonicMillis() - start;
  const size_t putsAtClose = cluster.Count(Put());
  closed.store(true);
  restart.join();
  EXPECT_LT(took, static_cast<uint64_t>(kTimeoutMs) + 8000);  // and a try under way
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(cluster.Count(Put()), putsAtClose);
  std::lock_guard lock(mtx);
  EXPECT_EQ(outcomes[0].err, 0);
  // Each partition's successes are its first rows, stored.
  for (const int feed : {0, 2}) {
    SCOPED_TRACE(feed);
    int64_t successes = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      EXPECT_EQ(o.calls, 1) << i;
      if ((i == 0 || i % 2 == 1 ? 0 : 2) != feed || o.err != 0) continue;
      EXPECT_EQ(o.offset, successes) << i;
      EXPECT_TRUE(Stored(feed, successes++)) << i;
    }
  }
}

}  // namespace
}  // namespace vekt::fs

// The producer end to end on the mini cluster: records sent through partition handles to a topic
// read from its metadata row, keyed, sticky and named partitions, every record called back once
// with contiguous offsets; the refusals of the send path, with no claim left behind; and a close
// that returns while senders wait for memory, having called back every record it accepted.
#include "stream/producer/producer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/partitioner.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"

namespace vekt::fs {
namespace {

struct Outcome {
  int calls = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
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

  void MakeStream() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString(),
                               .paths = {{2, "topicMeta"}}});
  }

  // The topic's metadata row, as the administration writes it.
  static void WriteTopic(RunnelClient& admin, const char* topic, int uniq, std::vector<int> feeds) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(uniq);
    te.set_updateseq(1);
    te.set_isdeleted(false);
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

  RunnelProducer* NewProducer(int64_t memory = 32 << 20, bool idempotent = false) {
    RunnelConfig config;
    config.SetIsIdempotentProducer(idempotent);
    config.SetBufferMaxSize(memory);
    config.SetBufferMaxMillis(3600000);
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

  MiniCluster cluster;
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
  RunnelTopicFeed missing(StringRef("/s"), StringRef("nosuch"), 0, true, true);
  struct Case {
    RunnelTopicFeed* feed;
    int err;
  };
  for (const Case& c : {Case{&out, EINVAL}, Case{&negative, EINVAL}, Case{&missing, ENOENT}}) {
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

TEST_F(Producers, RecoversFromAStreamMadeAgain) {
  RunnelProducer* producer = NewProducer();
  RunnelTopicFeed feed(StringRef("/s"), StringRef("t1"), 0, true, true);
  ASSERT_EQ(producer->Send(Record(&feed, "", 10), Done, this, true, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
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

}  // namespace
}  // namespace vekt::fs

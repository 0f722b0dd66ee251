// A seeded run of a whole idempotent producer against a faulty mini cluster: threads send keyed,
// sticky and named records to a topic that exists, to topics their first send makes, and to a
// stream that makes none, while a script grows the existing topic, asks for its refresh and moves
// the clock on so that idle topics are pruned and read again. Only the sends to the stream that
// makes no topics are refused, each without a claim and never called back; every other record is
// called back once as stored, and is stored once, with its own value, at its own offset, in the
// order its thread sent it; no (producer, sequence) is stored twice in a partition; the pool is
// empty after the flush.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/producer.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

constexpr int kThreads = 3;
constexpr int kPerThread = 120;

// The topics the senders name: one that exists, two that their sends make, and one in a stream
// that makes none.
const char* const kTopics[] = {"a", "n0", "n1", "x"};
const char* StreamOf(int topic) { return topic == 3 ? "/fixed" : "/s"; }

struct Sent {
  std::unique_ptr<ProducerRecordC> record;
  std::string key;
  std::string value;
  int topic = 0;
  int sendErr = -1;
  int calls = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
};

struct Outcomes {
  std::mutex mtx;
  std::map<ProducerRecordCommon*, Sent*> byRecord;
};

void Done(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset, void* ctx) {
  auto* run = static_cast<Outcomes*>(ctx);
  std::lock_guard lock(run->mtx);
  Sent* s = run->byRecord.at(record);
  ++s->calls;
  s->err = err;
  s->partition = partition;
  s->offset = offset;
}

// The topic's row as the administration writes it.
void WriteTopic(RunnelClient& admin, const char* topic, int partitions, int64_t seq) {
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
  RunnelTopicMetaEntry te;
  te.set_topicuniq(1);
  te.set_updateseq(seq);
  te.set_isdeleted(false);
  for (int f = 0; f < partitions; ++f) te.add_feedids(f);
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

class ProducerRun : public testing::TestWithParam<uint64_t> {};

TEST_P(ProducerRun, StoredOnceInOrderWhateverTheFaults) {
  const uint64_t seed = GetParam();
  MiniCluster cluster;
  FidMsg table;
  for (const bool autoCreate : {true, false}) {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(autoCreate);
    defaults.set_defaultnumfeedspertopic(2);
    const auto tablets = cluster.CreateTable(autoCreate ? "/s" : "/fixed",
                                             {.families = {{1, "default"}, {2, "topicMeta"}},
                                              .stream = true,
                                              .streamDefaults = defaults.SerializeAsString(),
                                              .paths = {{2, "topicMeta"}}});
    if (autoCreate) table = tablets[0].table();
  }
  int err = -1;
  RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
  ASSERT_EQ(err, 0);
  WriteTopic(admin, "a", 2, 1);

  ManualClock clock;
  clock.SkipSleeps();  // the flushers' back-offs pass at once
  RunnelConfig config;
  config.SetIsIdempotentProducer(true);
  config.SetBufferMaxSize(8 << 20);
  config.SetBufferMaxMillis(3600000);
  config.SetMetadataMaxAgeMillis(60000);
  RunnelProducer* producer = RunnelProducer::GetProducer(&config);
  ASSERT_NE(producer, nullptr);

  Outcomes run;
  std::vector<std::vector<Sent>> sent(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(t));
    sent[t].resize(kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
      Sent& s = sent[t][static_cast<size_t>(i)];
      // The second new topic is sent to only early on, so that it goes idle.
      static constexpr int kLater[] = {0, 1, 3};
      s.topic = i < kPerThread / 3 ? static_cast<int>(rng() % 4) : kLater[rng() % 3];
      if (rng() % 2 == 0) s.key = "k" + std::to_string(rng() % 7);
      s.value = std::string(1 + rng() % 3000, static_cast<char>('a' + (t * 7 + i) % 26));
      s.value += std::to_string(t) + ":" + std::to_string(i);
    }
  }
  cluster.InjectRandomFaults(seed, 0.1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread its own handles, one caching its partition and one choosing per record.
      std::vector<std::unique_ptr<RunnelTopicFeed>> handles;
      for (int k = 0; k < 8; ++k) {
        handles.push_back(std::make_unique<RunnelTopicFeed>(
            StringRef(StreamOf(k % 4)), StringRef(kTopics[k % 4]), -1, true, k < 4));
      }
      for (Sent& s : sent[t]) {
        {
          std::lock_guard lock(run.mtx);
          s.record = std::make_unique<ProducerRecordC>(
              handles[static_cast<size_t>(s.topic + (s.value.size() % 2 == 0 ? 0 : 4))].get(),
              s.key.data(), static_cast<uint32_t>(s.key.size()), s.value.data(),
              static_cast<uint32_t>(s.value.size()), -1, false);
          run.byRecord[s.record.get()] = &s;
        }
        s.sendErr = producer->Send(s.record.get(), Done, &run, true, nullptr);
        if (s.sendErr != 0) {
          EXPECT_EQ(s.record->claim()->GetClaimSz(), 0u);
        }
      }
      for (auto& h : handles) h->ReleaseCachedSendBuffer(nullptr);
    });
  }
  // The existing topic grows twice, each time asking for a refresh; the clock runs the refresher
  // through 70 prune cycles, past the idle limit.
  for (int grown = 3; grown <= 4; ++grown) {
    WriteTopic(admin, "a", grown, grown);
    producer->RefreshTopicMetadataForTopic("/s:a", StringRef());
    for (int i = 0; i < 35; ++i) {
      const int64_t cycles = producer->refresherCycles();
      ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(5),
                                     [&] { return producer->refresherCycles() > cycles; }));
    }
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(producer->Flush(nullptr), 0);
  cluster.InjectRandomFaults(seed, 0);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0u);

  // What the server holds, per topic and partition: each message's value by offset.
  RunnelKeyFormat keys;
  std::map<std::pair<int, int>, std::map<int64_t, std::string>> stored;
  for (int topic = 0; topic < 3; ++topic) {
    for (int p = 0; p < 4; ++p) {
      std::set<std::pair<int64_t, int64_t>> sequences;
      for (int64_t at = 0;;) {
        StringRef key = keys.EncodeMsgKey(StringRef(kTopics[topic]), p, 1, at, false);
        const auto row = cluster.Row(table, key.view());
        key.ReleaseMem();
        if (!row) break;
        const auto doc = minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
        ASSERT_TRUE(doc.has_value());
        const int64_t count = minicluster::ValueAt(*doc, "c")->number;
        const auto seq = std::make_pair(minicluster::ValueAt(*doc, "i")->number,
                                        minicluster::ValueAt(*doc, "s")->number);
        EXPECT_TRUE(sequences.insert(seq).second) << "sequence stored twice";
        for (int64_t k = 0; k < count; ++k) {
          const std::string path = "m[" + std::to_string(k) + "].v";
          stored[{topic, p}][at + k] = minicluster::ValueAt(*doc, path)->bytes;
        }
        at += count;
      }
    }
  }
  // The faults are all of kinds the producer rides out, and a topic dropped, read again or grown
  // keeps what it holds: every record to a topic that is there or can be made is stored.
  for (int t = 0; t < kThreads; ++t) {
    std::map<std::pair<int, int>, int64_t> last;
    for (int i = 0; i < kPerThread; ++i) {
      const Sent& s = sent[t][static_cast<size_t>(i)];
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", record " << i << " of thread " << t
                                      << " to " << kTopics[s.topic]);
      if (s.topic == 3) {
        EXPECT_EQ(s.sendErr, EPERM);
        EXPECT_EQ(s.calls, 0);
        continue;
      }
      ASSERT_EQ(s.sendErr, 0);
      ASSERT_EQ(s.calls, 1);
      ASSERT_EQ(s.err, 0);
      const auto& byOffset = stored[{s.topic, s.partition}];
      const auto found = byOffset.find(s.offset);
      ASSERT_NE(found, byOffset.end())
          << s.offset << " of " << kTopics[s.topic] << " partition " << s.partition;
      EXPECT_EQ(found->second, s.value);
      const auto [at, fresh] = last.try_emplace({s.topic, s.partition}, s.offset);
      if (!fresh) {
        EXPECT_GT(s.offset, at->second) << "out of order";
        at->second = s.offset;
      }
    }
  }
  EXPECT_EQ(producer->Close(nullptr), 0);
  admin.CloseClient(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProducerRun, testing::Values(1, 2, 3));

}  // namespace
}  // namespace vekt::fs

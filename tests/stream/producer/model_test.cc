// A seeded run of the send buffers against a faulty mini cluster: threads send records of random
// sizes to the partitions of an idempotent producer while the server delays replies, asks for
// retries and cuts connections, and a tablet splits. Every record is called back once; every one
// reported stored is stored once, holding its own value, at its own offset, in the order its
// thread sent it; no (producer, sequence) is stored twice; the pool is empty at the end.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/runnelcommon.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/buffer_pool.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/send_buffer.h"
#include "tests/stream/producer/owner_rig.h"

namespace vekt::fs {
namespace {

constexpr int kPartitions = 4;
constexpr int kThreads = 3;
constexpr int kPerThread = 150;

struct Sent {
  std::unique_ptr<ProducerRecordC> record;
  std::string value;
  int partition = 0;
  int thread = 0;
  int calls = 0;
  int err = -1;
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
  s->offset = offset;
  EXPECT_EQ(partition, s->partition);
}

class SeededRun : public testing::TestWithParam<uint64_t> {};

TEST_P(SeededRun, StoredOnceInOrderWhateverTheFaults) {
  const uint64_t seed = GetParam();
  MiniCluster cluster;
  RunnelTableAttr defaults;
  const auto tablets = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                                  .stream = true,
                                                  .streamDefaults = defaults.SerializeAsString()});
  int err = -1;
  RunnelClient client(nullptr, &err, RunnelMagic::kAdmin);
  ASSERT_EQ(err, 0);
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStream("/s", true, &sinfo), 0);
  OwnerRig owner(&client);
  owner.idempotent = true;
  BufferPool pool;
  pool.SetMaxPoolSz(4 << 20);
  RunnelKeyFormat keys;
  std::vector<PartitionSendBuffer*> buffers;
  for (int p = 0; p < kPartitions; ++p) {
    buffers.push_back(new PartitionSendBuffer(StringRef("/s:t"), 2, keys.EncodeMsgKey("t", p, 9), p,
                                              p, &owner, sinfo->inode()->primaryFid(),
                                              kRunnelCreateTime, /*allowMultipleFlushers=*/true));
    buffers.back()->IncRefCount();
  }
  Outcomes run;
  std::vector<std::vector<Sent>> sent(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(t));
    sent[t].resize(kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
      Sent& s = sent[t][static_cast<size_t>(i)];
      s.thread = t;
      s.partition = static_cast<int>(rng() % kPartitions);
      s.value = std::string(1 + rng() % 6000, static_cast<char>('a' + (t * 7 + i) % 26));
      s.value += std::to_string(t) + ":" + std::to_string(i);
      s.record = std::make_unique<ProducerRecordC>(
          nullptr, nullptr, 0, s.value.data(), static_cast<uint32_t>(s.value.size()), -1, false);
      s.record->cbCtx()->cb_ = Done;
      s.record->cbCtx()->ctx_ = &run;
      run.byRecord[s.record.get()] = &s;
    }
  }
  cluster.InjectRandomFaults(seed, 0.2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (Sent& s : sent[t]) {
        ProducerRecordC* r = s.record.get();
        ASSERT_EQ(pool.GetClaimForRecord(r->size(), r->claim(), true), 0);
        ASSERT_EQ(buffers[static_cast<size_t>(s.partition)]->AddRecord(r->cbCtx(), true, nullptr),
                  0);
      }
    });
  }
  // A split at a partition's start while they send: its puts to the old tablet come back ERANGE
  // and go on.
  StringRef splitAt = RunnelKeyFormat::EncodeFeedId(2);
  cluster.Split(tablets[0].fid(), splitAt.view());
  splitAt.ReleaseMem();
  for (std::thread& t : threads) t.join();
  for (PartitionSendBuffer* b : buffers) ASSERT_EQ(b->Flush(nullptr), 0);
  cluster.InjectRandomFaults(seed, 0);
  for (PartitionSendBuffer* b : buffers) b->DecRefCount(nullptr);
  EXPECT_EQ(pool.BytesUsed(), 0u);

  // What the server holds, partition by partition: each message's value by offset.
  std::vector<std::map<int64_t, std::string>> stored(kPartitions);
  std::set<std::pair<int64_t, int64_t>> sequences;
  for (int p = 0; p < kPartitions; ++p) {
    for (int64_t at = 0;;) {
      StringRef key = keys.EncodeMsgKey("t", p, 9, at, false);
      const auto row = cluster.Row(tablets[0].table(), key.view());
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
        stored[static_cast<size_t>(p)][at + k] = minicluster::ValueAt(*doc, path)->bytes;
      }
      at += count;
    }
    sequences.clear();  // sequences are a partition's own
  }
  int ok = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int64_t> last(kPartitions, -1);
    for (const Sent& s : sent[t]) {
      ASSERT_EQ(s.calls, 1);
      if (s.err != 0) {
        EXPECT_EQ(s.offset, -1);
        continue;
      }
      ++ok;
      const auto& byOffset = stored[static_cast<size_t>(s.partition)];
      const auto found = byOffset.find(s.offset);
      ASSERT_NE(found, byOffset.end()) << s.offset << " of partition " << s.partition << ", "
                                       << byOffset.size() << " stored there";
      EXPECT_EQ(found->second, s.value);
      EXPECT_GT(s.offset, last[static_cast<size_t>(s.partition)]) << "out of order";
      last[static_cast<size_t>(s.partition)] = s.offset;
    }
  }
  size_t total = 0;
  for (const auto& p : stored) total += p.size();
  // Nothing stored that was not reported, bar what a cut connection hid from its sender.
  EXPECT_GE(total, static_cast<size_t>(ok));
  EXPECT_GT(ok, kThreads * kPerThread / 2);
  client.CloseStream(sinfo, 0);
  client.CloseClient(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededRun, testing::Values(1, 2, 3));

}  // namespace
}  // namespace vekt::fs

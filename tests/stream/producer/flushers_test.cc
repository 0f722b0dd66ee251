// The producer's flushers against the mini cluster: the size buckets, force flushes that take
// the fullest buffer and never spin on one whose flush queues nothing, and the time-based flusher
// that sends what has waited idle, driven by the test's clock.
#include "stream/producer/flushers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/send_buffer.h"
#include "tests/stream/producer/owner_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

TEST(Flushers, BucketsAndWaits) {
  struct Case {
    int pending, bucket;
  };
  for (const Case& c :
       {Case{-5, 0}, Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{2047, 1}, Case{2048, 2},
        Case{4095, 2}, Case{4096, 3}, Case{8191, 3}, Case{8192, 4}, Case{16383, 4},
        Case{122880, 18}, Case{131071, 18}, Case{131072, 19}, Case{1 << 30, 19}}) {
    EXPECT_EQ(ProducerFlushers::BucketOf(c.pending), c.bucket) << c.pending;
  }
  BufferPool pool;
  // A wait of 0 would spin while the pool holds bytes, and a negative one never scan.
  for (const auto& [setting, wait] :
       {std::pair<int64_t, int64_t>{0, 1}, {1, 1}, {-7, 1}, {3000, 1500}}) {
    EXPECT_EQ(ProducerFlushers(&pool, setting).waitMillis(), wait) << setting;
  }
}

MiniCluster::Proc Put() { return {ProgramId::DBServer, PutProc}; }

class FlushersOnACluster : public testing::Test {
 protected:
  FlushersOnACluster() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString()});
    if (err != 0 || client.OpenStream("/s", true, &sinfo) != 0) {
      throw std::runtime_error("no stream");
    }
  }
  ~FlushersOnACluster() override {
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  PartitionSendBuffer* NewBuffer(int feed, bool parallel) {
    RunnelKeyFormat keys;
    auto* sbuf =
        new PartitionSendBuffer(StringRef("/s:t1"), 2, keys.EncodeMsgKey("t1", feed, 1), feed, feed,
                                &owner, sinfo->inode()->primaryFid(), kRunnelCreateTime, parallel);
    sbuf->IncRefCount();
    return sbuf;
  }

  static void Done(int32_t err, ProducerRecordCommon*, int, int64_t, void* ctx) {
    auto* self = static_cast<FlushersOnACluster*>(ctx);
    if (err == 0) self->stored.fetch_add(1);
  }

  void Send(PartitionSendBuffer* sbuf, int n, uint32_t valueSz) {
    for (int i = 0; i < n; ++i) {
      values.push_back(std::make_unique<std::string>(valueSz, 'v'));
      records.push_back(std::make_unique<ProducerRecordC>(
          nullptr, nullptr, 0, values.back()->data(), valueSz, -1, false));
      ProducerRecordC* r = records.back().get();
      ASSERT_EQ(pool.GetClaimForRecord(r->size(), r->claim(), true), 0);
      r->cbCtx()->cb_ = Done;
      r->cbCtx()->ctx_ = this;
      ASSERT_EQ(sbuf->AddRecord(r->cbCtx(), true, nullptr), 0);
    }
  }

  MiniCluster cluster;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  BufferPool pool;
  std::unique_ptr<ProducerFlushers> flushers;
  OwnerRig owner{&client};
  std::atomic<int> stored{0};
  std::vector<std::unique_ptr<std::string>> values;
  std::vector<std::unique_ptr<ProducerRecordC>> records;
};

TEST_F(FlushersOnACluster, ForceFlushTakesTheFullestAndSkipsABusyOne) {
  pool.SetMaxPoolSz(100000);  // force flushes from 70000 pending bytes
  flushers = std::make_unique<ProducerFlushers>(&pool, 3600000);
  owner.flushers = flushers.get();
  pool.SetProducer(flushers.get());
  PartitionSendBuffer* busy = NewBuffer(1, /*parallel=*/false);
  PartitionSendBuffer* small = NewBuffer(2, true);
  // The busy buffer's one flush in use is held at the server, so a force flush of it queues
  // nothing and must not be picked again and again.
  Send(busy, 1, 10);
  MiniCluster::Gate gate = cluster.On(Put()).Hold();
  ASSERT_EQ(busy->FlushNonBlocking(nullptr), 10);
  gate.WaitFor(1);
  Send(busy, 40, 1000);
  Send(small, 2, 1000);
  cluster.ClearCalls();
  Send(busy, 40, 1000);  // past the threshold: each record asks for a force flush
  flushers->CheckAndForceFlush(nullptr);
  EXPECT_EQ(stored.load(), 0);
  gate.Open();
  ASSERT_EQ(busy->Flush(nullptr), 0);
  ASSERT_EQ(small->Flush(nullptr), 0);
  EXPECT_EQ(stored.load(), 83);
  EXPECT_EQ(flushers->flushPendingSize(), 0);
  busy->DecRefCount(nullptr);
  small->DecRefCount(nullptr);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST_F(FlushersOnACluster, ForceFlushPassesOverABufferWaitingForItsFirstPut) {
  pool.SetMaxPoolSz(100000);
  flushers = std::make_unique<ProducerFlushers>(&pool, 3600000);
  owner.flushers = flushers.get();
  owner.idempotent = true;
  pool.SetProducer(flushers.get());
  PartitionSendBuffer* sbuf = NewBuffer(1, /*parallel=*/true);
  // Until the first numbered put is answered nothing more is sent, yet the buffer stays filed
  // with its bytes: a force flush that took it again and again would never return.
  Send(sbuf, 1, 10);
  MiniCluster::Gate gate = cluster.On(Put()).Hold();
  ASSERT_EQ(sbuf->FlushNonBlocking(nullptr), 10);
  gate.WaitFor(1);
  Send(sbuf, 80, 1000);
  flushers->CheckAndForceFlush(nullptr);
  EXPECT_EQ(stored.load(), 0);
  gate.Open();
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  EXPECT_EQ(stored.load(), 81);
  EXPECT_EQ(flushers->flushPendingSize(), 0);
  sbuf->DecRefCount(nullptr);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST_F(FlushersOnACluster, IdleBuffersLeaveWithinTwoScans) {
  ManualClock clock;
  pool.SetMaxPoolSz(1 << 20);
  flushers = std::make_unique<ProducerFlushers>(&pool, 100);  // scans every 50 ms
  owner.flushers = flushers.get();
  pool.SetProducer(flushers.get());
  ASSERT_EQ(flushers->Start(), 0);
  PartitionSendBuffer* sbuf = NewBuffer(3, true);
  Send(sbuf, 3, 10);
  EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(10), [&] { return stored == 3; }));
  // The records are called back before their flush gives its memory back.
  EXPECT_TRUE(test::Eventually([&] { return pool.BytesUsed() == 0; }));
  flushers->Stop();
  sbuf->DecRefCount(nullptr);
}

}  // namespace
}  // namespace vekt::fs

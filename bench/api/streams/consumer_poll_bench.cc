// The C poll against the consumer's own poll into the same one-message result set: what the C
// layer adds is its checks, the hand-over of the record and its destruction. Each poll takes one
// message of a partition that holds more than either reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/arena.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/producer/producer.h"
#include "stream/producer/producer_record.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "vekt/streams.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr int kPolls = 5000;
// This comes to 11000 messages a partition. Each benchmark takes 5000 from a partition of its own,
// one a poll, which leaves 6000 unread, so neither runs dry.
constexpr int kMessages = 2 * kPolls + 1000;

// For set-up only: the timed loops report a failure through SkipWithError instead, so that the
// code after them still runs.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A stream of one topic of two partitions, each holding kMessages messages of 100 bytes.
struct World {
  World() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString(),
                               .paths = {{2, "topicMeta"}}});
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    Check(err == 0, "no streams client");
    RunnelStreamInfo* sinfo = nullptr;
    Check(admin.OpenStream("/s", false, &sinfo) == 0, "no stream");
    RunnelTopicMetaEntry te;
    te.set_topicuniq(7);
    te.set_updateseq(1);
    // Feeds 0 and 1 are the partitions that the producer loop below fills and that the two
    // benchmarks read, 0 by the C poll and 1 by the consumer's own.
    te.add_feedids(0);
    te.add_feedids(1);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef("t"), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    Check(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false) == 0, "no topic");
    // Released only after the put, because the record was built from this key.
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
    admin.CloseClient(nullptr);

    RunnelProducer* producer = RunnelProducer::GetProducer(nullptr);
    Check(producer != nullptr, "no producer");
    const std::string value(100, 'v');
    // Both vectors outlive the send loops, since the producer is handed raw pointers and the flush
    // comes only after the last send. Holding the objects by unique_ptr keeps those pointers valid
    // while the vectors grow.
    std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;
    std::vector<std::unique_ptr<ProducerRecordC>> records;
    for (int p = 0; p < 2; ++p) {
      feeds.push_back(std::make_unique<RunnelTopicFeed>("/s", "t", p, true, true));
      for (int i = 0; i < kMessages; ++i) {
        records.push_back(std::make_unique<ProducerRecordC>(feeds.back().get(), "", 0, value.data(),
                                                            static_cast<uint32_t>(value.size()), -1,
                                                            false));
        Check(producer->Send(records.back().get(), Sent, &failed, true, nullptr) == 0, "send");
      }
    }
    // The order matters: && reads the failure count only once the flush has succeeded, when the
    // callbacks of the sends have had their say. A record that failed would leave a partition
    // short of kMessages, so the set-up stops here.
    Check(producer->Flush(nullptr) == 0 && failed == 0, "the records were not stored");
    for (auto& feed : feeds) feed->ReleaseCachedSendBuffer(nullptr);
    (void)producer->Close(nullptr);
  }

  // The context is the address of World's failure count, passed with each send. Errors are counted
  // here and raised by the constructor after the flush, not thrown from within the producer's
  // callback.
  static void Sent(int32_t err, ProducerRecordCommon*, int, int64_t, void* ctx) {
    if (err != 0) ++*static_cast<int*>(ctx);
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
  int failed = 0;
};

// Built on the first call and never deleted, so one cluster and its messages serve both
// benchmarks. Each calls this ahead of its loop, which keeps the filling out of the timings.
World& TheWorld() {
  static auto* const world = new World();
  return *world;
}

void BM_CPoll(benchmark::State& state) {
  TheWorld();
  streams_config_t config = nullptr;
  streams_consumer_t consumer = nullptr;
  streams_topic_partition_t tp = nullptr;
  // The steps depend on one another and && stops at the first that fails. The offset reset is set
  // before the consumer is created from the config, and "earliest" makes it start with the
  // messages already stored.
  Check(streams_config_create(&config) == 0 &&
            streams_config_set(config, "auto.offset.reset", "earliest") == 0 &&
            streams_consumer_create(config, &consumer) == 0 &&
            streams_topic_partition_create("/s:t", 0, &tp) == 0 &&
            streams_consumer_assign_partitions(consumer, &tp, 1) == 0,
        "no consumer");
  for (auto _ : state) {
    streams_consumer_record_t* records = nullptr;
    uint32_t n = 0;
    // The time-out is 10000 ms. Anything but exactly one record ends the run, because an empty or
    // larger poll would no longer compare with the one-message set below.
    if (streams_consumer_poll(consumer, 10000, &records, &n) != 0 || n != 1) {
      state.SkipWithError("no message");
      break;
    }
    (void)streams_consumer_record_destroy(records[0]);
  }
  (void)streams_consumer_destroy(consumer);
  (void)streams_topic_partition_destroy(tp);
  (void)streams_config_destroy(config);
}
// The fixed count bounds how much of the partition is read, and it becomes part of the benchmark's
// name.
BENCHMARK(BM_CPoll)->UseRealTime()->Iterations(kPolls);

void BM_ConsumerPoll(benchmark::State& state) {
  TheWorld();
  RunnelConfig config;
  Check(config.SetAutoOffsetReset("earliest") == 0, "no setting");
  int err = -1;
  auto* consumer = new ListenerImpl(&config, &err);
  Check(err == 0, "no consumer");
  RunnelTopicFeed feed("/s", "t", 1, true, false);
  feed.Normalize();
  RunnelTopicFeed* feeds[] = {&feed};
  Check(consumer->SubscribeFeeds(nullptr, feeds, 1, ListenerImpl::REPLACE) == 0, "no partition");
  for (auto _ : state) {
    // Made anew for each poll, so that its construction and destruction are timed, as the
    // destruction of the record is in the C loop.
    OneMessageListenerResultSet set(consumer);
    if (consumer->Poll(&set, 10000) != 0 || set.totalMsgCount() != 1) {
      state.SkipWithError("no message");
      break;
    }
  }
  consumer->Close(nullptr, INT64_MAX);
}
BENCHMARK(BM_ConsumerPoll)->UseRealTime()->Iterations(kPolls);

// The limit 1 / 1.1 is about 0.91 of the other's speed: if the consumer's own poll took 10 us, the
// C poll could take 11. The names contain the value of kPolls, so a change to it must be made in
// these strings too.
const Comparison kPoll("C poll vs the consumer's own poll of one message",
                       "BM_CPoll/iterations:5000/real_time",
                       "BM_ConsumerPoll/iterations:5000/real_time", 1 / 1.1);

}  // namespace
}  // namespace vekt::fs

// What a consumer costs beside the calls it makes: a synchronous commit of 16 partitions of one
// stream against the one conditional put of their cursor rows issued by hand; and the delivery of
// a message written to a quiet partition, from the write to the poll that returns it, against a
// fetch that the server holds for the same partition until the row comes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/iov_array.h"
#include "base/string_ref.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "format/byte_io.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"

namespace vekt::fs {
namespace {

using bench::Comparison;
using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 16;
constexpr int32_t kUniq = 7;
constexpr int kDeliveries = 200;
// How long a reader is given to settle into its wait before the row is written: the consumer's
// fetch must have found the partition empty and be held again. Not timed.
constexpr auto kSettle = std::chrono::milliseconds(5);

void AppendTo(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string Owned(StringRef key) {
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

// The stream "/s" with the families of a group's consumers, and its topic "t" of 16 partitions.
struct World {
  World() {
    RunnelTableAttr defaults;
    tablet =
        cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}, {3, "cursors"}},
                                   .stream = true,
                                   .streamDefaults = defaults.SerializeAsString(),
                                   .paths = {{2, "topicMeta"}, {3, "cursors"}}})[0];
    Check(err == 0, "no streams client");
    RunnelTopicMetaEntry te;
    te.set_topicuniq(kUniq);
    te.set_updateseq(1);
    for (int p = 0; p < kPartitions; ++p) te.add_feedids(p);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef("t"), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    RunnelStreamInfo* sinfo = nullptr;
    Check(client.OpenStreamAndCache("/s", &sinfo) == 0, "no stream");
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    Check(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false) == 0, "no topic");
    key.ReleaseMem();
    client.CloseStream(sinfo, 0);
    for (int p = 0; p < kPartitions; ++p) {
      feeds.push_back(std::make_unique<RunnelTopicFeed>("/s", "t", p, true, false));
      feeds.back()->Normalize();
    }
  }

  // Stores one message as message `seq` of partition `feed`, in a row of its own.
  void PutMessage(int feed, int64_t seq) {
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    Document* message = Document::Alloc(&arena, false, false);
    message->set("v", reinterpret_cast<const uint8_t*>("x"), 1);
    message->set("d", int64_t{0});
    DocValue* messages[] = {message->AsDocValue()};
    doc->setArray("m", messages, 1);
    doc->set("c", int64_t{1});
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    std::string bytes;
    ByteWriter out(AppendTo, &bytes);
    Check(doc->RowColSerialize(&out, false, nullptr) == 0, "no document");
    RunnelKeyFormat keys;
    minicluster::RowRecord row;
    row.set_key(Owned(keys.EncodeMsgKey("t", feed, kUniq, seq, false)));
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = bytes}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(tablet.table(), row);
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
  minicluster::TabletRecord tablet;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;
};

World& TheWorld() {
  static auto* const world = new World();  // for the process
  return *world;
}

ListenerImpl* Consumer(const char* group, int64_t bufferBytes) {
  RunnelConfig config;
  config.SetGroupId(group);
  Check(config.SetAutoOffsetReset("earliest") == 0, "no such policy");
  if (bufferBytes >= 0) config.SetBufferMaxSize(bufferBytes);
  int err = -1;
  auto* consumer = new ListenerImpl(&config, &err);
  Check(err == 0, "no consumer");
  return consumer;
}

// A member of group "g" that holds every partition and reads nothing, committing all 16 at once.
void BM_SyncCommit(benchmark::State& state) {
  World& world = TheWorld();
  ListenerImpl* consumer = Consumer("g", 0);
  std::vector<RunnelTopicFeed*> feeds;
  for (auto& feed : world.feeds) feeds.push_back(feed.get());
  Check(consumer->SubscribeFeeds(nullptr, feeds.data(), kPartitions, ListenerImpl::REPLACE) == 0,
        "no partitions");
  std::vector<int64_t> offsets(kPartitions, 0);
  for (auto _ : state) {
    for (int64_t& offset : offsets) ++offset;
    if (consumer->CommitFeeds(nullptr, feeds.data(), offsets.data(), nullptr, kPartitions) != 0) {
      state.SkipWithError("the commit failed");
      break;
    }
  }
  consumer->Close(nullptr, INT64_MAX);
}
BENCHMARK(BM_SyncCommit)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same 16 cursor rows, built as the commit builds them, in one conditional put of the stream.
void BM_CursorRowsPut(benchmark::State& state) {
  (void)TheWorld();
  int err = -1;
  RunnelClient client(nullptr, &err, RunnelMagic::kConsumer);
  RunnelStreamInfo* sinfo = nullptr;
  Check(err == 0 && client.OpenStreamAndCache("/s", &sinfo) == 0, "no stream");
  OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
  RunnelKeyFormat keys;
  std::vector<std::string> rowKeys;
  for (int p = 0; p < kPartitions; ++p) {
    rowKeys.push_back(Owned(keys.EncodeListenerCommitOffsetKey("t", kUniq, p, "h")));
  }
  std::vector<FilterMsg*> filters(kPartitions, nullptr);  // a commit of assigned partitions
  int64_t offset = 0;
  for (auto _ : state) {
    ++offset;
    Arena arena;
    std::vector<JsonRecord*> records;
    for (const std::string& key : rowKeys) {
      auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
      cursor->set(StringRef(Names().fcursor()), offset);
      cursor->set(StringRef(Names().ftimestamp()), int64_t{0});
      cursor->set(StringRef(Names().fassignseqnum()), int64_t{1});
      auto* rec = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
      rec->set(StringRef(Names().cfcursors()), cursor);
      records.push_back(rec);
    }
    int* errs = nullptr;
    bool* executed = nullptr;
    if (jsonCheckAndPut(table, &arena, filters.data(), records.data(), kPartitions, &errs,
                        &executed, false) != 0 ||
        errs == nullptr || errs[0] != 0 || !executed[0]) {
      state.SkipWithError("the put failed");
      break;
    }
  }
  client.CloseStream(sinfo, 0);
  client.CloseClient(nullptr);
}
BENCHMARK(BM_CursorRowsPut)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Writes message `seq` of partition `feed` once the reader has had time to settle into its wait;
// `written` is when the write began.
class LateWrite {
 public:
  LateWrite(World& world, int feed, int64_t seq)
      : thread_([this, &world, feed, seq] {
          std::this_thread::sleep_for(kSettle);
          written_ = Clock::now();
          world.PutMessage(feed, seq);
        }) {}
  ~LateWrite() {
    if (thread_.joinable()) thread_.join();
  }

  Clock::time_point Written() {
    thread_.join();
    return written_;
  }

 private:
  Clock::time_point written_;
  std::thread thread_;
};

// A consumer without a group polls partition 0, which is empty until the write comes; each
// iteration is the time from the write to the poll's return with that message.
void BM_QuietPartitionDelivery(benchmark::State& state) {
  World& world = TheWorld();
  ListenerImpl* consumer = Consumer("", -1);
  RunnelTopicFeed* feeds[] = {world.feeds[0].get()};
  Check(consumer->SubscribeFeeds(nullptr, feeds, 1, ListenerImpl::REPLACE) == 0, "no partition");
  int64_t seq = 0;
  for (auto _ : state) {
    LateWrite write(world, 0, seq);
    int64_t got = -1;
    while (got < 0) {
      OneMessageListenerResultSet set(consumer);
      if (consumer->Poll(&set, 10000) != 0) break;
      if (set.totalMsgCount() == 1) got = seq;
    }
    const Clock::time_point delivered = Clock::now();
    const Clock::time_point written = write.Written();
    if (got != seq) {
      state.SkipWithError("no message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(delivered - written).count());
    ++seq;
  }
  consumer->Close(nullptr, INT64_MAX);
}
BENCHMARK(BM_QuietPartitionDelivery)
    ->UseManualTime()
    ->Iterations(kDeliveries)
    ->Unit(benchmark::kMicrosecond);

// The fetch a consumer would make of partition 1 from the next message on, sent by hand: the
// server holds it while the partition is empty and answers once the row is written.
void BM_HeldFetch(benchmark::State& state) {
  World& world = TheWorld();
  RunnelKeyFormat keys;
  MessageFetchRequest request;
  request.set_listenerid("BENCH-HELD-FETCH");
  request.set_canwait(true);
  ScanRequest& scan = *request.add_requests();
  *scan.mutable_tablet() = world.tablet.fid();
  scan.set_endkey(Owned(keys.EncodeMsgKey("t", 1, kUniq)));
  scan.set_bufsz(65536);
  VekClient& vek = *stream_clusters::GetDefaultVekClient();
  int serverId = 0;
  int err = 0;
  RpcBinding* binding =
      vek.GetCidCache().GetBinding(world.tablet.fid().cid(), false, &serverId, &err, false);
  Check(binding != nullptr && vek.AddCredentials(request.mutable_creds()) == 0, "no binding");
  int64_t seq = 0;
  for (auto _ : state) {
    scan.set_startkey(Owned(keys.EncodeMsgKey("t", 1, kUniq, seq, false)));
    LateWrite write(world, 1, seq);
    bool got = false;
    while (!got) {
      MessageFetchResponse reply;
      IovArray iovs(true);
      if (StreamService::RunnelMessageFetchRPC(binding, &request, &reply, &iovs) != 0) break;
      got = reply.responses_size() == 1 && reply.responses(0).rows_size() == 1;
    }
    const Clock::time_point delivered = Clock::now();
    const Clock::time_point written = write.Written();
    if (!got) {
      state.SkipWithError("the fetch failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(delivered - written).count());
    ++seq;
  }
}
BENCHMARK(BM_HeldFetch)->UseManualTime()->Iterations(kDeliveries)->Unit(benchmark::kMicrosecond);

const Comparison kCommit("synchronous commit of 16 partitions vs one put of their cursor rows",
                         "BM_SyncCommit/real_time", "BM_CursorRowsPut/real_time", 0.9);
const Comparison kDelivery("delivery from a quiet partition vs a held fetch of it",
                           "BM_QuietPartitionDelivery/iterations:200/manual_time",
                           "BM_HeldFetch/iterations:200/manual_time", 1 / 1.5);

}  // namespace
}  // namespace vekt::fs

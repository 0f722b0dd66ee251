// What a consumer costs beside the calls it makes: a synchronous commit of 16 partitions of one
// stream against the one conditional put of their cursor rows issued by hand; the delivery of a
// message written to a quiet partition, from the write to the poll that returns it, against a
// fetch that the server holds for the same partition until the row comes; polls of 16 full
// partitions against a bare loopback socket moving the same message bytes; and the decoding of a
// scanned message row against the plain document reader over the same document.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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
#include "format/rowcol/decoder.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/decode/message_decoder.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/admin/table_schema.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "table/scan/scan_batch.h"

namespace vekt::fs {
namespace {

using bench::Comparison;
using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 16;
constexpr int32_t kUniq = 7;
constexpr int32_t kFullUniq = 8;
constexpr int kDeliveries = 200;
// Topic "u": each partition holds kFullRows rows of kRowMessages messages of kMessageBytes.
constexpr int kMessageBytes = 1024;
constexpr int kRowMessages = 60;
constexpr int kFullRows = 8;
constexpr int64_t kFullMessages = int64_t{kPartitions} * kFullRows * kRowMessages;
// How long a reader is given to settle into its wait before the row is written: the consumer's
// fetch must have found the partition empty and be held again. Not timed.
constexpr auto kSettle = std::chrono::milliseconds(5);

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void AppendTo(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

std::string Serialized(Document* doc) {
  std::string bytes;
  ByteWriter out(AppendTo, &bytes);
  Check(doc->RowColSerialize(&out, false, nullptr) == 0, "no document");
  return bytes;
}

// A message row's document: `count` messages of `bytes` bytes each.
Document* MessageRow(Arena* arena, int count, size_t bytes) {
  const std::string value(bytes, 'v');
  Document* doc = Document::Alloc(arena, true, false);
  std::vector<DocValue*> messages;
  for (int i = 0; i < count; ++i) {
    Document* message = Document::Alloc(arena, false, false);
    message->set("v", reinterpret_cast<const uint8_t*>(value.data()),
                 static_cast<uint32_t>(value.size()));
    message->set("d", int64_t{0});
    messages.push_back(message->AsDocValue());
  }
  doc->setArray("m", messages.data(), count);
  doc->set("c", static_cast<int64_t>(count));
  doc->set("t", int8_t{2});
  doc->SetRowTs(TimeAndUniq{1000, 0});
  return doc;
}

// The document as the first family of a stored row holds it.
std::string FamilyBytes(Document* doc) {
  minicluster::FamilyCells cells;
  cells.columns.push_back({"", {{.time = 0, .payload = Serialized(doc)}}});
  return minicluster::WriteCells(cells);
}

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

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
    WriteTopic("t", kUniq);
    WriteTopic("u", kFullUniq);
    for (int p = 0; p < kPartitions; ++p) {
      feeds.push_back(std::make_unique<RunnelTopicFeed>("/s", "t", p, true, false));
      feeds.back()->Normalize();
      fullFeeds.push_back(std::make_unique<RunnelTopicFeed>("/s", "u", p, true, false));
      fullFeeds.back()->Normalize();
      for (int r = 0; r < kFullRows; ++r) PutMessages("u", kFullUniq, p, r * kRowMessages);
    }
  }

  // The row of a topic of `partitions` partitions.
  void WriteTopic(const char* topic, int32_t uniq, int partitions = kPartitions) {
    RunnelTopicMetaEntry te;
    te.set_topicuniq(uniq);
    te.set_updateseq(1);
    for (int p = 0; p < partitions; ++p) te.add_feedids(p);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef(topic), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    RunnelStreamInfo* sinfo = nullptr;
    Check(client.OpenStreamAndCache("/s", &sinfo) == 0, "no stream");
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    Check(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false) == 0, "no topic");
    key.ReleaseMem();
    client.CloseStream(sinfo, 0);
  }

  // Stores one row of kRowMessages messages of kMessageBytes from message `seq` of partition
  // `feed` on.
  void PutMessages(const char* topic, int32_t uniq, int feed, int64_t seq) {
    Arena arena;
    PutRow(topic, uniq, feed, seq, MessageRow(&arena, kRowMessages, kMessageBytes));
  }

  // Stores one message as message `seq` of partition `feed`, in a row of its own.
  void PutMessage(int feed, int64_t seq) {
    Arena arena;
    PutRow("t", kUniq, feed, seq, MessageRow(&arena, 1, 1));
  }

  void PutRow(const char* topic, int32_t uniq, int feed, int64_t seq, Document* doc) {
    RunnelKeyFormat keys;
    minicluster::RowRecord row;
    row.set_key(Owned(keys.EncodeMsgKey(topic, feed, uniq, seq, false)));
    row.set_puttime(1000);
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(FamilyBytes(doc));
    cluster.PutRow(tablet.table(), row);
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
  minicluster::TabletRecord tablet;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;      // of "t", empty at first
  std::vector<std::unique_ptr<RunnelTopicFeed>> fullFeeds;  // of "u", written once
  // The next message of each partition, which later runs of a benchmark go on from.
  std::vector<int64_t> next = std::vector<int64_t>(kPartitions, 0);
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
  int64_t& seq = world.next[0];
  // What earlier runs wrote comes first.
  for (int64_t read = 0; read < seq;) {
    OneMessageListenerResultSet set(consumer);
    Check(consumer->Poll(&set, 10000) == 0, "the poll failed");
    read += set.totalMsgCount();
  }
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

// A consumer reads one message from each of `topics` topics of one partition, made for the run:
// each partition it has read goes quiet, and the node's fetches for the rest of the run may look
// at every quiet one, or only at those written since. Items are topics read.
void BM_ManyTopicsRead(benchmark::State& state) {
  World& world = TheWorld();
  static int32_t nextUniq = 1000;
  const auto topics = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;
  std::vector<RunnelTopicFeed*> given;
  for (int i = 0; i < topics; ++i) {
    const int32_t uniq = nextUniq++;
    const std::string topic = "m" + std::to_string(uniq);
    world.WriteTopic(topic.c_str(), uniq, 1);
    Arena arena;
    world.PutRow(topic.c_str(), uniq, 0, 0, MessageRow(&arena, 1, 1));
    feeds.push_back(std::make_unique<RunnelTopicFeed>("/s", topic.c_str(), 0, true, false));
    feeds.back()->Normalize();
    given.push_back(feeds.back().get());
  }
  ListenerImpl* consumer = Consumer("", -1);
  for (auto _ : state) {
    Check(consumer->SubscribeFeeds(nullptr, given.data(), static_cast<uint32_t>(topics),
                                   ListenerImpl::REPLACE) == 0,
          "no partitions");
    for (int64_t read = 0; read < topics;) {
      OneMessageListenerResultSet set(consumer);
      if (consumer->Poll(&set, 10000) != 0) {
        state.SkipWithError("the poll failed");
        break;
      }
      read += set.totalMsgCount();
    }
  }
  consumer->Close(nullptr, INT64_MAX);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * topics);
}
BENCHMARK(BM_ManyTopicsRead)
    ->Arg(300)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A member of a group of its own subscribes by name to `topics` topics of one partition, made
// for the run with one message each, and reads them all: the group gives it every partition, and
// each that it has read goes quiet while it reads the rest. Items are topics read.
void BM_ManyTopicsGroupRead(benchmark::State& state) {
  World& world = TheWorld();
  static int32_t nextUniq = 500'000;
  static int groups = 0;
  const auto topics = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < topics; ++i) {
    const int32_t uniq = nextUniq++;
    const std::string topic = "g" + std::to_string(uniq);
    world.WriteTopic(topic.c_str(), uniq, 1);
    Arena arena;
    world.PutRow(topic.c_str(), uniq, 0, 0, MessageRow(&arena, 1, 1));
    names.push_back("/s:" + topic);
  }
  std::vector<const char*> given;
  for (const std::string& name : names) given.push_back(name.c_str());
  const std::string group = "many" + std::to_string(++groups);
  ListenerImpl* consumer = Consumer(group.c_str(), -1);
  for (auto _ : state) {
    Check(consumer->SubscribeTopics(nullptr, given.data(), static_cast<uint32_t>(topics),
                                    nullptr) == 0,
          "no subscription");
    for (int64_t read = 0; read < topics;) {
      OneMessageListenerResultSet set(consumer);
      if (consumer->Poll(&set, 10000) != 0) {
        state.SkipWithError("the poll failed");
        break;
      }
      read += set.totalMsgCount();
    }
  }
  consumer->Close(nullptr, INT64_MAX);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * topics);
}
BENCHMARK(BM_ManyTopicsGroupRead)
    ->Arg(300)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A fetch of partition `feed` of topic "t" as a consumer would make it, by hand.
struct HandFetch {
  HandFetch(World& world, int feed, bool canWait) : world(world), feed(feed) {
    request.set_listenerid(canWait ? "BENCH-HELD-FETCH" : "BENCH-FETCH");
    request.set_canwait(canWait);
    ScanRequest& scan = *request.add_requests();
    *scan.mutable_tablet() = world.tablet.fid();
    scan.set_endkey(Owned(keys.EncodeMsgKey("t", feed, kUniq)));
    scan.set_bufsz(65536);
    VekClient& vek = *stream_clusters::GetDefaultVekClient();
    int serverId = 0;
    int err = 0;
    binding = vek.GetCidCache().GetBinding(world.tablet.fid().cid(), false, &serverId, &err, false);
    Check(binding != nullptr && vek.AddCredentials(request.mutable_creds()) == 0, "no binding");
  }

  // Whether the fetch from message `seq` on returned rows.
  bool From(int64_t seq) {
    request.mutable_requests(0)->set_startkey(
        Owned(keys.EncodeMsgKey("t", feed, kUniq, seq, false)));
    MessageFetchResponse reply;
    IovArray iovs(true);
    return StreamService::RunnelMessageFetchRPC(binding, &request, &reply, &iovs) == 0 &&
           reply.responses_size() == 1 && reply.responses(0).rows_size() > 0;
  }

  World& world;
  int feed;
  RunnelKeyFormat keys;
  MessageFetchRequest request;
  RpcBinding* binding = nullptr;
};

// The fetch a consumer would make of partition 1 from the next message on, sent by hand: the
// server holds it while the partition is empty and answers once the row is written.
void BM_HeldFetch(benchmark::State& state) {
  World& world = TheWorld();
  HandFetch fetch(world, 1, true);
  int64_t& seq = world.next[1];
  for (auto _ : state) {
    LateWrite write(world, 1, seq);
    bool got = false;
    // A hold may end without the row; the consumer would ask again.
    for (int tries = 0; !got && tries < 100; ++tries) got = fetch.From(seq);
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

// To orient: one fetch of a row that is there, answered at once; partition 1 holds the rows the
// held fetches brought.
void BM_ImmediateFetch(benchmark::State& state) {
  World& world = TheWorld();
  HandFetch fetch(world, 1, false);
  if (world.next[1] == 0) world.PutMessage(1, world.next[1]++);
  for (auto _ : state) {
    if (!fetch.From(0)) {
      state.SkipWithError("the fetch failed");
      break;
    }
  }
}
BENCHMARK(BM_ImmediateFetch)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A consumer without a group reads all 16 partitions of topic "u" from the beginning, each
// iteration after a seek of all of them back to it.
void BM_PollThroughput(benchmark::State& state) {
  World& world = TheWorld();
  ListenerImpl* consumer = Consumer("", -1);
  std::vector<RunnelTopicFeed*> feeds;
  for (auto& feed : world.fullFeeds) feeds.push_back(feed.get());
  Check(consumer->SubscribeFeeds(nullptr, feeds.data(), kPartitions, ListenerImpl::REPLACE) == 0,
        "no partitions");
  bool first = true;
  for (auto _ : state) {
    if (!first) {
      std::vector<int64_t> beginning(kPartitions, -1);
      if (consumer->Seek(feeds.data(), beginning.data(), kPartitions) != 0) {
        state.SkipWithError("the seek failed");
        break;
      }
    }
    first = false;
    int64_t read = 0;
    while (read < kFullMessages) {
      auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, consumer);
      const int32_t err = consumer->Poll(set, 10000);
      const int32_t got = set->totalMsgCount();
      delete set;
      if (err != 0 || got == 0) break;
      read += got;
    }
    if (read != kFullMessages) {
      state.SkipWithError("not every message came");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullMessages * kMessageBytes);
  consumer->Close(nullptr, INT64_MAX);
}
BENCHMARK(BM_PollThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// The messages' bytes one way over a loopback socket, a row's worth at a time.
void BM_LoopbackBytes(benchmark::State& state) {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
    abort();
  }
  const int in = accept(listener, nullptr, nullptr);
  close(listener);
  constexpr size_t kRowBytes = size_t{kRowMessages} * kMessageBytes;
  const std::string data(kRowBytes, 'x');
  std::thread receiver([&] {
    std::string buffer(kRowBytes, '\0');
    while (recv(in, buffer.data(), buffer.size(), MSG_WAITALL) > 0) {
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kPartitions * kFullRows; ++i) {
      if (send(out, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) abort();
    }
  }
  shutdown(out, SHUT_WR);
  receiver.join();
  close(in);
  close(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullMessages * kMessageBytes);
}
BENCHMARK(BM_LoopbackBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// A scanned message row of kRowMessages messages of kMessageBytes, decoded as the consumer's
// fetches decode each row they cut: its family rebuilt into the document, then read into the
// row's stream fields.
void BM_DecodeScannedRow(benchmark::State& state) {
  Arena built;
  RunnelKeyFormat keys;
  const std::string key = Owned(keys.EncodeMsgKey("u", 0, kFullUniq, 0, false));
  // A stream's rows travel as their families' documents.
  const std::string row = key + Serialized(MessageRow(&built, kRowMessages, kMessageBytes));
  const size_t keyLength = key.size();
  JsonFamilyMaps maps;
  maps.idToPath[1] = "";
  maps.pathToId[""] = 1;
  maps.sortedIds = {1};
  int ids[] = {1};
  int lengths[] = {static_cast<int>(row.size() - keyLength)};
  for (auto _ : state) {
    Arena arena;
    ScannedRow scanned;
    scanned.data = row.data();
    scanned.keyLength = keyLength;
    scanned.rowLength = row.size() - keyLength;
    scanned.fIds = ids;
    scanned.fLengths = lengths;
    scanned.families = 1;
    if (DecodeStreamRow(maps, &arena, &scanned) != 0 || scanned.stream.numMsgs != kRowMessages) {
      state.SkipWithError("the row did not decode");
      break;
    }
    benchmark::DoNotOptimize(scanned.stream.valueBinaryValues);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeScannedRow);

// The same document read by the plain document reader.
void BM_DocumentRead(benchmark::State& state) {
  Arena built;
  const std::string bytes = Serialized(MessageRow(&built, kRowMessages, kMessageBytes));
  for (auto _ : state) {
    Arena arena;
    Document* doc = nullptr;
    if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes.data(),
                                               static_cast<uint32_t>(bytes.size()), true, nullptr,
                                               nullptr, 0, &doc) != 0 ||
        doc == nullptr) {
      state.SkipWithError("the document did not decode");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DocumentRead);

const Comparison kCommit("synchronous commit of 16 partitions vs one put of their cursor rows",
                         "BM_SyncCommit/real_time", "BM_CursorRowsPut/real_time", 0.9);
const Comparison kDelivery("delivery from a quiet partition vs a held fetch of it",
                           "BM_QuietPartitionDelivery/iterations:200/manual_time",
                           "BM_HeldFetch/iterations:200/manual_time", 1 / 1.5);
const Comparison kManyTopics("topics read a second at 3000 topics vs at 300",
                             "BM_ManyTopicsRead/3000/iterations:1/real_time",
                             "BM_ManyTopicsRead/300/iterations:1/real_time", 0.6);
const Comparison kManyGroupTopics("a group member's topics read a second at 3000 topics vs at 300",
                                  "BM_ManyTopicsGroupRead/3000/iterations:1/real_time",
                                  "BM_ManyTopicsGroupRead/300/iterations:1/real_time", 0.6);
const Comparison kDecode("decoding a scanned message row vs the plain document reader",
                         "BM_DecodeScannedRow", "BM_DocumentRead", 0.8);
const Comparison kThroughput("poll of 16 partitions of 1 KiB messages vs a bare socket",
                             "BM_PollThroughput/real_time", "BM_LoopbackBytes/real_time", 0.4);

}  // namespace
}  // namespace vekt::fs

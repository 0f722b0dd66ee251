// The C producer on the mini cluster: records of random keys and partitions called back once each
// with consecutive offsets per partition and read back from the stored rows with the server's
// own reader; a record in use is neither sent again nor destroyed; every refused send calls back
// once on the sender's thread before it returns; the partition count and the offsets of
// partitions through the producer.
#include "stream/producer/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/producer_record.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "tests/support/failing_thread_starts.h"
#include "vekt/streams.h"

namespace vekt::fs {
namespace {

constexpr int kProducerUniq = 7;

// The object behind a live handle.
template <typename T>
T* ObjectBehind(const void* handle) {
  int32_t kind = RunnelMagic::kAdmin;
  return static_cast<T*>(RunnelMagic::Behind(handle, &kind));
}
constexpr int kPartitions = 4;

struct Outcome {
  int calls = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
  std::thread::id thread;
};

class CProducer : public testing::Test {
 protected:
  CProducer() {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(false);  // a missing topic stays missing
    tablets = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                         .stream = true,
                                         .streamDefaults = defaults.SerializeAsString(),
                                         .paths = {{2, "topicMeta"}}});
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    if (err != 0) throw std::runtime_error("no streams client");
    WriteTopic(admin, "t1");
    admin.CloseClient(nullptr);
  }

  // The topic's metadata row, as the administration writes it.
  static void WriteTopic(RunnelClient& admin, const char* topic) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(kProducerUniq);
    te.set_updateseq(1);
    te.set_isdeleted(false);
    for (int f = 0; f < kPartitions; ++f) te.add_feedids(f);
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

  streams_producer_t NewProducer(const char* bufferBytes = nullptr) {
    streams_config_t config = nullptr;
    EXPECT_EQ(streams_config_create(&config), 0);
    if (bufferBytes != nullptr) {
      EXPECT_EQ(streams_config_set(config, "buffer.memory", bufferBytes), 0);
    }
    streams_producer_t producer = nullptr;
    EXPECT_EQ(streams_producer_create(config, &producer), 0);
    EXPECT_EQ(streams_config_destroy(config), 0);  // the producer has its own copy
    return producer;
  }

  streams_topic_partition_t Partition(int id) {
    streams_topic_partition_t tp = nullptr;
    EXPECT_EQ(streams_topic_partition_create("/s:t1", id, &tp), 0);
    partitions.push_back(tp);
    return tp;
  }

  static void Done(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                   void* ctx) {
    auto* self = static_cast<CProducer*>(ctx);
    std::lock_guard lock(self->mtx);
    Outcome& o = self->outcomes[record];
    ++o.calls;
    o.err = err;
    o.partition = partition;
    o.offset = offset;
    o.thread = std::this_thread::get_id();
    if (self->onDone) self->onDone(record);
  }

  // The messages stored in a partition, in offset order, as key and value texts.
  std::vector<std::pair<std::string, std::string>> Stored(int partition) {
    std::vector<std::pair<std::string, std::string>> out;
    RunnelKeyFormat keys;
    for (;;) {
      const int64_t offset = static_cast<int64_t>(out.size());
      StringRef at = keys.EncodeMsgKey(StringRef("t1"), partition, kProducerUniq, offset, false);
      const std::optional<minicluster::RowRecord> row = cluster.Row(tablets[0].table(), at.view());
      at.ReleaseMem();
      if (!row) return out;
      const std::optional<minicluster::DocumentValue> doc =
          minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
      if (!doc) {
        ADD_FAILURE() << "unreadable row at " << offset;
        return out;
      }
      const minicluster::DocumentValue* count = minicluster::ValueAt(*doc, "c");
      if (count == nullptr || count->number < 1) {
        ADD_FAILURE() << "no messages at " << offset;
        return out;
      }
      for (int64_t i = 0; i < count->number; ++i) {
        const std::string m = "m[" + std::to_string(i) + "].";
        const minicluster::DocumentValue* k = minicluster::ValueAt(*doc, m + "k");
        const minicluster::DocumentValue* v = minicluster::ValueAt(*doc, m + "v");
        out.emplace_back(k == nullptr ? "" : k->bytes, v == nullptr ? "" : v->bytes);
      }
    }
  }

  // After the producers: a handle may still cache a buffer of a producer that is gone.
  ~CProducer() override {
    for (streams_topic_partition_t tp : partitions) {
      EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
    }
  }

  MiniCluster cluster;
  std::vector<minicluster::TabletRecord> tablets;
  std::vector<streams_topic_partition_t> partitions;
  std::mutex mtx;
  std::map<void*, Outcome> outcomes;
  std::function<void(streams_producer_record_t)> onDone;  // under mtx
};

TEST_F(CProducer, EveryRecordIsCalledBackAndStoredInOrder) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  streams_producer_t producer = NewProducer();
  std::vector<streams_topic_partition_t> byId;
  for (int id = -1; id < kPartitions; ++id) byId.push_back(Partition(id));
  constexpr int kRecords = 2000;
  std::vector<std::string> keys(kRecords);
  std::vector<std::string> values(kRecords);
  std::vector<streams_producer_record_t> records(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    // Named partitions, and the producer's choice by key or without one.
    streams_topic_partition_t tp = byId[random() % byId.size()];
    if (random() % 4 != 0) keys[i] = "k" + std::to_string(random() % 1000);
    values[i] = "v" + std::to_string(i);
    ASSERT_EQ(
        streams_producer_record_create(tp, keys[i].empty() ? nullptr : keys[i].data(),
                                       static_cast<uint32_t>(keys[i].size()), values[i].data(),
                                       static_cast<uint32_t>(values[i].size()), &records[i]),
        0);
    ASSERT_EQ(streams_producer_send(producer, records[i], Done, this), 0);
  }
  ASSERT_EQ(streams_producer_flush(producer), 0);
  int buffers = -1;
  EXPECT_EQ(streams_producer_send_buffer_get_size(producer, &buffers), 0);
  EXPECT_EQ(buffers, 0);

  // Offsets of each partition are 0, 1, 2, ... in send order, and the rows hold the records there.
  std::map<int, std::vector<int>> sent;  // partition: record indexes in offset order
  {
    std::lock_guard lock(mtx);
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
      const Outcome& o = outcomes[records[i]];
      ASSERT_EQ(o.calls, 1) << i;
      ASSERT_EQ(o.err, 0) << i;
      ASSERT_GE(o.partition, 0);
      std::vector<int>& in = sent[o.partition];
      EXPECT_EQ(o.offset, static_cast<int64_t>(in.size())) << i;
      in.push_back(i);
    }
  }
  for (int p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE(p);
    const auto stored = Stored(p);
    ASSERT_EQ(stored.size(), sent[p].size());
    for (size_t j = 0; j < stored.size(); ++j) {
      EXPECT_EQ(stored[j].first, keys[sent[p][j]]);
      EXPECT_EQ(stored[j].second, values[sent[p][j]]);
    }
  }

  for (streams_producer_record_t r : records) EXPECT_EQ(streams_producer_record_destroy(r), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

TEST_F(CProducer, OffsetsOfPartitionsThroughTheProducer) {
  // Records wait for a flush, so those sent together go out as one row.
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  ASSERT_EQ(streams_config_set(config, "streams.buffer.max.time.ms", "3600000"), 0);
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  ASSERT_EQ(streams_config_destroy(config), 0);
  const streams_topic_partition_t named[] = {Partition(0), Partition(1)};
  // Partition 0 gets 3 records of a row each; partition 1 a row of one, then a row of three.
  std::vector<streams_producer_record_t> records;
  for (const std::vector<int>& flushed :
       std::vector<std::vector<int>>{{0}, {0}, {1}, {0}, {1, 1, 1}}) {
    for (const int p : flushed) {
      records.emplace_back();
      ASSERT_EQ(streams_producer_record_create(named[p], nullptr, 0, "v", 1, &records.back()), 0);
      ASSERT_EQ(streams_producer_send(producer, records.back(), Done, this), 0);
    }
    ASSERT_EQ(streams_producer_flush(producer), 0);
  }
  {
    RunnelKeyFormat keys;
    StringRef at = keys.EncodeMsgKey(StringRef("t1"), 1, kProducerUniq, 1, false);
    const std::optional<minicluster::RowRecord> row = cluster.Row(tablets[0].table(), at.view());
    at.ReleaseMem();
    ASSERT_TRUE(row.has_value());
    const std::optional<minicluster::DocumentValue> doc =
        minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
    ASSERT_TRUE(doc.has_value());
    const minicluster::DocumentValue* count = minicluster::ValueAt(*doc, "c");
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(count->number, 3);
  }
  int64_t ends[2] = {-1, -1};
  ASSERT_EQ(streams_get_end_offsets(producer, named, 2, ends, 10000), 0);
  EXPECT_EQ(ends[0], 3);
  EXPECT_EQ(ends[1], 4);  // past the last message of the last row, not its first
  int64_t begins[2] = {-1, -1};
  int errors[2] = {-1, -1};
  ASSERT_EQ(streams_get_begin_offsets(producer, named, 2, begins, errors, 10000), 0);
  EXPECT_EQ(begins[0], 0);
  EXPECT_EQ(begins[1], 0);
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
  // The partitions now carry the names the producer normalized.
  char* name = nullptr;
  EXPECT_EQ(streams_topic_partition_get_topic_name(named[1], &name), 0);
  EXPECT_STREQ(name, "/s:t1");
  for (streams_producer_record_t r : records) EXPECT_EQ(streams_producer_record_destroy(r), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

TEST_F(CProducer, ARecordInUseIsNeitherSentNorDestroyed) {
  streams_producer_t producer = NewProducer();
  streams_topic_partition_t tp = Partition(1);
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &record), 0);
  // The put is held, so the record stays in use until the gate opens.
  MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, PutProc}).Hold();
  ASSERT_EQ(streams_producer_send(producer, record, Done, this), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(streams_producer_send(producer, record, Done, this), EINVAL);
  EXPECT_EQ(streams_producer_record_destroy(record), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot send the record again before callback is returned\n"
            "Cannot destroy the record before the callback is returned\n");
  // Once called back it can be sent again, here from inside its own callback, and destroyed.
  int resent = -1;
  {
    std::lock_guard lock(mtx);
    onDone = [&](streams_producer_record_t r) {
      if (outcomes[r].calls == 1) resent = streams_producer_send_v10(producer, r, Done, this, true);
    };
  }
  std::thread flusher([&] { EXPECT_EQ(streams_producer_flush(producer), 0); });
  gate.Open();
  flusher.join();
  ASSERT_EQ(streams_producer_flush(producer), 0);
  {
    std::lock_guard lock(mtx);
    EXPECT_EQ(resent, 0);
    EXPECT_EQ(outcomes[record].calls, 2);
    EXPECT_EQ(outcomes[record].offset, 1);
    onDone = nullptr;
  }
  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// A flush or destroy from inside a send callback would wait for the completion that runs the
// callback, and for another thread's flush that waits for it: both fail at once with EDEADLK, and
// the producer goes on. A refused send calls back on the sender's thread, where both work.
TEST_F(CProducer, AFlushOrDestroyInsideASendCallbackFailsAtOnce) {
  streams_producer_t producer = NewProducer();
  streams_topic_partition_t tp = Partition(2);
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &record), 0);
  MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, PutProc}).Hold();
  ASSERT_EQ(streams_producer_send(producer, record, Done, this), 0);
  int flushed = -1;
  int destroyed = -1;
  {
    std::lock_guard lock(mtx);
    onDone = [&](streams_producer_record_t) {
      flushed = streams_producer_flush(producer);
      destroyed = streams_producer_destroy(producer);
    };
  }
  std::thread waiter([&] { EXPECT_EQ(streams_producer_flush(producer), 0); });
  gate.Open();
  waiter.join();
  {
    std::lock_guard lock(mtx);
    EXPECT_EQ(flushed, EDEADLK);
    EXPECT_EQ(destroyed, EDEADLK);
    EXPECT_EQ(outcomes[record].err, 0);
    onDone = nullptr;
  }
  // Still open: a record sent now is stored after the first.
  ASSERT_EQ(streams_producer_send(producer, record, Done, this), 0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  {
    std::lock_guard lock(mtx);
    EXPECT_EQ(outcomes[record].calls, 2);
    EXPECT_EQ(outcomes[record].offset, 1);
  }

  streams_topic_partition_t missing = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:nosuch", 0, &missing), 0);
  partitions.push_back(missing);
  streams_producer_record_t refused = nullptr;
  ASSERT_EQ(streams_producer_record_create(missing, nullptr, 0, nullptr, 0, &refused), 0);
  {
    std::lock_guard lock(mtx);
    onDone = [&](streams_producer_record_t r) {
      if (r == refused) flushed = streams_producer_flush(producer);
    };
  }
  EXPECT_NE(streams_producer_send_v10(producer, refused, Done, this, false), 0);
  {
    std::lock_guard lock(mtx);
    EXPECT_EQ(flushed, 0);
    onDone = nullptr;
  }
  EXPECT_EQ(streams_producer_record_destroy(refused), 0);
  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// A send from inside a send callback, while the partition's one put in flight is the one
// completing and the sender's thread waits for room behind it: past the partition's held bytes it
// works; with the producer's memory used up it fails at once with EDEADLK. Neither waits for ever.
TEST_F(CProducer, ASendInsideASendCallbackNeverWaits) {
  struct Case {
    const char* bufferBytes;
    int expected;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"1048576", EDEADLK}}) {
    SCOPED_TRACE(c.bufferBytes == nullptr ? "default memory" : c.bufferBytes);
    streams_producer_t producer = NewProducer(c.bufferBytes);
    streams_topic_partition_t tp = Partition(1);
    struct Inside {
      streams_producer_t producer;
      streams_producer_record_t extra;
      std::atomic<int> sent{-1};
      std::atomic<int> extraDone{-1};
    } inside{producer, nullptr};
    ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "x", 1, &inside.extra), 0);
    const std::string value(4096, 'v');
    constexpr int kRecords = 400;  // 1.6 MiB: the sender waits for the first put
    std::vector<streams_producer_record_t> records(kRecords);
    cluster.On({ProgramId::DBServer, PutProc}).Once().Delay(std::chrono::milliseconds(500));
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(),
                                               static_cast<uint32_t>(value.size()), &records[i]),
                0);
      const streams_producer_cb cb =
          i == 0 ? [](int32_t, streams_producer_record_t, int, int64_t, void* ctx) {
            auto* in = static_cast<Inside*>(ctx);
            in->sent = streams_producer_send(
                in->producer, in->extra,
                [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx2) {
                  static_cast<Inside*>(ctx2)->extraDone = err;
                },
                in);
          }
                 : [](int32_t, streams_producer_record_t, int, int64_t, void*) {};
      ASSERT_EQ(streams_producer_send(producer, records[i], cb, &inside), 0);
    }
    ASSERT_EQ(streams_producer_flush(producer), 0);
    EXPECT_EQ(inside.sent, c.expected);
    EXPECT_EQ(inside.extraDone, c.expected);
    for (streams_producer_record_t r : records) EXPECT_EQ(streams_producer_record_destroy(r), 0);
    EXPECT_EQ(streams_producer_record_destroy(inside.extra), 0);
    EXPECT_EQ(streams_producer_destroy(producer), 0);
  }
}

// Every send that the producer refuses calls back before it returns: once, on the sender's
// thread, with the error that it returns, partition -1 and offset -1. The record is idle at once,
// holds no buffer memory and is in no buffer: one refused for a passing cause is stored once, and
// after what was held, when it is sent again. A send that may not wait is refused so both when it
// would wait for buffer memory and when it would wait for its partition's flushes.
TEST_F(CProducer, ARefusedSendCallsBackOnceOnTheSendersThread) {
  const std::string kib(1024, 'k');
  const std::string tooLarge(1048577, 'v');  // past message.max.bytes
  streams_topic_partition_t missing = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:nosuch", 0, &missing), 0);
  partitions.push_back(missing);
  struct Case {
    const char* what;
    streams_topic_partition_t tp;
    const std::string* value;
    const char* bufferBytes;  // null: the default
    int held;                 // records of 1 KiB accepted first, while puts are held
    bool noFlusher;           // the producer's time-based flusher cannot start
    int err;
    int partition;  // where it is stored once the cause has passed; -1: it does not pass
  };
  const Case cases[] = {
      {"no such topic", missing, &kib, nullptr, 0, false, EPERM, -1},
      {"no such partition", Partition(kPartitions), &kib, nullptr, 0, false, EINVAL, -1},
      {"value too large", Partition(0), &tooLarge, nullptr, 0, false, E2BIG, -1},
      {"no flusher", Partition(1), &kib, nullptr, 0, true, EAGAIN, 1},
      {"buffer memory spent", Partition(2), &kib, "10240", 10, false, ENOMEM, 2},
      {"the partition's 1 MiB held", Partition(3), &kib, nullptr, 1024, false, ENOMEM, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster.ClearRules();
    MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, PutProc}).Hold();
    std::optional<test::FailThreadStartsNamed> noFlusher;
    if (c.noFlusher) noFlusher.emplace("StreamsFlusher");
    streams_producer_t producer = NewProducer(c.bufferBytes);
    std::vector<streams_producer_record_t> held(c.held);
    for (streams_producer_record_t& r : held) {
      ASSERT_EQ(streams_producer_record_create(c.tp, nullptr, 0, kib.data(), 1024, &r), 0);
    }
    streams_producer_record_t record = nullptr;
    ASSERT_EQ(streams_producer_record_create(c.tp, nullptr, 0, c.value->data(),
                                             static_cast<uint32_t>(c.value->size()), &record),
              0);
    // On a thread of their own, so that a send that waits for the held puts fails the test
    // instead of hanging it.
    std::thread::id sender;
    std::future<std::pair<int, int>> sends = std::async(std::launch::async, [&] {
      sender = std::this_thread::get_id();
      for (int i = 0; i < c.held; ++i) {
        if (const int err = streams_producer_send_v10(producer, held[i], Done, this, false)) {
          return std::pair(i, err);
        }
      }
      return std::pair(c.held, streams_producer_send_v10(producer, record, Done, this, false));
    });
    if (sends.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a send that may not wait is waiting";
      gate.Open();
    }
    EXPECT_EQ(sends.get(), std::pair(c.held, c.err));
    auto* r = ObjectBehind<ProducerRecordC>(record);
    EXPECT_FALSE(r->inUse());
    EXPECT_EQ(r->claim()->GetClaimSz(), 0u);
    RunnelProducer* p = ObjectBehind<RunnelProducer>(producer);
    EXPECT_EQ(p->bufferPool().BytesUsed(), c.held * 1024u);
    {
      std::lock_guard lock(mtx);
      const Outcome& o = outcomes[record];
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.partition, -1);
      EXPECT_EQ(o.offset, -1);
      EXPECT_EQ(o.thread, sender);
    }
    // Idle at once: sent again, it is refused again, and called back on this thread.
    EXPECT_EQ(streams_producer_send_v10(producer, record, Done, this, false), c.err);
    {
      std::lock_guard lock(mtx);
      EXPECT_EQ(outcomes[record].calls, 2);
      EXPECT_EQ(outcomes[record].thread, std::this_thread::get_id());
    }
    noFlusher.reset();
    gate.Open();
    if (c.partition >= 0) {
      ASSERT_EQ(streams_producer_send(producer, record, Done, this), 0);
    }
    ASSERT_EQ(streams_producer_flush(producer), 0);
    EXPECT_EQ(p->bufferPool().BytesUsed(), 0u);
    {
      std::lock_guard lock(mtx);
      const Outcome& o = outcomes[record];
      EXPECT_EQ(o.calls, c.partition >= 0 ? 3 : 2);
      if (c.partition >= 0) {
        EXPECT_EQ(o.err, 0);
        EXPECT_EQ(o.partition, c.partition);
        EXPECT_EQ(o.offset, c.held);
      }
    }
    if (c.partition >= 0) {
      EXPECT_EQ(Stored(c.partition).size(), static_cast<size_t>(c.held) + 1);
    }
    for (streams_producer_record_t h : held) EXPECT_EQ(streams_producer_record_destroy(h), 0);
    EXPECT_EQ(streams_producer_record_destroy(record), 0);
    EXPECT_EQ(streams_producer_destroy(producer), 0);
  }
}

TEST_F(CProducer, CountsPartitionsOfATopic) {
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);  // the defaults
  int n = -1;
  EXPECT_EQ(streams_producer_get_num_partitions(producer, "/s:t1", &n), 0);
  EXPECT_EQ(n, kPartitions);
  n = -1;
  EXPECT_NE(streams_producer_get_num_partitions(producer, "/s:nosuch", &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

TEST_F(CProducer, OffsetsCheckEachPartitionInOrder) {
  streams_producer_t producer = NewProducer();
  streams_topic_partition_t good = Partition(0);
  streams_topic_partition_t negative = Partition(-1);
  const struct {
    std::vector<void*> tps;
    const char* line;
  } kCases[] = {
      {{good, producer}, "Invalid streams_topic_partition_t\n"},
      {{good, negative}, "Invalid topic partition Id\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    int64_t offsets[2] = {-5, -5};
    int errors[2] = {0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(streams_get_end_offsets(producer, c.tps.data(), 2, offsets, 1000), EINVAL);
    EXPECT_EQ(streams_get_begin_offsets(producer, c.tps.data(), 2, offsets, errors, 1000), EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.line) + c.line);
    EXPECT_EQ(offsets[0], -5);  // the client was not asked
  }
  // The partition before the bad one was normalized, so it has its name.
  char* name = nullptr;
  EXPECT_EQ(streams_topic_partition_get_topic_name(good, &name), 0);
  EXPECT_STREQ(name, "/s:t1");
  // No partitions at all is a question with no answers.
  int64_t none = 0;
  EXPECT_EQ(streams_get_end_offsets(producer, &good, 0, &none, 1000), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// The mini cluster's own streams make each topic, on its first record, with the count of
// partitions that the stream was made with.
TEST(MiniClusterStreams, MakeTopicsOfTheirPartitionCount) {
  MiniCluster cluster({.streams = {"/one", "/four:4"}});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  for (const auto& [topic, partitions] : {std::pair("/one:t", 1), std::pair("/four:t", 4)}) {
    SCOPED_TRACE(topic);
    streams_topic_partition_t tp = nullptr;
    ASSERT_EQ(streams_topic_partition_create(topic, -1, &tp), 0);
    streams_producer_record_t record = nullptr;
    ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &record), 0);
    int sent = -1;
    ASSERT_EQ(streams_producer_send(
                  producer, record,
                  [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
                    *static_cast<int*>(ctx) = err;
                  },
                  &sent),
              0);
    ASSERT_EQ(streams_producer_flush(producer), 0);
    EXPECT_EQ(sent, 0);
    int n = -1;
    EXPECT_EQ(streams_producer_get_num_partitions(producer, topic, &n), 0);
    EXPECT_EQ(n, partitions);
    EXPECT_EQ(streams_producer_record_destroy(record), 0);
    EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  }
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// Record i goes to partition i % 4 of a producer with the defaults, whose flushes run side by
// side; a consumer reads every partition in the order sent, though the first put lingers at the
// server while later runs are ready.
TEST(CProducerOrder, EachPartitionIsReadInTheOrderSent) {
  constexpr int kRecords = 1600;  // 1 KiB each: several runs per partition
  constexpr int kTopicPartitions = 4;
  MiniCluster cluster({.streams = {"/o:4"}});
  cluster.On({ProgramId::DBServer, PutProc}).Once().Delay(std::chrono::milliseconds(300));
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  std::vector<streams_topic_partition_t> tps(kTopicPartitions);
  for (int p = 0; p < kTopicPartitions; ++p) {
    ASSERT_EQ(streams_topic_partition_create("/o:t", p, &tps[p]), 0);
  }
  std::vector<std::string> values;
  for (int i = 0; i < kRecords; ++i) {
    values.push_back(std::to_string(i) + ":" + std::string(1024, 'v'));
  }
  std::vector<streams_producer_record_t> records(kRecords);
  std::atomic<int> failed = 0;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(
        streams_producer_record_create(tps[i % kTopicPartitions], nullptr, 0, values[i].data(),
                                       static_cast<uint32_t>(values[i].size()), &records[i]),
        0);
    ASSERT_EQ(streams_producer_send(
                  producer, records[i],
                  [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
                    if (err != 0) ++*static_cast<std::atomic<int>*>(ctx);
                  },
                  &failed),
              0);
  }
  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(failed, 0);
  for (streams_producer_record_t r : records) EXPECT_EQ(streams_producer_record_destroy(r), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);

  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  ASSERT_EQ(streams_config_set(config, "auto.offset.reset", "earliest"), 0);
  streams_consumer_t consumer = nullptr;
  ASSERT_EQ(streams_consumer_create(config, &consumer), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), kTopicPartitions), 0);
  // By partition, the number of the record read last; before the first, one a round before it.
  std::vector<int> last(kTopicPartitions);
  for (int p = 0; p < kTopicPartitions; ++p) last[p] = p - kTopicPartitions;
  int read = 0;
  for (int polls = 0; read < kRecords && polls < 10 * kRecords; ++polls) {
    streams_consumer_record_t* got = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(streams_consumer_poll(consumer, 1000, &got, &count), 0);
    if (count == 0) continue;
    streams_topic_partition_t tp = nullptr;
    ASSERT_EQ(streams_consumer_record_get_topic_partition(got[0], &tp), 0);
    int partition = -1;
    ASSERT_EQ(streams_topic_partition_get_partition_id(tp, &partition), 0);
    void* value = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(streams_msg_get_value(got[0], 0, &value, &size), 0);
    const int number = std::stoi(std::string(static_cast<const char*>(value), size));
    ASSERT_EQ(number % kTopicPartitions, partition);
    EXPECT_EQ(number, last[partition] + kTopicPartitions)
        << "partition " << partition << " after record " << last[partition];
    last[partition] = number;
    ++read;
    EXPECT_EQ(streams_consumer_record_destroy(got[0]), 0);
  }
  EXPECT_EQ(read, kRecords);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  for (streams_topic_partition_t tp : tps) EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

}  // namespace
}  // namespace vekt::fs

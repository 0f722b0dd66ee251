// A partition's send buffer against the mini cluster: records added, flushed by type, written as
// numbered message rows, and called back once each with contiguous offsets; the put retried as
// the tablet splits or asks for a pause; failures that reach every record; a full write queue
// that holds back only a send that may wait; and closing.
#include "stream/producer/send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/cpu_queue.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "file/writeback/write_queue.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/buffer_pool.h"
#include "stream/producer/producer_ids.h"
#include "stream/producer/producer_record.h"
#include "table/admin/table_admin.h"
#include "tests/stream/producer/owner_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kFeed = 1;
constexpr int kUniq = 3;

MiniCluster::Proc Put() { return {ProgramId::DBServer, PutProc}; }
MiniCluster::Proc InitPid() { return {ProgramId::RunnelServer, InitPIDProc}; }

struct Outcome {
  int calls = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -2;
  std::thread::id thread;
  bool onRpcThread = false;
};

class SendBuffers : public testing::Test {
 protected:
  SendBuffers() {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(true);
    tablets = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                         .stream = true,
                                         .streamDefaults = defaults.SerializeAsString()});
    if (err != 0 || client.OpenStream("/s", true, &sinfo) != 0) {
      throw std::runtime_error("no stream");
    }
    pool.SetMaxPoolSz(64 << 20);
  }
  ~SendBuffers() override {
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  PartitionSendBuffer* NewBuffer(bool parallel = true) {
    RunnelKeyFormat keys;
    auto* sbuf = new PartitionSendBuffer(StringRef("/s:t1"), 2,
                                         keys.EncodeMsgKey("t1", kFeed, kUniq), 0, kFeed, &owner,
                                         sinfo->inode()->primaryFid(), kRunnelCreateTime, parallel);
    sbuf->IncRefCount();
    return sbuf;
  }

  static void Done(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset,
                   void* ctx) {
    auto* self = static_cast<SendBuffers*>(ctx);
    std::lock_guard lock(self->mtx);
    const size_t i = self->index.at(record);
    Outcome& o = self->outcomes[i];
    ++o.calls;
    o.err = err;
    o.partition = partition;
    o.offset = offset;
    o.thread = std::this_thread::get_id();
    o.onRpcThread = IsRPCThread(GetMyQid());
  }

  // `n` records of `valueSz` bytes each, claimed and added.
  void Send(PartitionSendBuffer* sbuf, int n, uint32_t valueSz, bool block = true) {
    for (int i = 0; i < n; ++i) {
      std::lock_guard lock(mtx);
      values.push_back(std::make_unique<std::string>(valueSz, static_cast<char>('a' + i % 26)));
      const std::string& v = *values.back();
      records.push_back(std::make_unique<ProducerRecordC>(
          nullptr, nullptr, 0, v.data(), static_cast<uint32_t>(v.size()), -1, false));
      ProducerRecordC* r = records.back().get();
      index[r] = outcomes.size();
      outcomes.emplace_back();
      ASSERT_EQ(pool.GetClaimForRecord(r->size(), r->claim(), false), 0);
      r->cbCtx()->cb_ = Done;
      r->cbCtx()->ctx_ = this;
      r->MarkAsInUse();
    }
    for (size_t i = records.size() - n; i < records.size(); ++i) {
      ASSERT_EQ(sbuf->AddRecord(records[i]->cbCtx(), block, nullptr), 0);
    }
  }

  // Every record called back once, on a flusher rather than the thread that sent and flushed it
  // (which starts a flush's last put itself) or the RPC thread that read the put's reply; with
  // `err` 0, each offset from 0 on given once, in the order sent.
  void ExpectOutcomes(int err) {
    std::lock_guard lock(mtx);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_NE(outcomes[i].thread, std::this_thread::get_id()) << i;
      EXPECT_FALSE(outcomes[i].onRpcThread) << i;
      EXPECT_EQ(outcomes[i].err, err) << i;
      EXPECT_EQ(outcomes[i].partition, 0) << i;
      EXPECT_EQ(outcomes[i].offset, err != 0 ? -1 : static_cast<int64_t>(i)) << i;
    }
  }

  // The counts of the stored rows from offset 0 on, until one is missing; with `sequences`, also
  // their idempotent producer ids and sequences.
  std::vector<int64_t> StoredCounts(std::vector<std::pair<int64_t, int64_t>>* sequences = nullptr) {
    std::vector<int64_t> counts;
    RunnelKeyFormat keys;
    for (int64_t at = 0;;) {
      StringRef key = keys.EncodeMsgKey("t1", kFeed, kUniq, at, false);
      const auto row = cluster.Row(tablets[0].table(), key.view());
      key.ReleaseMem();
      if (!row) return counts;
      const auto doc = minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
      const minicluster::DocumentValue* c = doc ? minicluster::ValueAt(*doc, "c") : nullptr;
      if (c == nullptr) return counts;
      counts.push_back(c->number);
      const minicluster::DocumentValue* i = minicluster::ValueAt(*doc, "i");
      const minicluster::DocumentValue* s = minicluster::ValueAt(*doc, "s");
      if (sequences != nullptr && i != nullptr && s != nullptr) {
        sequences->emplace_back(i->number, s->number);
      }
      at += c->number;
    }
  }

  MiniCluster cluster;
  std::vector<minicluster::TabletRecord> tablets;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  OwnerRig owner{&client};
  BufferPool pool;
  std::mutex mtx;
  std::vector<std::unique_ptr<std::string>> values;
  std::vector<std::unique_ptr<ProducerRecordC>> records;
  std::map<ProducerRecordCommon*, size_t> index;
  std::vector<Outcome> outcomes;
};

TEST_F(SendBuffers, KeysAreSentAsBuiltWhetherOrNotTheyReserveCountBytes) {
  TableAdmin& admin = sinfo->vekClient()->tableAdmin();
  RunnelKeyFormat keys;
  for (const bool countBytes : {false, true}) {
    // A buffer made before the cluster said it takes counts in keys, and one made after.
    admin.setDBStreamsV6SupportEnabled(false);
    StringRef key = keys.EncodeMsgKey("t1", kFeed, kUniq, countBytes);
    const std::string built(key.view());
    auto* sbuf = new PartitionSendBuffer(StringRef("/s:t1"), 2, key, 0, kFeed, &owner,
                                         sinfo->inode()->primaryFid(), kRunnelCreateTime, false);
    sbuf->IncRefCount();
    cluster.ClearCalls();
    Send(sbuf, 3, 10);
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    EXPECT_TRUE(admin.dbStreamsV6SupportEnabled());  // the put's reply turned it on
    Send(sbuf, 2, 10);
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    const std::vector<minicluster::ObservedCall> puts = cluster.Calls(Put());
    ASSERT_EQ(puts.size(), 2u);
    for (const minicluster::ObservedCall& call : puts) {
      const auto put = call.As<PutRequest>();
      ASSERT_EQ(put.compressedrows_size(), 1);
      EXPECT_EQ(call.data.substr(0, put.compressedrows(0).compressedkeylength()), built);
    }
    sbuf->DecRefCount(nullptr);
  }
  ExpectOutcomes(0);
}

TEST_F(SendBuffers, EveryRecordStoredOnceInTheOrderSent) {
  // The first put lingers at the server: a later run of the partition must not pass it.
  cluster.On(Put()).Once().Delay(std::chrono::milliseconds(300));
  PartitionSendBuffer* sbuf = NewBuffer();
  // 16 KiB batches of four records each; runs of eight batches leave as the batches close.
  Send(sbuf, 100, 4096);
  Send(sbuf, 37, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(0);
  EXPECT_EQ(pool.BytesUsed(), 0u);
  EXPECT_TRUE(sbuf->isEmpty());
  int64_t total = 0;
  for (int64_t c : StoredCounts()) total += c;
  EXPECT_EQ(total, 137);
  sbuf->DecRefCount(nullptr);
}

// The rows of each put the server has seen since the last look.
std::vector<int> RowsPerPut(MiniCluster& cluster) {
  std::vector<int> rows;
  for (const PutRequest& put : cluster.Requests<PutRequest>(Put())) {
    rows.push_back(put.compressedrows_size());
  }
  cluster.ClearCalls();
  return rows;
}

TEST_F(SendBuffers, FlushTypesTakeTheirRuns) {
  PartitionSendBuffer* sbuf = NewBuffer(/*parallel=*/false);
  cluster.ClearCalls();
  // Seven closed batches of 16384 bytes and one of 16383 closed by its 64th record: 131071
  // bytes are ready, and a normal flush waits for more.
  Send(sbuf, 7 * 4, 4096);
  Send(sbuf, 63, 256);
  Send(sbuf, 1, 255);
  Send(sbuf, 1, 1);                             // opens a ninth batch
  EXPECT_EQ(sbuf->flushPendingSize(), 131072);  // nothing taken
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  RowsPerPut(cluster);
  // Eight closed batches of 16384 bytes pass 131071 as the eighth closes: they leave as one run.
  Send(sbuf, 8 * 4, 4096);
  EXPECT_EQ(sbuf->flushPendingSize(), 0);
  Send(sbuf, 1, 1);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  std::vector<int> rows = RowsPerPut(cluster);
  EXPECT_EQ(rows, (std::vector<int>{8, 1}));

  // Forced flushes outside Flush: an open batch alone; one closed batch and the open one; two
  // closed batches, leaving the open one.
  struct Case {
    int closedBatches;
    int taken;
    int rows;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{1, 65, 2}, Case{2, 128, 2}}) {
    Send(sbuf, 64 * c.closedBatches, 1);
    Send(sbuf, 1, 1);
    EXPECT_EQ(sbuf->FlushNonBlocking(nullptr), c.taken) << c.closedBatches;
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    rows = RowsPerPut(cluster);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), c.rows) << c.closedBatches;
  }
  ExpectOutcomes(0);
  sbuf->DecRefCount(nullptr);
}

TEST_F(SendBuffers, PutsRideOutSplitsAndPauses) {
  ManualClock clock;
  clock.SkipSleeps();
  PartitionSendBuffer* sbuf = NewBuffer();
  Send(sbuf, 5, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  // The partition's key moves to a new tablet: the cached one answers ERANGE, and the put goes on.
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("t1", kFeed, kUniq);
  const minicluster::TabletRecord moved = cluster.Split(tablets[0].fid(), key.view().substr(0, 5));
  cluster.EditTablet(moved.fid(), [&](minicluster::TabletRecord& t) {
    auto* refusal = t.add_rowrefusals();
    refusal->set_key(std::string(key.view()));
    refusal->set_status(EAGAIN);
    refusal->set_times(3);
  });
  key.ReleaseMem();
  cluster.ClearCalls();
  Send(sbuf, 5, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(0);
  // ERANGE from the old tablet, three pauses, then the put.
  EXPECT_EQ(cluster.Count(Put()), 5u);
  EXPECT_EQ(clock.SkippedSleeps(),
            (std::vector<std::chrono::microseconds>{std::chrono::milliseconds(100),
                                                    std::chrono::milliseconds(200),
                                                    std::chrono::milliseconds(300)}));
  sbuf->DecRefCount(nullptr);
}

TEST_F(SendBuffers, TwelvePausesGrowToASecond) {
  ManualClock clock;
  clock.SkipSleeps();
  PartitionSendBuffer* sbuf = NewBuffer();
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("t1", kFeed, kUniq);
  cluster.EditTablet(tablets[0].fid(), [&](minicluster::TabletRecord& t) {
    auto* refusal = t.add_rowrefusals();
    refusal->set_key(std::string(key.view()));
    refusal->set_status(EAGAIN);
    refusal->set_times(12);
  });
  key.ReleaseMem();
  Send(sbuf, 2, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(0);
  std::vector<std::chrono::microseconds> expected;
  for (int ms : {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000}) {
    expected.push_back(std::chrono::milliseconds(ms));
  }
  EXPECT_EQ(clock.SkippedSleeps(), expected);
  sbuf->DecRefCount(nullptr);
}

// Replies that fail a put as a whole: the error reaches every record of its run, once.
TEST_F(SendBuffers, PutFailures) {
  struct Case {
    const char* what;
    std::function<void(MiniCluster&)> script;
    int err;
  };
  const Case cases[] = {
      {"bulk load", [](MiniCluster& c) { c.On(Put()).Once().Fail(EOPNOTSUPP); }, EOPNOTSUPP},
      {"expired id", [](MiniCluster& c) { c.On(Put()).Once().Fail(EKEYEXPIRED); }, EKEYEXPIRED},
      {"counts that disagree",
       [](MiniCluster& c) {
         c.On(Put()).Once().Answer<PutRequest, PutResponse>(
             [](const PutRequest& put, PutResponse& reply) {
               for (int i = 0; i < put.compressedrows_size(); ++i) reply.add_row_status(0);
               for (int i = 1; i < put.compressedrows_size(); ++i) reply.add_runnelseqnum(i);
             });
       },
       EINVAL},
      {"a row status of no known kind",
       [](MiniCluster& c) {
         c.On(Put()).Once().Answer<PutRequest, PutResponse>(
             [](const PutRequest& put, PutResponse& reply) {
               for (int i = 0; i < put.compressedrows_size(); ++i) {
                 reply.add_row_status(EIO);
                 reply.add_runnelseqnum(-1);
               }
             });
       },
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outcomes.clear();
    index.clear();
    PartitionSendBuffer* sbuf = NewBuffer();
    c.script(cluster);
    Send(sbuf, 70, 10);  // two batches, one put
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    ExpectOutcomes(c.err);
    sbuf->DecRefCount(nullptr);
    cluster.ClearRules();
  }
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

// A flush's last put goes out without its thread waiting on the reply. A reply lost on its way
// back leaves the try to the call's own resends, made on the flusher that the reply's read hands
// the run to, not by the flushing thread; and a numbered run is stored once whatever they are.
TEST_F(SendBuffers, ALastPutWhoseReplyIsLostIsSentAgainAndStoredOnce) {
  owner.idempotent = true;
  PartitionSendBuffer* sbuf = NewBuffer();
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);  // the tablet's server is known from here on
  cluster.ClearCalls();
  cluster.On(Put()).Once().DropReply();
  Send(sbuf, 3, 10);
  std::string traced;
  {
    TraceCapture capture;
    GT().SetLevel(Module::Client, TraceLevel::Debug);
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    GT().SetLevel(Module::Client, TraceLevel::Err);
    traced = capture.Take();
  }
  // Each try is named as it is sent, with the thread that sends it.
  const std::string here = "Thread: " + std::to_string(GetMyThreadId()) + " ";
  std::vector<std::string> tries;
  for (std::string_view rest = traced; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.find("PutProc to fileserver") != line.npos) tries.emplace_back(line);
  }
  ASSERT_EQ(tries.size(), 2u) << traced;
  EXPECT_NE(tries[0].find(here), std::string::npos) << tries[0];
  EXPECT_EQ(tries[1].find(here), std::string::npos) << "resent by the flushing thread";
  ExpectOutcomes(0);
  EXPECT_EQ(cluster.Count(Put()), 2u);
  EXPECT_EQ(StoredCounts(), (std::vector<int64_t>{1, 3}));
  sbuf->DecRefCount(nullptr);
}

TEST_F(SendBuffers, AnExpiredIdRefusesLaterRecords) {
  owner.idempotent = true;
  PartitionSendBuffer* sbuf = NewBuffer();
  cluster.On(Put()).Once().Fail(EKEYEXPIRED);
  Send(sbuf, 3, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(EKEYEXPIRED);
  // The partition's id is gone for good: the next record is refused before it is buffered.
  ProducerRecordC late(nullptr, nullptr, 0, "v", 1, -1, false);
  EXPECT_EQ(sbuf->AddRecord(late.cbCtx(), true, nullptr), EKEYEXPIRED);
  sbuf->DecRefCount(nullptr);
}

TEST_F(SendBuffers, FailuresReachEveryRecordOnce) {
  // A topic entry that dropped the buffer: what it holds fails ENOENT without a put.
  PartitionSendBuffer* dropped = NewBuffer();
  Send(dropped, 70, 10);
  dropped->MarkTopicDeleted();
  cluster.ClearCalls();
  ASSERT_EQ(dropped->Flush(nullptr), 0);
  EXPECT_EQ(cluster.Count(Put()), 0u);
  ExpectOutcomes(ENOENT);
  dropped->DecRefCount(nullptr);
  EXPECT_EQ(pool.BytesUsed(), 0u);

  // A stream made again under its path: ESTALE, and the topic is queued for a refresh.
  RunnelKeyFormat keys;
  auto* stale =
      new PartitionSendBuffer(StringRef("/s:t1"), 2, keys.EncodeMsgKey("t1", kFeed, kUniq), 0,
                              kFeed, &owner, Fid(1, 2, 3), kRunnelCreateTime, true);
  stale->IncRefCount();
  const size_t before = outcomes.size();
  Send(stale, 3, 10);
  stale->DecRefCount(nullptr);  // the last reference: closing flushes
  std::lock_guard lock(mtx);
  for (size_t i = before; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_EQ(outcomes[i].err, ESTALE);
  }
  EXPECT_EQ(owner.refreshes(), 1);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST_F(SendBuffers, OneFlushAtATimeStillDrainsOnClose) {
  PartitionSendBuffer* sbuf = NewBuffer(/*parallel=*/false);
  Send(sbuf, 200, 4096);  // 50 batches, several runs, one in flight at a time
  Send(sbuf, 3, 7);
  sbuf->DecRefCount(nullptr);
  ExpectOutcomes(0);
  EXPECT_EQ(pool.BytesUsed(), 0u);
  int64_t total = 0;
  for (int64_t c : StoredCounts()) total += c;
  EXPECT_EQ(total, 203);
}

// A record that queues its partition's run while the write queue is full waits for the queue to
// drain before its send returns; one whose send may not wait returns at once, its run queued
// behind the others.
TEST_F(SendBuffers, OnlyABlockingSendWaitsForAFullWriteQueue) {
  WriteQueue& queue = g_WriteQueue();
  // Every flusher kept busy, and more buffers queued behind them than the queue holds.
  constexpr size_t kBlockers = WriteQueue::MaxQueued + WriteQueue::kMaxThreads + 1;
  struct Blockers {
    std::atomic<bool> go = false;
    std::atomic<size_t> ran = 0;
  } blockers;
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocking" : "not blocking");
    PartitionSendBuffer* sbuf = NewBuffer();
    blockers.go = false;
    blockers.ran = 0;
    for (size_t i = 0; i < kBlockers; ++i) {
      queue
          .ScheduleAsyncRequest(
              [](JNIEnv_*, void* arg, int) {
                auto* b = static_cast<Blockers*>(arg);
                b->go.wait(false);
                ++b->ran;
              },
              &blockers)
          ->Free(nullptr);
    }
    EXPECT_TRUE(queue.IsFull());
    TraceCapture trace;
    GT().SetLevel(Module::StreamsClient, TraceLevel::Debug);
    // Eight batches of 16 KiB: the record that closes the eighth queues a run.
    std::future<void> sent = std::async(std::launch::async, [&] { Send(sbuf, 32, 4096, block); });
    std::string traced;
    if (block) {
      // It waits for the queue, as a writer of files does.
      EXPECT_TRUE(test::Eventually([&] {
        traced += trace.Take();
        return traced.find("EnqueueFlush: wait for writeQueue to empty") != std::string::npos;
      }));
    } else if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a send that may not wait waits for the write queue";
    }
    GT().SetLevel(Module::StreamsClient, TraceLevel::Err);
    blockers.go = true;
    blockers.go.notify_all();
    sent.get();
    EXPECT_TRUE(test::Eventually([&] { return blockers.ran == kBlockers; }));
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    sbuf->DecRefCount(nullptr);
  }
  ExpectOutcomes(0);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST_F(SendBuffers, IdempotentRunsKeepTheirOrderWithinTheWindow) {
  owner.idempotent = true;
  PartitionSendBuffer* sbuf = NewBuffer();
  // Parallel runs, at most a window of five batches out; the server takes each sequence once
  // and in order, so the offsets follow the order sent.
  Send(sbuf, 300, 4096);
  Send(sbuf, 2, 5);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(0);
  EXPECT_EQ(cluster.Count(InitPid()), 1u);
  std::vector<std::pair<int64_t, int64_t>> sequences;
  int64_t total = 0;
  for (int64_t c : StoredCounts(&sequences)) total += c;
  EXPECT_EQ(total, 302);
  for (size_t i = 0; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i].first, sequences[0].first);
    EXPECT_EQ(sequences[i].second, static_cast<int64_t>(i));
  }
  EXPECT_EQ(sequences.size(), 76u);
  sbuf->DecRefCount(nullptr);
}

// The servers hold an idempotent producer's later batches of a partition back until the earlier
// ones have come. A numbered run that cannot reach its tablet for now is sent again, not given up:
// given up, it would leave a number that every later run waits for.
TEST_F(SendBuffers, ANumberedRunWaitsOutFailedLookupsAndStaleTablets) {
  ManualClock clock;
  clock.SkipSleeps();
  owner.idempotent = true;
  PartitionSendBuffer* sbuf = NewBuffer();
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  // The cached tablet answers ERANGE; the lookups after it fail, three times.
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("t1", kFeed, kUniq);
  (void)cluster.Split(tablets[0].fid(), key.view().substr(0, 5));
  key.ReleaseMem();
  cluster.On({ProgramId::DBServer, TabletLookupProc}).Times(3).Fail(EIO);
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  // And a run's first lookup, before its put, fails too.
  sinfo->vekClient()->TableStateOf(*sinfo->inode()).ClearTabletCache();
  cluster.On({ProgramId::DBServer, TabletLookupProc}).Once().Fail(ETIMEDOUT);
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  // A put refused ESTALE, twice so that the call gives up, by a tablet that the table still
  // names: paused, and sent again.
  cluster.ClearCalls();
  cluster.On(Put()).Times(2).Fail(ESTALE);
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(0);
  EXPECT_EQ(clock.SkippedSleeps().size(), 5u);
  EXPECT_EQ(cluster.Count(Put()), 3u);
  sbuf->DecRefCount(nullptr);
}

// A run sent again while the producer closes stops at the close's time, with no put at or after
// it: a pause that would reach the time ends there. A tablet that keeps answering ERANGE is sent to
// at once three times in a row, then after a pause.
TEST_F(SendBuffers, ARunSentAgainEndsAtTheCloseTime) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const auto erange = [](MiniCluster& c) {
    c.On(Put()).Answer<PutRequest, PutResponse>([](const PutRequest& put, PutResponse& reply) {
      for (int i = 0; i < put.compressedrows_size(); ++i) {
        reply.add_row_status(ERANGE);
        reply.add_runnelseqnum(-1);
      }
    });
  };
  struct Case {
    const char* name;
    bool idempotent;
    std::function<void(MiniCluster&)> fault;
    size_t tries;  // puts that reach the cluster
  };
  const Case cases[] = {
      // Each try's call sends twice before it gives up ESTALE.
      {"a numbered run refused ESTALE by a tablet the table still names", true,
       [](MiniCluster& c) { c.On(Put()).Fail(ESTALE); }, 4},
      {"a plain run answered ERANGE by a tablet still found", false, erange, 8},
      {"a numbered run answered ERANGE by a tablet still found", true, erange, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.SkipSleeps();
    owner.idempotent = c.idempotent;
    PartitionSendBuffer* sbuf = NewBuffer();
    const size_t first = outcomes.size();
    Send(sbuf, 1, 10);
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    cluster.ClearCalls();
    c.fault(cluster);
    // Pauses of 100 ms and 200 ms would pass 250 ms.
    owner.giveUpAt = MonotonicMicros() + 250000;
    Send(sbuf, 2, 10);
    ASSERT_EQ(sbuf->Flush(nullptr), 0);
    EXPECT_EQ(clock.SkippedSleeps(),
              (std::vector<microseconds>{milliseconds(100), milliseconds(150)}));
    EXPECT_EQ(cluster.Count(Put()), c.tries);
    {
      std::lock_guard lock(mtx);
      ASSERT_EQ(outcomes.size(), first + 3);
      EXPECT_EQ(outcomes[first].err, 0);
      for (size_t i = first; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_EQ(outcomes[first + 1].err, ETIMEDOUT);
      EXPECT_EQ(outcomes[first + 2].err, ETIMEDOUT);
    }
    cluster.ClearRules();
    owner.giveUpAt = 0;
    sbuf->DecRefCount(nullptr);
  }
}

// A numbered run that fails for good leaves a number that the servers never get: the run behind
// it, which they hold back, fails rather than waits for ever, and the partition refuses more.
TEST_F(SendBuffers, ARunLostForGoodEndsTheRunsHeldBehindIt) {
  owner.idempotent = true;
  PartitionSendBuffer* sbuf = NewBuffer();
  Send(sbuf, 1, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  // The next run, of one batch, is refused, but only once the run of two after it has been held
  // back.
  cluster.On(Put())
      .If<PutRequest>([](const PutRequest& put) { return put.compressedrows_size() == 1; })
      .Once()
      .Answer<PutRequest, PutResponse>([this](const PutRequest& put, PutResponse& reply) {
        for (int i = 0; i < 600 && cluster.Count(Put()) < 4; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int i = 0; i < put.compressedrows_size(); ++i) {
          reply.add_row_status(EACCES);
          reply.add_runnelseqnum(-1);
        }
      });
  Send(sbuf, 64, 10);  // a full batch, a run of its own
  EXPECT_GT(sbuf->FlushNonBlocking(nullptr), 0);
  Send(sbuf, 128, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  EXPECT_GE(cluster.Count(Put()), 4u);
  {
    std::lock_guard lock(mtx);
    EXPECT_EQ(outcomes[0].err, 0);
    for (size_t i = 1; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_EQ(outcomes[i].err, i <= 64 ? EACCES : EKEYEXPIRED) << i;
    }
  }
  ProducerRecordC late(nullptr, nullptr, 0, "v", 1, -1, false);
  EXPECT_EQ(sbuf->AddRecord(late.cbCtx(), true, nullptr), EKEYEXPIRED);
  sbuf->DecRefCount(nullptr);
  EXPECT_EQ(StoredCounts(), std::vector<int64_t>{1});
}

TEST_F(SendBuffers, ProducerIdFailures) {
  ManualClock clock;
  clock.SkipSleeps();
  owner.idempotent = true;
  // Refused outright: the run fails with the refusal, and the next flush asks again.
  cluster.On(InitPid()).Once().Fail(EACCES);
  PartitionSendBuffer* sbuf = NewBuffer();
  Send(sbuf, 3, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(EACCES);
  sbuf->DecRefCount(nullptr);
  // Failing for good: a bounded number of tries, further apart each time, then the records fail.
  cluster.On(InitPid()).Fail(ENOENT);
  cluster.ClearCalls();
  sbuf = NewBuffer();
  const size_t before = outcomes.size();
  Send(sbuf, 3, 10);
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  EXPECT_EQ(cluster.Count(InitPid()), 5u);
  EXPECT_EQ(clock.SkippedSleeps(),
            (std::vector<std::chrono::microseconds>{
                std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                std::chrono::milliseconds(300), std::chrono::milliseconds(400)}));
  {
    std::lock_guard lock(mtx);
    for (size_t i = before; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].calls, 1);
      EXPECT_EQ(outcomes[i].err, ENOENT);
    }
  }
  // Closing tries once more and fails what is left.
  Send(sbuf, 2, 10);
  cluster.ClearCalls();
  sbuf->DecRefCount(nullptr);
  EXPECT_EQ(cluster.Count(InitPid()), 1u);
  std::lock_guard lock(mtx);
  for (size_t i = before; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].calls, 1);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

// A buffer that keeps one run in flight queues the next from the completion, which does not pause
// for an id that could not be had: the flush that waits asks again itself, and fails each run.
TEST_F(SendBuffers, AFlushOfOneRunAtATimeAsksForTheIdItself) {
  ManualClock clock;
  clock.SkipSleeps();
  owner.idempotent = true;
  // The first request fails late, once every record is in; the others fail at once.
  std::atomic<bool> answer = false;
  cluster.On(InitPid()).Once().Answer<InitPIDRequest, InitPIDResponse>(
      [&answer](const InitPIDRequest&, InitPIDResponse& reply) {
        for (int i = 0; i < 3000 && !answer; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reply.set_status(ENOENT);
      });
  cluster.On(InitPid()).Fail(ENOENT);
  PartitionSendBuffer* sbuf = NewBuffer(/*parallel=*/false);
  Send(sbuf, 1, 10);
  std::thread asking([sbuf] { (void)sbuf->FlushNonBlocking(nullptr); });
  cluster.WaitForCalls(InitPid(), 1);
  Send(sbuf, 100, 4096);  // four runs, none queued while the id is asked for
  answer = true;
  asking.join();
  ASSERT_EQ(sbuf->Flush(nullptr), 0);
  ExpectOutcomes(ENOENT);
  sbuf->DecRefCount(nullptr);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST_F(SendBuffers, ProducerIdReplies) {
  struct Case {
    uint64_t producerid;
    uint32_t windowsize;
    int status;
    int err;
    uint32_t id;
    uint32_t window;
  };
  const Case cases[] = {
      {(uint64_t{1} << 32) + 5, 5, 0, 0, 5, 5},
      {7, 100000, 0, 0, 7, ProducerInfo::kMaxWindow},  // used as the bound
      {7, 0, 0, EPROTO, 0, 0},
      {7, 1u << 31, 0, EPROTO, 0, 0},
      {0, 0, EPERM, EPERM, 0, 0},  // a status alone
  };
  for (const Case& c : cases) {
    cluster.On(InitPid()).Once().Answer<InitPIDRequest, InitPIDResponse>(
        [&](const InitPIDRequest&, InitPIDResponse& reply) {
          if (c.status != 0) {
            reply.set_status(c.status);
            return;
          }
          reply.set_producerid(c.producerid);
          reply.set_windowsize(c.windowsize);
        });
    uint32_t id = 0;
    uint32_t window = 0;
    EXPECT_EQ(InitProducerID(client, "/s", &id, &window), c.err) << c.windowsize;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(window, c.window);
  }
}

TEST(ProducerWindow, MarkMovesOverAnUnbrokenRun) {
  auto* info = new ProducerInfo(9, 4);
  for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(info->Complete(s), 1);
  EXPECT_EQ(info->windowMinWM_, 4);
  info->seqNum_ = 7;
  EXPECT_EQ(info->Complete(5), 0);
  EXPECT_EQ(info->Complete(6), 0);
  EXPECT_EQ(info->windowMinWM_, 4);
  EXPECT_EQ(info->Complete(4), 3);
  EXPECT_EQ(info->windowMinWM_, 7);
  EXPECT_FALSE(info->WindowFull());
  info->seqNum_ = 11;
  EXPECT_TRUE(info->WindowFull());
  info->IncRef();
  info->DecRef();
  info->DecRef();  // the last: deleted
}

}  // namespace
}  // namespace vekt::fs

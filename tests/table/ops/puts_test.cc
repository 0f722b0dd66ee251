// Row puts and deletes through the put buffers, read back as the stand-in stores them.
#include "table/ops/puts.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "table/putbuf/table_puts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/table/ops/ops_rig.h"
#include "tests/table/putbuf/unused_put_parts.h"

namespace vekt::fs {
namespace {

// A row whose value claims nearly 2 GiB; its bytes are never read, for the buffers refuse it by
// its size first.
void MakeHuge(RowPut& p) {
  p.Cell("c", "x");
  VektCRowConstraint& rc = p.put.getRowConstraint();
  rc.findFamily("default", 7)
      ->findQualifier(RowPut::Bytes(*p.columns.back()), 1)
      ->setValue(RowPut::Bytes(*p.values.back()), INT32_MAX - 10);
}

TEST(PutOrDelete, AFailedRowKeepsItsErrorWhenTheFlushSucceeds) {
  OpsRig rig;
  RowPut first("a", TYPE_PUT_ROW);
  first.Cell("c", "1");
  RowPut second("b", TYPE_PUT_ROW);
  MakeHuge(second);
  RowPut third("c", TYPE_PUT_ROW);
  third.Cell("c", "3");
  std::vector<ApiCommonPut*> rows = {&first.Ready(), &second.Ready(), &third.Ready()};
  EXPECT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, false), E2BIG);
  EXPECT_EQ(rig.Stored("a", 1, "c"), "1");  // The first row's buffer was flushed all the same.
  EXPECT_EQ(rig.Stored("c", 1, "c"), std::nullopt);
}

// A row that the layer is to destroy when no buffer takes it, as the Java face hands them over;
// it counts its destruction. A positive `rowSize` gives it one cell.
class LayerOwnedPut final : public UnusedPutParts {
 public:
  LayerOwnedPut(int* destroyed, int rowSize)
      : UnusedPutParts(false, false), destroyed_(destroyed), rowSize_(rowSize) {}
  ~LayerOwnedPut() override { ++*destroyed_; }

  int64_t getTimeStamp() override { return 7; }
  uint8_t getType() override { return TYPE_PUT_ROW; }
  int getNumCells() override { return rowSize_ > 0 ? 1 : 0; }
  int getNumFamilies() override { return getNumCells(); }
  int getRowSize() override { return rowSize_; }
  StringRef* getKey() override { return &key_; }
  int encodeRow(CompressedRow*, BulkLoadRow*, RowColEncoder*, size_t, size_t*, bool) override {
    return EINVAL;
  }
  void callBack(int) override {}
  void setNext(ApiCommonPut*) override {}
  bool shouldBeFreedDuringFlush() override { return true; }

 private:
  int* const destroyed_;
  const int rowSize_;
  StringRef key_{"owned"};
};

// Rows that no buffer takes, skipped or refused or never reached, are destroyed by the layer when
// they say so; nothing of them is sent. A failed background flush refuses the next put, a row
// mutation's whole.
TEST(PutOrDelete, RowsNoBufferTookAreDestroyedWhenTheySaySo) {
  OpsRig rig;
  const struct {
    const char* name;
    bool isRowMut;
    std::vector<int> rowSizes;  // 0: a row without data, skipped.
    bool failedFlush;           // A background flush failed before the call.
    int want;
  } kCases[] = {
      {"rows", false, {0, INT32_MAX, 10}, false, E2BIG},
      {"row mutation", true, {10, 0, INT32_MAX, 10}, false, E2BIG},
      {"rows after a failed flush", false, {0, 10, 10}, true, EIO},
      {"row mutation after a failed flush", true, {10, 0, 10}, true, EIO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.failedFlush) {
      TablePuts::Of(rig.state, *rig.table.putBuffers).set_periodic_flush_failed(ENOSPC);
    }
    int destroyed = 0;
    std::vector<ApiCommonPut*> rows;
    for (const int size : c.rowSizes) rows.push_back(new LayerOwnedPut(&destroyed, size));
    size_t taken = 99;
    EXPECT_EQ(apiCommonPutOrDelete(rows, rig.table, *rig.table.putBuffers, true, true, c.isRowMut,
                                   &taken),
              c.want);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(destroyed, static_cast<int>(c.rowSizes.size()));
    EXPECT_EQ(rig.cluster.Count(PutProc), 0u);
  }
}

TEST(PutOrDelete, PutsDeletesAndSkipsRowsAsTheirTypesSay) {
  OpsRig rig;
  rig.Seed("gone", "c", "old");
  RowPut put("kept", TYPE_PUT_ROW_ASYNC);
  put.Cell("c", "v");
  RowPut empty("empty", TYPE_PUT_ROW);  // No cells and no delete bit: nothing to send.
  RowPut remove("gone", TYPE_DELETE_ROW);
  std::vector<ApiCommonPut*> rows = {&put.Ready(), &empty.Ready(), &remove.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, false), 0);
  EXPECT_EQ(rig.Stored("kept", 1, "c"), "v");
  EXPECT_EQ(rig.Stored("gone", 1, "c"), std::nullopt);
  EXPECT_FALSE(rig.cluster.Row(rig.tableFid(), "empty").has_value());
}

// A row that its producer encoded has no cells and reports the type of a put, yet it is sent as it
// stands, sized by its payload, and its producer hears of it once; the buffer frees the put.
TEST(PutOrDelete, AReadyRowIsSentSizedByItsPayloadAndCalledBackOnce) {
  OpsRig rig;
  std::string data;
  const PutRequest encoded =
      TableClient::PutOf(rig.tableFid(), {{"ready", {{1, TableClient::Cells("c", "v", 5)}}}}, data);
  CompressedRow crow = encoded.compressedrows(0);
  iovec payload = {data.data(), data.size()};
  struct Heard {
    std::atomic<int> calls = 0;
    std::atomic<int> status = -1;
  } heard;
  auto* put = new VektCPut(
      7, &crow, &payload, 1, false,
      [](void* arg, int status) {
        auto& h = *static_cast<Heard*>(arg);
        h.status = status;
        ++h.calls;
      },
      &heard);
  EXPECT_EQ(put->getRowSize(), static_cast<int>(data.size()));
  std::vector<ApiCommonPut*> rows = {put};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, false), 0);
  EXPECT_EQ(rig.Stored("ready", 1, "c"), "v");
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.status, 0);
  EXPECT_EQ(rig.cluster.Count(PutProc), 1u);
}

// The rows of one mutation go together or not at all.
TEST(PutOrDelete, ARowMutationBeyondTheLimitBuffersNothing) {
  OpsRig rig;
  {
    RowPut a("row", TYPE_PUT_ROW);
    a.Cell("a", "1");
    RowPut b("row", TYPE_PUT_ROW);
    b.Cell("b", "2");
    std::vector<ApiCommonPut*> rows = {&a.Ready(), &b.Ready()};
    ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, true), 0);
  }
  EXPECT_EQ(rig.Stored("row", 1, "a"), "1");
  EXPECT_EQ(rig.Stored("row", 1, "b"), "2");
  rig.cluster.ClearCalls();
  RowPut small("row", TYPE_PUT_ROW);
  small.Cell("a", "changed");
  RowPut huge("row", TYPE_PUT_ROW);
  MakeHuge(huge);
  std::vector<ApiCommonPut*> rows = {&small.Ready(), &huge.Ready()};
  EXPECT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, true), E2BIG);
  EXPECT_EQ(rig.Stored("row", 1, "a"), "1");
  EXPECT_EQ(rig.cluster.Count(PutProc), 0u);
}

// A client's tables buffer their puts in its one set of put buffers, whose flusher opening a
// table starts; a table that names none takes no puts.
TEST(PutOrDelete, GoesThroughTheClientsOwnPutBuffers) {
  OpsRig rig;
  EXPECT_TRUE(test::ThreadNames("PutBufFlusher").empty());
  int err = -1;
  const InodeRef opened = rig.client->tableOpener().OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(test::ThreadNames("PutBufFlusher").size(), 1u);

  OpTable table = rig.client->OpTableOf(*opened);
  EXPECT_EQ(table.putBuffers, &rig.client->putBuffers());
  RowPut put("k", TYPE_PUT_ROW);
  put.Cell("c", "v");
  std::vector<ApiCommonPut*> rows = {&put.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, table, true, true, false), 0);
  EXPECT_EQ(rig.Stored("k", 1, "c"), "v");

  OpTable bare{*rig.client, table.state};
  RowPut refused("r", TYPE_PUT_ROW);
  refused.Cell("c", "v");
  rows = {&refused.Ready()};
  EXPECT_EQ(apiCommonPutOrDelete(rows, bare, true, true, false), EINVAL);
  EXPECT_EQ(rig.Stored("r", 1, "c"), std::nullopt);
}

// Buffered rows that a split moves are sent again, after a back-off on a flusher thread, to the
// tablet that holds them now; with the clock frozen, the skipped back-off lets the flush end.
TEST(PutOrDelete, ABufferedFlushFollowsTheRowsThatASplitMoved) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig;
  RowPut low("a", TYPE_PUT_ROW_BUFFERED);
  low.Cell("c", "1");
  RowPut high("z", TYPE_PUT_ROW_BUFFERED);
  high.Cell("c", "2");
  std::vector<ApiCommonPut*> rows = {&low.Ready(), &high.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  rig.cluster.Split(rig.tablets[0].fid(), "m");
  ASSERT_EQ(rig.state.FlushPutBuffers(), 0);
  EXPECT_EQ(rig.Stored("a", 1, "c"), "1");
  EXPECT_EQ(rig.Stored("z", 1, "c"), "2");
  EXPECT_FALSE(clock.SkippedSleeps().empty());
}

// A synchronous row that a buffer holds back behind an earlier flush of its key answered "stale
// table" is not stored, and its put fails, though the buffer's row of another key is sent and
// stored.
TEST(PutOrDelete, ASynchronousRowHeldBackBehindAStaleAnswerFailsItsPut) {
  OpsRig rig;
  RowPut older("k", TYPE_PUT_ROW_BUFFERED), other("m", TYPE_PUT_ROW_BUFFERED),
      last("n", TYPE_PUT_ROW_BUFFERED), newer("k", TYPE_PUT_ROW);
  older.Cell("c", "1");
  other.Cell("c", "m");
  last.Cell("c", "n");
  newer.Cell("c", "2");
  std::promise<void> arrived;
  std::promise<void> answer;
  const std::shared_future<void> answerNow = answer.get_future().share();
  std::atomic<int> answered = 0;
  // Only the first buffer's requests, which hold the one row of k: the second sends two rows.
  rig.cluster.On(PutProc)
      .If<PutRequest>([](const PutRequest& request) { return request.compressedrows_size() == 1; })
      .Times(2)
      .Answer<PutRequest, PutResponse>([&](const PutRequest&, PutResponse& reply) {
        if (answered++ == 0) arrived.set_value();
        answerNow.wait();
        reply.set_status(ESTALE);
      });
  std::future<int> flushed, put;
  struct AnswerAtEnd {  // Before the futures wait for their threads.
    std::promise<void>& answer;
    bool given = false;
    ~AnswerAtEnd() {
      if (!given) answer.set_value();
    }
  } answerAtEnd{answer};
  std::vector<ApiCommonPut*> rows = {&older.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  flushed = std::async(std::launch::async, [&] { return rig.state.FlushPutBuffers(); });
  arrived.get_future().wait();
  // All into the next buffer of the range, which the synchronous put flushes; it waits for the
  // first to be answered, as it holds k too.
  rows = {&other.Ready(), &last.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  put = std::async(std::launch::async, [&] {
    std::vector<ApiCommonPut*> own = {&newer.Ready()};
    return apiCommonPutOrDelete(own, rig.table, true, true, false);
  });
  const auto& puts = *rig.state.puts().get<TablePuts>();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (puts.numOrderWaiters() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(puts.numOrderWaiters(), 1) << "the second buffer never waited for the first";
  answer.set_value();
  answerAtEnd.given = true;
  EXPECT_EQ(put.get(), ESTALE);
  flushed.wait();
  EXPECT_EQ(rig.Stored("m", 1, "c"), "m");
  EXPECT_EQ(rig.Stored("n", 1, "c"), "n");
  EXPECT_NE(rig.Stored("k", 1, "c"), "2");
}

// A flush that its caller sends itself: the buffer goes out, with the rows another put left in it,
// and every row's callback has run on the caller's thread with the outcome of the write before the
// call returns, a refused write included; nothing is left in flight.
TEST(PutOrDelete, AFlushSentOnTheCallersThreadCompletesItsRowsThere) {
  OpsRig rig;
  const struct {
    const char* name;
    int refusal;  // Of the put request by the stand-in; 0 for none.
  } kCases[] = {{"stored", 0}, {"refused", ENOSPC}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    if (c.refusal != 0) rig.cluster.On(PutProc).Fail(c.refusal);
    struct Report {
      int err = -1;
      std::thread::id thread;
    } reports[2];
    RowPut earlier(std::string(c.name) + "-a", TYPE_PUT_ROW_ASYNC);
    RowPut put(std::string(c.name) + "-b", TYPE_PUT_ROW_ASYNC);
    earlier.Cell("c", "1");
    put.Cell("c", "2");
    for (int i = 0; i < 2; ++i) {
      VektCPut& row = (i == 0 ? earlier : put).put;
      row.setCallBackParam(&reports[i]);
      row.setCallBackMethod([](int err, void* param) {
        *static_cast<Report*>(param) = {err, std::this_thread::get_id()};
      });
    }
    std::vector<ApiCommonPut*> rows = {&earlier.Ready()};
    ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
    rows = {&put.Ready()};
    EXPECT_EQ(apiCommonPutOrDelete(rows, rig.table, *rig.table.putBuffers, true, false, false,
                                   nullptr, PutSender::kThisThread),
              0);
    for (const Report& report : reports) {
      EXPECT_EQ(std::abs(report.err), c.refusal);
      EXPECT_EQ(report.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(rig.cluster.Count(PutProc), 1u);
    const auto* puts = rig.state.puts().get<TablePuts>();
    ASSERT_NE(puts, nullptr);
    EXPECT_EQ(puts->numPutBuffers(), 0);
    EXPECT_EQ(puts->numOpenBuffers(), 0);
    const bool stored = c.refusal == 0;
    EXPECT_EQ(rig.Stored(earlier.key, 1, "c"),
              stored ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(rig.Stored(put.key, 1, "c"), stored ? std::optional<std::string>("2") : std::nullopt);
    rig.cluster.ClearRules();
  }
}

// A lone row sent from a thread-local destructor that runs after those the library's calls made on
// that thread: every state the send reaches is still there, or made again for it.
TEST(PutOrDelete, ALoneRowSentAsItsThreadEndsArrives) {
  OpsRig rig;
  struct SendsAtExit {
    ~SendsAtExit() {
      if (table != nullptr) *err = Send(*table, "at-exit", "2");
    }
    static int Send(OpTable& table, const char* key, const char* value) {
      RowPut put(key, TYPE_PUT_ROW_ASYNC);
      put.Cell("c", value);
      int reported = -1;
      put.put.setCallBackParam(&reported);
      put.put.setCallBackMethod([](int e, void* param) { *static_cast<int*>(param) = e; });
      std::vector<ApiCommonPut*> rows = {&put.Ready()};
      const int rc = apiCommonPutOrDelete(rows, table, *table.putBuffers, true, false, false,
                                          nullptr, PutSender::kThisThread);
      return rc != 0 ? rc : reported;
    }
    OpTable* table = nullptr;
    int* err = nullptr;
  };
  int first = -1;
  int atExit = -1;
  std::thread([&] {
    // Made before the library's thread-local state, so destroyed after it.
    thread_local SendsAtExit sends;
    first = SendsAtExit::Send(rig.table, "first", "1");
    sends.table = &rig.table;
    sends.err = &atExit;
  }).join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(atExit, 0);
  EXPECT_EQ(rig.Stored("first", 1, "c"), "1");
  EXPECT_EQ(rig.Stored("at-exit", 1, "c"), "2");
}

// Rows that a client still buffers go when it closes, and nothing of its buffers outlives it.
TEST(PutOrDelete, AClosingClientSendsWhatItsPutBuffersHold) {
  OpsRig rig;
  RowPut put("late", TYPE_PUT_ROW_BUFFERED);  // The caller's, and kept past the flush.
  put.Cell("c", "v");
  {
    TestClient other(rig.cluster);
    int err = -1;
    InodeRef opened = other->tableOpener().OpenTable("/t", nullptr, &err);
    ASSERT_EQ(err, 0);
    OpTable table = other->OpTableOf(*opened);
    std::vector<ApiCommonPut*> rows = {&put.Ready()};
    ASSERT_EQ(apiCommonPutOrDelete(rows, table, false, false, false), 0);
    opened = {};
    EXPECT_EQ(rig.Stored("late", 1, "c"), std::nullopt);
  }
  EXPECT_EQ(rig.Stored("late", 1, "c"), "v");
}

}  // namespace
}  // namespace vekt::fs

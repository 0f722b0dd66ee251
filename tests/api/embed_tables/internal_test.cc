// The table calls of a server that drives the file client itself: tables opened into a handle,
// their families, and rows encoded in advance put through the put buffers, each heard once.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/embed/table_internal.h"
#include "base/stats.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/embed_tables/flat_rig.h"

namespace vekt::fs {
namespace {

// One encoded row as the table service received it, and its one outcome.
struct EncodedRow {
  CompressedRow crow;
  std::string bytes;
  iovec iov{};
  std::promise<int> outcome;
  int calls = 0;

  static void Done(void* arg, int err) {
    auto* row = static_cast<EncodedRow*>(arg);
    if (++row->calls == 1) row->outcome.set_value(err);
  }
};

class InternalTables : public FlatTables {
 protected:
  VekClient* vek() const { return reinterpret_cast<VekClient*>(fileClient); }

  // Rows written by ordinary puts, as the table service got them, then deleted again.
  void Encode(const std::vector<std::string>& keys, std::vector<EncodedRow>& rows) {
    const MiniCluster::Proc put{ProgramId::DBServer, PutProc};
    for (size_t i = 0; i < keys.size(); ++i) {
      cluster.ClearCalls();
      ASSERT_EQ(Put(keys[i], {{"x", keys[i] + "-value"}}).err, 0);
      const auto calls = cluster.Calls(put);
      ASSERT_EQ(calls.size(), 1u);
      const PutRequest request = calls[0].As<PutRequest>();
      ASSERT_EQ(request.compressedrows_size(), 1);
      rows[i].crow = request.compressedrows(0);
      rows[i].bytes = calls[0].data;
      rows[i].iov = {rows[i].bytes.data(), rows[i].bytes.size()};
      uint64_t del = 0;
      ASSERT_EQ(dizVdbCalls.vdbDeleteCreate(Iov(keys[i]), &del), 0);
      ASSERT_EQ(dizVdbCalls.vdbDeleteSetTable(del, Iov(kTable)), 0);
      ASSERT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(del), false), 0);
      Pending deleted;
      ASSERT_EQ(dizVdbCalls.vdbDeleteSend(client, del, &deleted, &deleted.wa), 0);
      ASSERT_EQ(deleted.Wait().err, 0);
    }
  }

  bool Stored(const std::string& key) { return !Get(key).rows.at(0).second.empty(); }
};

TEST_F(InternalTables, ATableOpensIntoAHandleThatKnowsItsFamilies) {
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GetPrimaryFid(table)->SerializeAsString(),
            cluster.Stat(kTable).fid.SerializeAsString());
  EXPECT_FALSE(IsRunnel(table));
  EXPECT_NE(GetFamilyId(vek(), table, "cf"), 0);
  EXPECT_EQ(GetFamilyId(vek(), table, "none"), 0);
  ColumnFamilyScanResponse families;
  EXPECT_EQ(ListColumnFamily(vek(), table, &families), 0);
  EXPECT_EQ(families.cfattrlist_size(), 1);
  GetTableSchemaResponse attrs;
  EXPECT_EQ(GetTableAttr(vek(), table, &attrs), 0);
  FidMsg fid = *GetPrimaryFid(table);
  CloseInode(vek(), table, true);

  InodePlus* again = OpenTableWithFid(vek(), &fid, &err);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(err, 0);
  CloseInode(vek(), again, false);

  EXPECT_EQ(OpenTable(vek(), "/none", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(OpenTable(vek(), "/none", nullptr), nullptr);
}

// A link into another cluster opens the table there, where alone it exists; links that go
// round between two clusters end with ELOOP, and one into a cluster that cannot be reached with
// EHOSTUNREACH, each without a handle.
TEST_F(InternalTables, ATableBehindALinkOpensInTheClusterThatHoldsIt) {
  MiniCluster other({.name = "other"});
  other.CreateTable("/real/t");
  cluster.Symlink("/out", "/vekt/other/real");
  int err = -1;
  InodePlus* table = OpenTable(vek(), "/out/t", &err);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GetPrimaryFid(table)->SerializeAsString(),
            other.Stat("/real/t").fid.SerializeAsString());
  CloseInode(vek(), table, false);

  cluster.Symlink("/ping", "/vekt/other/pong");
  other.Symlink("/pong", "/vekt/mini/ping");
  cluster.Symlink("/nowhere", "/vekt/no.such.cluster/t");
  const struct {
    const char* path;
    int err;
  } kCases[] = {{"/ping/t", ELOOP}, {"/nowhere", EHOSTUNREACH}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    err = -1;
    EXPECT_EQ(OpenTable(vek(), c.path, &err), nullptr);
    EXPECT_EQ(err, c.err);
  }
}

// A batch whose third row cannot be read: the two before it are buffered and complete with their
// flush, the third and the rest are told at once; every row hears exactly once.
TEST_F(InternalTables, EncodedRowsArePutOneByOneOrInBatchesEachHeardOnce) {
  std::vector<EncodedRow> rows(4);
  Encode({"r1", "r2", "r3", "r4"}, rows);
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);

  // A row whose bytes do not hold its key is refused, and its callback is not called.
  iovec shortBytes = {rows[3].bytes.data(), 1};
  rows[3].crow.set_compressedkeylength(2);
  EXPECT_EQ(
      PutRow(vek(), table, 0, &rows[3].crow, &shortBytes, 1, false, EncodedRow::Done, &rows[3]),
      EINVAL);
  EXPECT_EQ(
      PutRow(vek(), table, 0, &rows[3].crow, &shortBytes, 0, false, EncodedRow::Done, &rows[3]),
      EINVAL);
  EXPECT_EQ(rows[3].calls, 0);

  // The rows are counted in the process's statistics as they go.
  const uint64_t counted = GetClientStats()->client.putnumrows;
  std::vector<MultiPutOne> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back({&rows[i].crow, &rows[i].iov, 1, EncodedRow::Done, &rows[i]});
  }
  batch[2].niov = 0;
  batch.push_back({&rows[3].crow, &rows[3].iov, 1, EncodedRow::Done, &rows[3]});
  EXPECT_EQ(
      PutMultiRows(vek(), table, 0, batch.data(), static_cast<int>(batch.size()), false, true),
      EINVAL);
  EXPECT_EQ(rows[2].calls, 1);
  EXPECT_EQ(rows[3].calls, 1);
  EXPECT_EQ(Flush(vek(), table, 0), 0);
  EXPECT_EQ(rows[0].outcome.get_future().get(), 0);
  EXPECT_EQ(rows[1].outcome.get_future().get(), 0);
  EXPECT_EQ(rows[2].outcome.get_future().get(), EINVAL);
  EXPECT_TRUE(Stored("r1"));
  EXPECT_TRUE(Stored("r2"));
  EXPECT_FALSE(Stored("r3"));
  EXPECT_EQ(GetClientStats()->client.putnumrows, counted + 2);
  EXPECT_EQ(PutMultiRows(vek(), table, 0, batch.data(), 0, false, true), 0);

  EncodedRow& third = rows[2];
  EncodedRow fresh;
  fresh.crow = third.crow;
  fresh.bytes = third.bytes;
  fresh.iov = {fresh.bytes.data(), fresh.bytes.size()};
  EXPECT_EQ(PutRow(vek(), table, 0, &fresh.crow, &fresh.iov, 1, false, EncodedRow::Done, &fresh),
            0);
  EXPECT_EQ(Flush(vek(), table, 0), 0);
  EXPECT_EQ(fresh.outcome.get_future().get(), 0);
  EXPECT_EQ(fresh.calls, 1);
  EXPECT_TRUE(Stored("r3"));
  for (const EncodedRow& row : rows) EXPECT_EQ(row.calls, 1);
  CloseInode(vek(), table, true);
}

// A flush names one stream: the rows put for it are sent and heard before it returns, while a row
// of another stream, in a buffer of another tablet, stays buffered until the close sends it. A
// batch without its list of rows is refused before any row is put.
TEST_F(InternalTables, AFlushOfOneStreamSendsThatStreamsRowsAlone) {
  const FidMsg fid = cluster.Stat(kTable).fid;
  cluster.Split(cluster.Tablets(fid)[0].fid(), "m");
  std::vector<EncodedRow> rows(3);
  Encode({"a1", "a2", "z1"}, rows);
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(PutMultiRows(vek(), table, 7, nullptr, 2, false, true), EINVAL);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        PutRow(vek(), table, 7, &rows[i].crow, &rows[i].iov, 1, false, EncodedRow::Done, &rows[i]),
        0);
  }
  EXPECT_EQ(Flush(vek(), table, 42), 0);
  EXPECT_EQ(rows[0].calls + rows[1].calls, 0);
  // The periodic flusher takes a buffer once it is two seconds old at the least.
  const auto made = std::chrono::steady_clock::now();
  ASSERT_EQ(
      PutRow(vek(), table, 9, &rows[2].crow, &rows[2].iov, 1, false, EncodedRow::Done, &rows[2]),
      0);
  EXPECT_EQ(Flush(vek(), table, 7), 0);
  const int otherStreamCalls = rows[2].calls;
  EXPECT_EQ(rows[0].calls, 1);
  EXPECT_EQ(rows[1].calls, 1);
  EXPECT_TRUE(Stored("a1"));
  EXPECT_TRUE(Stored("a2"));
  if (std::chrono::steady_clock::now() - made < std::chrono::seconds(2)) {
    EXPECT_EQ(otherStreamCalls, 0);
  }
  CloseInode(vek(), table, true);
  EXPECT_EQ(rows[2].outcome.get_future().get(), 0);
  EXPECT_TRUE(Stored("z1"));
}

// A flush of a stream waits for the stream's buffers already in flight too, and a failure of one
// of them is its result as a failure of one it sends itself would be.
TEST_F(InternalTables, AFlushOfAStreamHearsTheFailureOfItsBufferInFlight) {
  const FidMsg fid = cluster.Stat(kTable).fid;
  cluster.Split(cluster.Tablets(fid)[0].fid(), "m");
  std::vector<EncodedRow> rows(2);
  Encode({"a1", "z1"}, rows);
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);
  const MiniCluster::Proc put{ProgramId::DBServer, PutProc};
  cluster.ClearCalls();
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  cluster.On(put).Once().EditReply<PutResponse>([gone](PutResponse& reply) {
    gone.wait();
    reply.clear_row_status();
    reply.add_row_status(EACCES);
  });
  ASSERT_EQ(
      PutRow(vek(), table, 7, &rows[0].crow, &rows[0].iov, 1, false, EncodedRow::Done, &rows[0]),
      0);
  // The first flush sends a1, whose reply the stand-in holds back.
  std::thread first([&] { EXPECT_EQ(Flush(vek(), table, 7), EACCES); });
  cluster.WaitForCalls(put, 1);
  ASSERT_EQ(
      PutRow(vek(), table, 7, &rows[1].crow, &rows[1].iov, 1, false, EncodedRow::Done, &rows[1]),
      0);
  // The second finds a1 in flight and z1 open; once z1's request came, it waits for both.
  std::promise<int> second;
  std::thread secondFlush([&] { second.set_value(Flush(vek(), table, 7)); });
  cluster.WaitForCalls(put, 2);
  go.set_value();
  first.join();
  secondFlush.join();
  EXPECT_EQ(second.get_future().get(), EACCES);
  EXPECT_EQ(rows[0].outcome.get_future().get(), EACCES);
  EXPECT_EQ(rows[1].outcome.get_future().get(), 0);
  CloseInode(vek(), table, true);
}

// A row's callback runs on the thread that completes its buffer, which is still in flight until
// the callbacks return: a flush of the row's own stream from there, or the close of a handle of
// its table, waits for the other buffers, not for the one this thread is completing.
TEST_F(InternalTables, AFlushFromARowsCallbackDoesNotWaitForItsOwnBuffer) {
  std::vector<EncodedRow> rows(2);
  Encode({"c1", "c2"}, rows);
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);
  struct FlushingRow {
    std::function<int()> flush;
    std::promise<std::pair<int, int>> outcome;
    static void Done(void* arg, int err) {
      auto* row = static_cast<FlushingRow*>(arg);
      row->outcome.set_value({err, row->flush()});
    }
  };
  InodePlus* other = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(other, nullptr);
  FlushingRow kCases[] = {
      {[&] { return Flush(vek(), table, 7); }, {}},
      {[&] {
         CloseInode(vek(), other, true);
         return 0;
       },
       {}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    FlushingRow& row = kCases[i];
    auto outcome = row.outcome.get_future();
    ASSERT_EQ(
        PutRow(vek(), table, 7, &rows[i].crow, &rows[i].iov, 1, false, FlushingRow::Done, &row), 0);
    // On a thread of its own, which a flush that hung would hold as well.
    std::thread flusher([&] { EXPECT_EQ(Flush(vek(), table, 7), 0); });
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the flush in the row's callback waits for the buffer it completes";
      std::_Exit(1);
    }
    flusher.join();
    EXPECT_EQ(outcome.get(), std::make_pair(0, 0));
  }
  EXPECT_TRUE(Stored("c1"));
  EXPECT_TRUE(Stored("c2"));
  CloseInode(vek(), table, true);
}

// Two tables' buffers completed at once on two flushers, each row's callback flushing the other
// table: neither flush waits for the other's buffer, whose rows are answered and whose end waits
// only for its own callback, which would wait in turn for this one.
TEST_F(InternalTables, RowsCallbacksThatFlushEachOthersTablesBothReturn) {
  const std::string kOther = "/t2";
  {
    uint64_t coldesc = 0;
    ASSERT_EQ(dizVdbCalls.vdbColdescCreate(Iov(kFamily), &coldesc), 0);
    ASSERT_EQ(dizVdbCalls.vdbTableCreate(admin, Iov(kNoSpace), Iov(kOther), &coldesc, 1), 0);
    EXPECT_EQ(dizVdbCalls.vdbColdescDestroy(reinterpret_cast<void*>(coldesc)), 0);
  }
  std::vector<EncodedRow> rows(2);
  Encode({"x1", "x2"}, rows);
  int err = -1;
  InodePlus* tables[2] = {OpenTable(vek(), kTable.c_str(), &err),
                          OpenTable(vek(), kOther.c_str(), &err)};
  ASSERT_NE(tables[0], nullptr);
  ASSERT_NE(tables[1], nullptr);
  struct Crossing {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
  } crossing;
  struct FlushingRow {
    VekClient* vek;
    InodePlus* other;
    Crossing* crossing;
    bool overlapped = false;
    std::promise<std::pair<int, int>> outcome;
    static void Done(void* arg, int err) {
      auto* row = static_cast<FlushingRow*>(arg);
      {
        // Both callbacks run at once, so that each flush finds the other's buffer completing.
        std::unique_lock lock(row->crossing->mutex);
        ++row->crossing->started;
        row->crossing->changed.notify_all();
        row->overlapped = row->crossing->changed.wait_for(
            lock, std::chrono::seconds(10), [&] { return row->crossing->started == 2; });
      }
      row->outcome.set_value({err, Flush(row->vek, row->other, 7)});
    }
  };
  FlushingRow flushing[2] = {{vek(), tables[1], &crossing}, {vek(), tables[0], &crossing}};
  std::future<std::pair<int, int>> outcomes[2];
  for (int i = 0; i < 2; ++i) {
    outcomes[i] = flushing[i].outcome.get_future();
    ASSERT_EQ(PutRow(vek(), tables[i], 7, &rows[i].crow, &rows[i].iov, 1, false, FlushingRow::Done,
                     &flushing[i]),
              0);
  }
  // Each on a thread of its own, which a flush that hung would hold as well.
  std::thread flushers[2] = {std::thread([&] { (void)Flush(vek(), tables[0], 7); }),
                             std::thread([&] { (void)Flush(vek(), tables[1], 7); })};
  for (auto& outcome : outcomes) {
    if (outcome.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      ADD_FAILURE() << "a flush in a row's callback waits for the other completing buffer";
      std::_Exit(1);
    }
  }
  for (std::thread& flusher : flushers) flusher.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(flushing[i].overlapped);
    EXPECT_EQ(outcomes[i].get(), std::make_pair(0, 0));
  }
  EXPECT_TRUE(Stored("x1"));
  for (InodePlus* table : tables) CloseInode(vek(), table, true);
}

// The object-store attribute calls give the table back as every table call does: the rows that
// wait in its put buffers go out before the call returns, not at the next periodic flush.
TEST_F(InternalTables, AttributeCallsSendTheTablesBufferedRows) {
  std::vector<EncodedRow> rows(2);
  Encode({"r1", "r2"}, rows);
  int err = -1;
  InodePlus* table = OpenTable(vek(), kTable.c_str(), &err);
  ASSERT_NE(table, nullptr);
  const FidMsg fid = *GetPrimaryFid(table);
  DizFid tableFid = {fid.cid(), fid.cinum(), fid.uniq()};
  const MiniCluster::Proc put{ProgramId::DBServer, PutProc};
  const std::function<int32_t()> kCalls[] = {
      [&] {
        Pending pending;
        DizAttrsWA wa{};
        return dizVdbCalls.vdbGetObjStoreAttrs(client, &tableFid, &pending, &wa, 0);
      },
      [&] { return dizVdbZsiCalls.vdbZsiTableSetAsOLT(admin, Iov(kNoSpace), Iov(kTable)); },
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t sent = cluster.Count(put);
    ASSERT_EQ(
        PutRow(vek(), table, 0, &rows[i].crow, &rows[i].iov, 1, false, EncodedRow::Done, &rows[i]),
        0);
    EXPECT_EQ(kCalls[i](), 0);
    EXPECT_EQ(cluster.Count(put), sent + 1);
    EXPECT_EQ(rows[i].outcome.get_future().get(), 0);
  }
  CloseInode(vek(), table, false);
}

}  // namespace
}  // namespace vekt::fs

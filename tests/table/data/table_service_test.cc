// The calls against the mini cluster's table service, which reads rows and cells with code of its
// own, and opens and seals rows with a cipher library of its own.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/arena.h"
#include "base/byte_order.h"
#include "base/iov_array.h"
#include "cluster/containers/cid_cache.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_rows.h"
#include "table/data/put_rows.h"
#include "table/data/row_updates.h"
#include "table/data/table_ref.h"
#include "table/data/tablet_sync.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// The first reply is dropped after the put reached the server, so the client sends it again. The
// retry has to repeat the sealed bytes, and the row must read back with exactly the cells that
// were put.
TEST(SealedRows, APutSentTwiceWithTheSameBytesComesBackAsItWasPut) {
  MiniCluster cluster({.secure = true});
  TestClient client(cluster);
  const std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.wireSecure = true});
  const FidMsg& tablet = tablets[0].fid();
  InodeRef inode =
      client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
  ASSERT_TRUE(inode);
  inode->encryptOnWire = true;
  const TableRef table{.inode = *inode};

  // One row of exactly 8192 bytes: its key, then one family's cells.
  std::string value(8000, 'v');
  std::string data;
  PutRequest request =
      TableClient::PutOf(tablet, {{"a", {{1, TableClient::Cells("c", value, 5)}}}}, data);
  // The first encoding serves only to measure. Whatever key and cell framing added to the 8000
  // bytes is taken off again, so the value ends up at 8192 less that overhead. The assertion below
  // confirms that the framing did not change with the longer value.
  value.resize(value.size() + 8192 - data.size(), 'w');
  const std::string cells = TableClient::Cells("c", value, 5);
  request = TableClient::PutOf(tablet, {{"a", {{1, cells}}}}, data);
  ASSERT_EQ(data.size(), 8192u);

  // Has to be in place before the put. It applies to one call only, so the second try gets its
  // answer and the put succeeds.
  cluster.On(PutProc).Once().DropReply();
  const iovec rows = {data.data(), data.size()};
  PutResponse reply;
  ASSERT_EQ(DBPutRPC(*client, table, tablet, &request, &reply, {&rows, 1}), 0);
  const std::vector<MiniCluster::ObservedCall> sent = cluster.Calls(PutProc);
  ASSERT_EQ(sent.size(), 2u);
  // A full 8192 bytes of rows plus the cipher's 32, which makes the sealed payload run just past
  // one page.
  EXPECT_EQ(sent[0].data.size(), 8224u);
  EXPECT_EQ(sent[1].data, sent[0].data);
  // The request must match as well as the data, since it describes that data: a sealed length or
  // key that changed between tries would no longer fit the repeated bytes.
  EXPECT_EQ(sent[1].request, sent[0].request);
  EXPECT_EQ(sent[0].As<PutRequest>().encryptedlength(), 8224u);
  EXPECT_EQ(reply.row_status_size(), 1);
  EXPECT_EQ(reply.row_status(0), 0);

  // Row "b" was never put, yet the reply has an entry for each key asked for, in request order, so
  // "a" is rows(0).
  GetRequest get = TableClient::GetOf(tablet, {"a", "b"});
  GetResponse got;
  // Passed to the get for the block's memory, so it must live as long as `block` is read.
  Arena arena;
  iovec block = {};
  ASSERT_EQ(DBGetRPC(*client, table, tablet, &get, &got, &block, &arena), 0);
  EXPECT_TRUE(got.has_getkey());
  ASSERT_EQ(got.rows_size(), 2);
  ASSERT_EQ(got.rows(0).row_status(), 0);
  ASSERT_EQ(got.rows(0).values_size(), 1);
  const GetResponse_Row& row = got.rows(0);
  // Offset and length come from the reply, so they are held against the block before a string is
  // built from them. The row's bytes are its cells alone; the key that was part of the put is not
  // in the block.
  ASSERT_LE(row.offset() + row.values(0).length(), block.iov_len);
  EXPECT_EQ(
      std::string(static_cast<const char*>(block.iov_base) + row.offset(), row.values(0).length()),
      cells);
}

// Both tablets in one container, so that one server answers for both.
TEST(SealedRows, AMultiTabletGetCutsASealedBlockIntoOnePartPerTablet) {
  MiniCluster cluster({.secure = true});
  TestClient client(cluster);
  // The first table exists only to obtain a container id, which is then given for both tablets of
  // the second one.
  const uint32_t cid = cluster.CreateTable("/scratch")[0].fid().cid();
  const std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.splitKeys = {"m"}, .containers = {cid, cid}, .wireSecure = true});
  ASSERT_EQ(tablets.size(), 2u);
  InodeRef inode =
      client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
  ASSERT_TRUE(inode);
  inode->encryptOnWire = true;
  const TableRef table{.inode = *inode};

  const std::string early = TableClient::Cells("c", "early", 5);
  const std::string late = TableClient::Cells("c", std::string(3000, 'l'), 5);
  // Each tablet gets its row by a put of its own: "a" sorts before the split key "m", "x" after
  // it.
  for (const auto& [tablet, key, cells] :
       {std::tuple(tablets[0].fid(), "a", early), std::tuple(tablets[1].fid(), "x", late)}) {
    std::string data;
    PutRequest put = TableClient::PutOf(tablet, {{key, {{1, cells}}}}, data);
    const iovec rows = {data.data(), data.size()};
    PutResponse done;
    ASSERT_EQ(DBPutRPC(*client, table, tablet, &put, &done, {&rows, 1}), 0);
  }

  MultiTabletGetRequest request;
  *request.add_requests() = TableClient::GetOf(tablets[0].fid(), {"a", "b"});
  *request.add_requests() = TableClient::GetOf(tablets[1].fid(), {"x"});
  MultiTabletGetResponse reply;
  IovArray parts;
  Arena arena;
  int serverId = 0;
  int err = 0;
  // The multi-tablet call takes no single tablet but a binding chosen by the caller. One looked up
  // by the shared container serves both requests.
  RpcBinding* binding = client->GetCidCache().GetBinding(cid, true, &serverId, &err, false);
  ASSERT_NE(binding, nullptr);
  ASSERT_EQ(DBMultiTabletGetRPC(*client, table, &request, &reply, &parts, &arena, binding), 0);
  EXPECT_TRUE(reply.has_multitabletgetkey());
  // There is one part per tablet asked, not per row: three keys were requested, but from two
  // tablets.
  ASSERT_EQ(parts.niovs(), 2);
  const auto partOf = [&](int i) {
    return std::string(static_cast<const char*>(parts.iov(i)->iov_base), parts.iov(i)->iov_len);
  };
  // Part 0 is exactly the cells of "a", so the missing row "b" contributed no bytes.
  EXPECT_EQ(partOf(0), early);
  EXPECT_EQ(partOf(1), late);
  // The offset counts from the start of the tablet's own part. Counted from the start of the whole
  // block it would be the length of `early`.
  EXPECT_EQ(reply.responses(1).rows(0).offset(), 0u);
}

// The wire has no request id, so the server cannot tell a second try from a new increment, append
// or check-and-put: one whose reply was lost is reported as failed, never sent again.
TEST(TableService, ARowUpdateWhoseReplyWasLostFailsAndIsCarriedOutOnce) {
  MiniCluster cluster;
  TestClient client(cluster);
  const std::vector<minicluster::TabletRecord> tablets = cluster.CreateTable("/t");
  const FidMsg& tablet = tablets[0].fid();
  InodeRef inode =
      client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
  ASSERT_TRUE(inode);
  const TableRef table{.inode = *inode};
  // Looks at the cluster's stored row directly, not through the client, so a change carried out
  // twice would show. It yields the first cell of the first column, or an empty string if the row
  // has none.
  const auto stored = [&](const char* key) {
    const auto row = cluster.Row(tablets[0].table(), key);
    if (!row || row->families().empty() || row->families(0).columns().empty()) return std::string();
    return row->families(0).columns(0).cells(0).payload();
  };

  IncrementRequest increment;
  increment.set_key("counter");
  Qualifier* column = increment.mutable_constraint()->add_qualifiers();
  column->set_family(1);
  column->add_qualifiers("n");
  increment.add_amount(5);
  IncrementResponse incremented;
  // Only the first reply is lost. A second try would be answered and the call would report
  // success, so the positive error and the count of one together show that none was made.
  cluster.On(IncrementProc).Once().DropReply();
  EXPECT_GT(DBIncrementRPC(*client, table, tablet, &increment, &incremented), 0);
  EXPECT_EQ(cluster.Count(IncrementProc), 1u);
  // Carried out twice, the counter would stand at 10.
  EXPECT_EQ(LoadLittleEndian<int64_t>(stored("counter").data()), 5);

  AppendRequest append;
  append.set_key("row");
  column = append.mutable_constraint()->add_qualifiers();
  column->set_family(1);
  column->add_qualifiers("a");
  append.add_values("old");
  AppendResponse appended;
  cluster.On(AppendProc).Once().DropReply();
  EXPECT_GT(DBAppendRPC(*client, table, tablet, &append, &appended), 0);
  EXPECT_EQ(cluster.Count(AppendProc), 1u);
  // A second append would have left "oldold". The value is also what the check-and-put below
  // compares with, so the order of these steps matters.
  EXPECT_EQ(stored("row"), "old");

  const std::string cells = TableClient::Cells("a", "new", int64_t{1} << 50);
  std::string data;
  // Used only as an encoder: its description of the row's families goes into the check-and-put,
  // and the put itself is not sent.
  const PutRequest encoded = TableClient::PutOf(tablet, {{"row", {{1, cells}}}}, data);
  CheckAndPutRequest swap;
  swap.set_key("row");
  swap.set_family(1);
  swap.set_qualifier("a");
  swap.set_value("old");
  *swap.mutable_putfamilies() = encoded.compressedrows(0).families();
  swap.set_putdata(cells);
  // The checksum covers the key followed by the cells, although `putdata` holds the cells alone
  // and the key travels in its own field.
  swap.set_putcrc(TableClient::Checksum("row" + cells));
  CheckAndPutResponse swapped;
  cluster.On(CheckAndPutProc).Once().DropReply();
  // A repeat would compare with "old" after the first had already stored "new", and so would
  // report a mismatch for a swap that took place.
  EXPECT_GT(DBCheckAndPutRPC(*client, table, tablet, &swap, &swapped), 0);
  EXPECT_EQ(cluster.Count(CheckAndPutProc), 1u);
  EXPECT_EQ(stored("row"), "new");
}

// The server judges a range by its own replicas; the client's rule for a whole table is stricter
// (JudgeIndexSync).
TEST(TableService, TheSyncCheckReportsTheOldestReplicatedPutAndEndsAtATabletChange) {
  MiniCluster cluster;
  TestClient client(cluster);
  const std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.splitKeys = {"m"}});
  const FidMsg& tablet = tablets[0].fid();
  // The existing replica times are cleared first so that exactly two remain. Both 120 and 110 are
  // at or past the put at 100, so the server calls the range caught up and reports the smaller;
  // for the same numbers JudgeIndexSync says not caught up, with 10 to wait.
  cluster.EditTablet(tablet, [](minicluster::TabletRecord& record) {
    record.set_lastputtime(100);
    record.clear_replicatimes();
    record.add_replicatimes(120);
    record.add_replicatimes(110);
  });
  InodeRef inode =
      client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
  ASSERT_TRUE(inode);
  const TableRef table{.inode = *inode};

  TabletBucketReplTimeRequest request;
  *request.mutable_tabletfid() = tablet;
  request.set_startkey("a");
  request.set_endkey("c");
  ASSERT_EQ(client->AddCredentials(request.mutable_creds()), 0);  // The tracker's user.
  TabletBucketReplTimeResponse reply;
  ASSERT_EQ(DBCheckTabletSyncStateRPC(*client, table, &request, &reply), 0);
  EXPECT_EQ(reply.timestamp(), 110);
  EXPECT_TRUE(reply.replicacaughtup());

  cluster.ClearCalls();
  // The tablet asked ends at the split key "m", so a start at "x" lies outside it. ERANGE goes
  // straight back to the caller after a single call, which leaves it to the caller to move on to
  // another tablet.
  request.set_startkey("x");
  EXPECT_EQ(DBCheckTabletSyncStateRPC(*client, table, &request, &reply), ERANGE);
  EXPECT_EQ(cluster.Count(TabletBucketReplTimeRequestProc), 1u);
}

}  // namespace
}  // namespace vekt::fs

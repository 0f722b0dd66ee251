// The flat table interface of an embedding server, reached only through dizVdbCalls and
// dizVdbZsiCalls, against a mini cluster: its refusals, round trips of every kind of request, and
// what its completions hand the server.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/embed/table_flat.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/embed_tables/flat_rig.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Every entry that reads a length refuses one past 2^31-1 rather than cut it, and a create so
// refused writes no handle; so do a multiget of no keys and a send with no callback to call.
TEST_F(FlatTables, RefusesLongBytesNoKeysAndSendsThatCouldNotCallBack) {
  static const std::string kKey = "k";
  iovec huge = Iov(kKey);
  huge.iov_len = (size_t{1} << 32) + 1;  // Cut to 32 bits, it would be a key of one byte.
  iovec past = Iov(kKey);
  past.iov_len = size_t{INT32_MAX} + 1;
  const iovec ok = Iov(kKey);
  for (const iovec& bad : {huge, past}) {
    SCOPED_TRACE(bad.iov_len);
    constexpr uint64_t kUntouched = 77;
    uint64_t made = kUntouched;
    for (DizVdbKeyCreate create :
         {dizVdbCalls.vdbPutCreate, dizVdbCalls.vdbDeleteCreate, dizVdbCalls.vdbGetCreate,
          dizVdbZsiCalls.vdbZsiPutCreate, dizVdbZsiCalls.vdbZsiDeleteCreate}) {
      EXPECT_EQ(create(bad, &made), EINVAL);
    }
    EXPECT_EQ(dizVdbCalls.vdbColdescCreate(bad, &made), EINVAL);
    iovec* keys[] = {const_cast<iovec*>(&ok), const_cast<iovec*>(&bad)};
    EXPECT_EQ(dizVdbCalls.vdbMultiGetCreate(keys, 2, &made), EINVAL);
    EXPECT_EQ(made, kUntouched);

    uint64_t put = 0;
    ASSERT_EQ(dizVdbCalls.vdbPutCreate(ok, &put), 0);
    EXPECT_EQ(dizVdbCalls.vdbPutSetTableName(put, bad), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbPutAddColumn(put, ok, ok, bad), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbPutAddTsColumn(put, bad, ok, ok, 5), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbPutAddDeleteColumn(put, ok, bad), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbPutDestroy(reinterpret_cast<void*>(put)), 0);
    uint64_t get = 0;
    ASSERT_EQ(dizVdbCalls.vdbGetCreate(ok, &get), 0);
    EXPECT_EQ(dizVdbCalls.vdbGetSetFilter(get, bad), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbGetAddColumn(get, bad, ok), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbGetDestroy(reinterpret_cast<void*>(get)), 0);
    uint64_t scanner = 0;
    ASSERT_EQ(dizVdbCalls.vdbScannerCreate(client, &scanner), 0);
    EXPECT_EQ(dizVdbCalls.vdbScannerSetStartRowKey(scanner, bad), EINVAL);
    EXPECT_EQ(dizVdbCalls.vdbScannerAddFilter(scanner, bad), EINVAL);
    std::promise<int> gone;
    EXPECT_EQ(dizVdbCalls.vdbScannerDestroy(reinterpret_cast<void*>(scanner), Fulfil, &gone), 0);
    EXPECT_EQ(gone.get_future().get(), 0);
  }
  uint64_t made = 0;
  iovec* one[] = {const_cast<iovec*>(&ok)};
  EXPECT_EQ(dizVdbCalls.vdbMultiGetCreate(one, 0, &made), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbMultiGetCreate(one, -1, &made), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbMultiGetCreate(nullptr, 1, &made), EINVAL);
  EXPECT_EQ(made, 0u);

  // With no callback in its table, or no record, a send sends nothing and the request stays the
  // server's to destroy.
  uint64_t put = 0;
  ASSERT_EQ(dizVdbCalls.vdbPutCreate(ok, &put), 0);
  ASSERT_EQ(dizVdbCalls.vdbPutSetTableName(put, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbPutAddColumn(put, Iov(kFamily), ok, ok), 0);
  Pending pending;
  EXPECT_EQ(dizVdbCalls.vdbPutSend(client, put, &pending, nullptr), EINVAL);
  dizVdbZsiCalls.cgoCallback = nullptr;  // A put's callback is the other table's.
  EXPECT_EQ(dizVdbZsiCalls.vdbZsiPutSend(client, put, &pending.zsi, &pending), EINVAL);
  dizVdbCalls.cgoCallback = nullptr;
  EXPECT_EQ(dizVdbCalls.vdbPutSend(client, put, &pending, &pending.wa), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbDeleteSend(client, put, &pending, &pending.wa), EINVAL);
  uint64_t get = 0;
  ASSERT_EQ(dizVdbCalls.vdbGetCreate(ok, &get), 0);
  EXPECT_EQ(dizVdbCalls.vdbGetSend(client, get, &pending, &pending.wa), EINVAL);
  EXPECT_EQ(pending.seen.calls, 0);
  EXPECT_EQ(dizVdbCalls.vdbPutDestroy(reinterpret_cast<void*>(put)), 0);
  EXPECT_EQ(dizVdbCalls.vdbGetDestroy(reinterpret_cast<void*>(get)), 0);
  EXPECT_FALSE(cluster.Row(cluster.Stat(kTable).fid, kKey).has_value());
}

// A request that fails at once is called back on the server's thread before its send returns,
// exactly once, and destroyed by the library (ASan would see a second destroy or a leak).
TEST_F(FlatTables, ARequestWithoutTableIsCalledBackAtOnceAndDestroyed) {
  const std::string key = "k";
  uint64_t put = 0;
  ASSERT_EQ(dizVdbCalls.vdbPutCreate(Iov(key), &put), 0);
  Pending putPending;
  EXPECT_EQ(dizVdbCalls.vdbPutSend(client, put, &putPending, &putPending.wa), 0);
  uint64_t get = 0;
  ASSERT_EQ(dizVdbCalls.vdbGetCreate(Iov(key), &get), 0);
  Pending getPending;
  EXPECT_EQ(dizVdbCalls.vdbGetSend(client, get, &getPending, &getPending.wa), 0);
  for (Pending* p : {&putPending, &getPending}) {
    EXPECT_EQ(p->seen.calls, 1);
    EXPECT_EQ(p->seen.err, EINVAL);
    EXPECT_EQ(p->seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(p->seen.rows.empty());
  }
}

// Rows written through the flat puts come back through a get, a multiget and a scan, each row by
// reference with its key and cells; a delete removes one; the table's schema version comes with
// every result.
TEST_F(FlatTables, PutsGetsMultigetsScansAndDeletesRoundTrip) {
  const Completion put = Put("a", {{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(put.err, 0);
  EXPECT_EQ(put.calls, 1);
  EXPECT_NE(put.thread, std::this_thread::get_id());
  EXPECT_EQ(Put("b", {{"x", "3"}}).err, 0);
  EXPECT_EQ(Put("c", {{"x", "4"}}).err, 0);

  const Completion got = Get("a");
  EXPECT_EQ(got.err, 0);
  EXPECT_THAT(got.rows, ElementsAre(Pair("a", ElementsAre("cf:x=1", "cf:y=2"))));
  EXPECT_EQ(got.schemaVn, put.schemaVn);
  // A row that is not there is one record without cells.
  EXPECT_THAT(Get("zz").rows, ElementsAre(Pair(testing::_, testing::IsEmpty())));

  const std::string keyC = "c", keyNone = "n", keyA = "a";
  iovec ivC = Iov(keyC), ivNone = Iov(keyNone), ivA = Iov(keyA);
  iovec* keys[] = {&ivC, &ivNone, &ivA};
  uint64_t multiget = 0;
  ASSERT_EQ(dizVdbCalls.vdbMultiGetCreate(keys, 3, &multiget), 0);
  ASSERT_EQ(dizVdbCalls.vdbMultiGetSetTableName(multiget, Iov(kTable)), 0);
  const std::string qualifier = "x";
  ASSERT_EQ(dizVdbCalls.vdbMultiGetAddColumn(multiget, 2, Iov(kFamily), Iov(qualifier)), 0);
  Pending many;
  ASSERT_EQ(dizVdbCalls.vdbMultiGetSend(client, multiget, &many, &many.wa), 0);
  const Completion multi = many.Wait();
  EXPECT_EQ(multi.err, 0);
  EXPECT_EQ(multi.schemaVn, put.schemaVn);
  ASSERT_EQ(multi.rows.size(), 3u);
  EXPECT_THAT(multi.rows[0].second, ElementsAre("cf:x=4"));
  EXPECT_TRUE(multi.rows[1].second.empty());
  EXPECT_THAT(multi.rows[2].second, ElementsAre("cf:x=1"));

  uint64_t del = 0;
  ASSERT_EQ(dizVdbCalls.vdbDeleteCreate(Iov(keyC), &del), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteSetTable(del, Iov(kTable)), 0);
  Pending deleted;
  ASSERT_EQ(dizVdbCalls.vdbDeleteSend(client, del, &deleted, &deleted.wa), 0);
  EXPECT_EQ(deleted.Wait().err, 0);

  // Two rows a batch: a, b, then an empty batch ends the scan; the scanner outlives each batch.
  uint64_t scanner = 0;
  ASSERT_EQ(dizVdbCalls.vdbScannerCreate(client, &scanner), 0);
  ASSERT_EQ(dizVdbCalls.vdbScannerSetTable(scanner, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbScannerSetMaxRows(reinterpret_cast<void*>(scanner), 2), 0);
  std::vector<std::vector<std::string>> batches;
  for (int i = 0; i < 3; ++i) {
    Pending batch;
    ASSERT_EQ(dizVdbCalls.vdbScannerNext(scanner, &batch, &batch.wa), 0);
    const Completion done = batch.Wait();
    EXPECT_EQ(done.err, 0);
    std::vector<std::string> keysSeen;
    for (const auto& row : done.rows) keysSeen.push_back(row.first);
    batches.push_back(keysSeen);
    if (keysSeen.empty()) break;
  }
  EXPECT_THAT(batches, ElementsAre(ElementsAre("a", "b"), testing::IsEmpty()));
  std::promise<int> gone;
  EXPECT_EQ(dizVdbCalls.vdbScannerDestroy(reinterpret_cast<void*>(scanner), Fulfil, &gone), 0);
  EXPECT_EQ(gone.get_future().get(), 0);
}

// A table that another client removes and makes again at its path is found afresh: the stale
// reply to the first put or get drops the connection's table and the path's cached lookup, so the
// retry reaches the new table, and so does what follows, also after an expire.
TEST_F(FlatTables, ATableMadeAgainAtItsPathIsReachedAfterTheStaleReply) {
  ASSERT_EQ(Put("a", {{"x", "old"}}).err, 0);

  cluster.Remove(kTable);
  cluster.CreateTable(kTable, {.families = {{1, kFamily}}});
  EXPECT_EQ(Put("b", {{"x", "new"}}).err, 0);
  EXPECT_THAT(Get("b").rows, ElementsAre(Pair("b", ElementsAre("cf:x=new"))));

  cluster.Remove(kTable);
  cluster.CreateTable(kTable, {.families = {{1, kFamily}}});
  const Completion fresh = Get("b");
  EXPECT_EQ(fresh.err, 0);
  EXPECT_THAT(fresh.rows, ElementsAre(Pair(testing::_, testing::IsEmpty())));
  ASSERT_EQ(Put("a", {{"x", "newer"}}).err, 0);

  EXPECT_EQ(dizVdbCalls.vdbTableExpire(admin, Iov(kNoSpace), Iov(kTable)), 0);
  const Completion expired = Get("a");
  EXPECT_EQ(expired.err, 0);
  EXPECT_THAT(expired.rows, ElementsAre(Pair("a", ElementsAre("cf:x=newer"))));
}

// An object-store put that asks for a version id hears the id the index gave its row through the
// object-store table's callback; one that does not ask completes with 0 and no id. An
// object-store delete is sent as any delete and heard through the other table.
TEST_F(FlatTables, ObjectStorePutsCarryTheirVersionIdsToTheirOwnCallback) {
  std::vector<Completion> outcomes;
  for (bool generate : {true, false}) {
    const std::string key = generate ? "obj" : "plain";
    uint64_t put = 0;
    ASSERT_EQ(dizVdbZsiCalls.vdbZsiPutCreate(Iov(key), &put), 0);
    ASSERT_EQ(dizVdbCalls.vdbPutSetTableName(put, Iov(kTable)), 0);
    const std::string qualifier = "size", value = "12345678";
    ASSERT_EQ(dizVdbCalls.vdbPutAddColumn(put, Iov(kFamily), Iov(qualifier), Iov(value)), 0);
    ASSERT_EQ(dizVdbZsiCalls.vdbZsiPutSetGenVersionId(reinterpret_cast<void*>(put), generate), 0);
    ASSERT_EQ(dizVdbZsiCalls.vdbZsiPutSetMinSnapId(reinterpret_cast<void*>(put), 42), 0);
    ASSERT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(put), false), 0);
    Pending pending;
    // The record comes before the argument here.
    ASSERT_EQ(dizVdbZsiCalls.vdbZsiPutSend(client, put, &pending.zsi, &pending), 0);
    outcomes.push_back(pending.Wait());
  }
  EXPECT_EQ(outcomes[0].err, 0);
  ASSERT_TRUE(outcomes[0].hasVersion);
  EXPECT_EQ(outcomes[0].version.size(), 10u);
  EXPECT_EQ(outcomes[1].err, 0);
  EXPECT_FALSE(outcomes[1].hasVersion);
  const FidMsg table = cluster.Stat(kTable).fid;
  EXPECT_TRUE(cluster.Row(table, "obj#W" + outcomes[0].version).has_value());
  EXPECT_TRUE(cluster.Row(table, "plain").has_value());
  // Both went to the index service, with the row's smallest snapshot id.
  const auto requests = cluster.Requests<PutRequest>({ProgramId::ZSIServer, 1});
  ASSERT_EQ(requests.size(), 2u);
  for (const PutRequest& request : requests) {
    ASSERT_EQ(request.compressedrows_size(), 1);
    EXPECT_EQ(request.compressedrows(0).minsnapid(), 42u);
  }

  const std::string key = "plain";
  uint64_t del = 0;
  ASSERT_EQ(dizVdbZsiCalls.vdbZsiDeleteCreate(Iov(key), &del), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteSetTable(del, Iov(kTable)), 0);
  Pending deleted;
  dizVdbZsiCalls.cgoCallback = nullptr;
  ASSERT_EQ(dizVdbCalls.vdbDeleteSend(client, del, &deleted, &deleted.wa), 0);
  EXPECT_EQ(deleted.Wait().err, 0);
  EXPECT_FALSE(cluster.Row(table, "plain").has_value());
}

// A put that the table layer completes with success but no result was applied: the server hears
// 0 (an object-store put with no version id), so that it does not redo an index action; its
// record keeps the schema version it held. A failure without a result is heard as it came. Each
// completion destroys its put (ASan would see a leak).
TEST_F(FlatTables, APutCompletedWithoutAResultIsHeardAsApplied) {
  const std::string key = "k";
  const struct {
    int32_t err;
    bool indexPut;
  } kCases[] = {{0, true}, {EIO, true}, {0, false}, {EIO, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.err) + (c.indexPut ? " object-store put" : " put"));
    uint64_t put = 0;
    ASSERT_EQ(
        (c.indexPut ? dizVdbZsiCalls.vdbZsiPutCreate : dizVdbCalls.vdbPutCreate)(Iov(key), &put),
        0);
    Pending pending;
    pending.wa.cbarg = &pending;
    pending.wa.schemaVn = 7;
    pending.zsi.cbarg = &pending;
    pending.zsi.schemaVn = 7;
    pending.zsi.version = {&pending, 3};
    if (c.indexPut) {
      VdbZsiPutCallback(c.err, nullptr, reinterpret_cast<hb_mutation_t>(put), nullptr,
                        &pending.zsi);
    } else {
      VdbPutCallback(c.err, nullptr, reinterpret_cast<hb_mutation_t>(put), nullptr, &pending.wa);
    }
    EXPECT_EQ(pending.seen.calls, 1);
    EXPECT_EQ(pending.seen.err, c.err);
    EXPECT_EQ(pending.seen.schemaVn, 7u);
    if (c.indexPut) {
      EXPECT_FALSE(pending.seen.hasVersion);
      EXPECT_EQ(pending.zsi.version.iov_len, 0u);
    }
  }
}

// A connection that cannot be made leaves the server no handle and no client to follow.
TEST_F(FlatTables, AFailedConnectionDeliversNoHandles) {
  uint64_t failed = 7;
  uint64_t failedClient = 7;
  char unknown[] = "no.such.cluster";
  EXPECT_NE(dizVdbCalls.vdbConnectionCreate(unknown, nullptr, &failed, &failedClient), 0);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(failedClient, 0u);
}

// Table administration names tables by NUL-terminated texts whatever iov_len says.
TEST_F(FlatTables, AdministrationReadsNamesAsTexts) {
  iovec name = Iov(kTable);
  name.iov_len = 0;
  EXPECT_EQ(dizVdbCalls.vdbTableExists(admin, Iov(kNoSpace), name), 0);
  EXPECT_EQ(dizVdbCalls.vdbTableIsOLT(admin, Iov(kNoSpace), name), DizVdbNotOlt);
  const std::string other = "/u";
  EXPECT_EQ(dizVdbCalls.vdbTableExists(admin, Iov(kNoSpace), Iov(other)), ENOENT);
  uint64_t coldesc = 0;
  EXPECT_EQ(dizVdbCalls.vdbTableCreate(admin, Iov(kNoSpace), Iov(other), &coldesc, -1), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbTableDelete(admin, Iov(kNoSpace), name), 0);
  EXPECT_EQ(dizVdbCalls.vdbTableExists(admin, Iov(kNoSpace), name), ENOENT);
}

}  // namespace
}  // namespace vekt::fs

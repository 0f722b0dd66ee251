// What the flat setters make of a multiget, a scan and a delete, and the table administration of
// families and of the connection's open tables, through dizVdbCalls against a mini cluster.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "api/embed/table_flat.h"
#include "api/table/runtime/mutation_handle.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/embed_tables/flat_rig.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

const MiniCluster::Proc kTableGet{ProgramId::DBServer, GetProc};

// A family "hist" that keeps five versions, beside the rig's "cf".
class FlatShapes : public FlatTables {
 protected:
  void SetUp() override {
    FlatTables::SetUp();
    ASSERT_EQ(ChangeFamily(dizVdbCalls.vdbTableAddColumnFamily, kHistory, 5), 0);
  }

  // Adds or modifies family `name` of the table, keeping `maxVersions` versions.
  int ChangeFamily(DizVdbTableFamily change, const std::string& name, int32_t maxVersions) {
    uint64_t coldesc = 0;
    EXPECT_EQ(dizVdbCalls.vdbColdescCreate(Iov(name), &coldesc), 0);
    EXPECT_EQ(dizVdbCalls.vdbColdescSetMaxVersions(reinterpret_cast<void*>(coldesc), maxVersions),
              0);
    const int err = change(admin, Iov(kNoSpace), Iov(kTable), coldesc);
    EXPECT_EQ(dizVdbCalls.vdbColdescDestroy(reinterpret_cast<void*>(coldesc)), 0);
    return err;
  }

  // The versions most kept of each family of the stored table, by name.
  std::vector<std::pair<std::string, int32_t>> Families() {
    std::vector<std::pair<std::string, int32_t>> families;
    const minicluster::TableRecord table = cluster.Table(cluster.Stat(kTable).fid);
    for (const auto& family : table.families()) {
      ColumnFamilyAttr attr;
      attr.ParseFromString(family.attr());
      families.emplace_back(family.name(), attr.schfamily().maxversions());
    }
    return families;
  }

  // Cells of `family`:`qualifier` in row `key`, one per (timestamp, value).
  void PutVersions(const std::string& key, const std::string& family, const std::string& qualifier,
                   const std::vector<std::pair<int64_t, std::string>>& versions) {
    for (const auto& [ts, value] : versions) {
      uint64_t put = 0;
      ASSERT_EQ(dizVdbCalls.vdbPutCreate(Iov(key), &put), 0);
      ASSERT_EQ(dizVdbCalls.vdbPutSetTableName(put, Iov(kTable)), 0);
      ASSERT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(put), false), 0);
      ASSERT_EQ(dizVdbCalls.vdbPutAddTsColumn(put, Iov(family), Iov(qualifier), Iov(value), ts), 0);
      Pending pending;
      ASSERT_EQ(dizVdbCalls.vdbPutSend(client, put, &pending, &pending.wa), 0);
      ASSERT_EQ(pending.Wait().err, 0);
    }
  }

  // Each batch of a scan until the empty one, as the rows' keys, after `shape` set the scanner.
  std::vector<std::vector<std::string>> Scan(const std::function<void(uint64_t)>& shape,
                                             std::vector<Completion>* batches = nullptr) {
    uint64_t scanner = 0;
    EXPECT_EQ(dizVdbCalls.vdbScannerCreate(client, &scanner), 0);
    EXPECT_EQ(dizVdbCalls.vdbScannerSetTable(scanner, Iov(kTable)), 0);
    shape(scanner);
    std::vector<std::vector<std::string>> keys;
    for (int i = 0; i < 10; ++i) {
      Pending batch;
      EXPECT_EQ(dizVdbCalls.vdbScannerNext(scanner, &batch, &batch.wa), 0);
      const Completion done = batch.Wait();
      EXPECT_EQ(done.err, 0);
      if (done.rows.empty()) break;
      keys.emplace_back();
      for (const auto& row : done.rows) keys.back().push_back(row.first);
      if (batches != nullptr) batches->push_back(done);
    }
    std::promise<int> gone;
    EXPECT_EQ(dizVdbCalls.vdbScannerDestroy(reinterpret_cast<void*>(scanner), Fulfil, &gone), 0);
    EXPECT_EQ(gone.get_future().get(), 0);
    return keys;
  }

  const std::string kHistory = "hist";
};

// A family added comes with the settings of its descriptor and takes cells; modified, it keeps
// the new settings. Adding one that is there or modifying one that is not fails and changes none.
TEST_F(FlatShapes, FamiliesAreAddedAndModified) {
  EXPECT_THAT(Families(), testing::Contains(Pair(kHistory, 5)));
  EXPECT_EQ(ChangeFamily(dizVdbCalls.vdbTableModifyColumnFamily, kHistory, 2), 0);
  EXPECT_THAT(Families(), testing::Contains(Pair(kHistory, 2)));
  const auto before = Families();
  EXPECT_NE(ChangeFamily(dizVdbCalls.vdbTableAddColumnFamily, kHistory, 7), 0);
  EXPECT_NE(ChangeFamily(dizVdbCalls.vdbTableModifyColumnFamily, "none", 3), 0);
  EXPECT_EQ(Families(), before);
  PutVersions("r", kHistory, "q", {{1, "one"}});
  EXPECT_THAT(Get("r").rows, ElementsAre(Pair("r", ElementsAre("hist:q=one"))));
}

// Each get of a multiget keeps its own shape: so many versions, the one at a timestamp, those in
// a range, a filter's; the 64-bit setters and the table's own agree.
TEST_F(FlatShapes, MultigetSettersShapeEachGet) {
  PutVersions("v", kHistory, "q", {{10, "a"}, {20, "b"}, {30, "c"}, {40, "d"}});
  const std::string key = "v";
  iovec k = Iov(key);
  iovec* keys[] = {&k, &k, &k, &k, &k, &k, &k};
  uint64_t multiget = 0;
  ASSERT_EQ(dizVdbCalls.vdbMultiGetCreate(keys, 7, &multiget), 0);
  ASSERT_EQ(dizVdbCalls.vdbMultiGetSetTableName(multiget, Iov(kTable)), 0);
  void* const asPointer = reinterpret_cast<void*>(multiget);
  EXPECT_EQ(VdbMultiGetSetMaxVersions(multiget, 1, 3), 0);
  EXPECT_EQ(VdbMultiGetSetTimeStamp(multiget, 2, 20), 0);
  EXPECT_EQ(VdbMultiGetSetMaxVersions(multiget, 3, 5), 0);
  EXPECT_EQ(VdbMultiGetSetTimeRange(multiget, 3, 20, 40), 0);  // From 20, before 40.
  EXPECT_EQ(dizVdbCalls.vdbMultiGetSetNumVersions(asPointer, 4, 2), 0);
  EXPECT_EQ(dizVdbCalls.vdbMultiGetSetTimeStamp(asPointer, 5, 30), 0);
  const std::string keyOnly = "KeyOnlyFilter()";
  EXPECT_EQ(dizVdbCalls.vdbMultiGetSetFilter(multiget, 6, Iov(keyOnly)), 0);
  // An index past the gets, and a filter that does not parse, are refused.
  EXPECT_EQ(VdbMultiGetSetMaxVersions(multiget, 7, 2), EINVAL);
  EXPECT_EQ(VdbMultiGetSetTimeStamp(multiget, 7, 2), EINVAL);
  EXPECT_EQ(VdbMultiGetSetTimeRange(multiget, 7, 1, 2), EINVAL);
  const std::string broken = "NoSuchFilter(";
  EXPECT_EQ(dizVdbCalls.vdbMultiGetSetFilter(multiget, 0, Iov(broken)), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbMultiGetSetFilter(multiget, 7, Iov(keyOnly)), EINVAL);
  Pending pending;
  ASSERT_EQ(dizVdbCalls.vdbMultiGetSend(client, multiget, &pending, &pending.wa), 0);
  const Completion got = pending.Wait();
  ASSERT_EQ(got.err, 0);
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : got.rows) cells.push_back(row.second);
  EXPECT_THAT(cells,
              ElementsAre(ElementsAre("hist:q=d"), ElementsAre("hist:q=d", "hist:q=c", "hist:q=b"),
                          ElementsAre("hist:q=b"), ElementsAre("hist:q=c", "hist:q=b"),
                          ElementsAre("hist:q=d", "hist:q=c"), ElementsAre("hist:q=c"),
                          ElementsAre("hist:q=")));
}

// A scan keeps to its columns and its range, and an open scan goes on from the row it is told.
TEST_F(FlatShapes, ScannerColumnsRangeAndNextRow) {
  for (const std::string key : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(Put(key, {{"x", key + "x"}, {"y", key + "y"}}).err, 0);
  }
  const std::string x = "x", b = "b", d = "d";
  std::vector<Completion> batches;
  EXPECT_THAT(Scan(
                  [&](uint64_t scanner) {
                    EXPECT_EQ(dizVdbCalls.vdbScannerAddColumn(scanner, Iov(kFamily), Iov(x)), 0);
                    EXPECT_EQ(dizVdbCalls.vdbScannerSetStartRowKey(scanner, Iov(b)), 0);
                    EXPECT_EQ(dizVdbCalls.vdbScannerSetEndRowKey(scanner, Iov(d)), 0);
                  },
                  &batches),
              ElementsAre(ElementsAre("b", "c")));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].rows,
              ElementsAre(Pair("b", ElementsAre("cf:x=bx")), Pair("c", ElementsAre("cf:x=cx"))));

  // One row a batch: after "a", the scan is sent on from "d".
  uint64_t scanner = 0;
  ASSERT_EQ(dizVdbCalls.vdbScannerCreate(client, &scanner), 0);
  ASSERT_EQ(dizVdbCalls.vdbScannerSetTable(scanner, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbScannerSetMaxRows(reinterpret_cast<void*>(scanner), 1), 0);
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    Pending batch;
    ASSERT_EQ(dizVdbCalls.vdbScannerNext(scanner, &batch, &batch.wa), 0);
    const Completion done = batch.Wait();
    ASSERT_EQ(done.err, 0);
    if (done.rows.empty()) break;
    for (const auto& row : done.rows) seen.push_back(row.first);
    if (i == 0) {
      EXPECT_EQ(dizVdbCalls.vdbScannerSetNextRowKey(scanner, Iov(d)), 0);
    }
  }
  EXPECT_THAT(seen, ElementsAre("a", "d", "e"));
  const std::string empty;
  EXPECT_EQ(dizVdbCalls.vdbScannerSetNextRowKey(scanner, Iov(empty)), EINVAL);
  std::promise<int> gone;
  EXPECT_EQ(dizVdbCalls.vdbScannerDestroy(reinterpret_cast<void*>(scanner), Fulfil, &gone), 0);
  EXPECT_EQ(gone.get_future().get(), 0);
}

// A delete of one column at a timestamp removes that column's versions up to it and nothing else;
// a negative timestamp is refused.
TEST_F(FlatShapes, DeleteOfAColumnUpToATimestamp) {
  PutVersions("r", kHistory, "q", {{10, "a"}, {20, "b"}, {30, "c"}});
  PutVersions("r", kHistory, "p", {{10, "keep"}});
  const std::string key = "r", q = "q";
  uint64_t refused = 0;
  ASSERT_EQ(dizVdbCalls.vdbDeleteCreate(Iov(key), &refused), 0);
  EXPECT_EQ(dizVdbCalls.vdbDeleteAddColumn(refused, Iov(kHistory), Iov(q), -1), EINVAL);
  EXPECT_EQ(dizVdbCalls.vdbDeleteDestroy(reinterpret_cast<void*>(refused)), 0);

  uint64_t del = 0;
  ASSERT_EQ(dizVdbCalls.vdbDeleteCreate(Iov(key), &del), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteSetTable(del, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteAddColumn(del, Iov(kHistory), Iov(q), 20), 0);
  Pending deleted;
  ASSERT_EQ(dizVdbCalls.vdbDeleteSend(client, del, &deleted, &deleted.wa), 0);
  EXPECT_EQ(deleted.Wait().err, 0);

  uint64_t get = 0;
  ASSERT_EQ(dizVdbCalls.vdbGetCreate(Iov(key), &get), 0);
  ASSERT_EQ(dizVdbCalls.vdbGetSetTableName(get, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbGetSetNumVersions(reinterpret_cast<void*>(get), 5), 0);
  Pending pending;
  ASSERT_EQ(dizVdbCalls.vdbGetSend(client, get, &pending, &pending.wa), 0);
  EXPECT_THAT(pending.Wait().rows, ElementsAre(Pair("r", ElementsAre("hist:p=keep", "hist:q=c"))));
}

// Whether the handle behind a put or delete lets it wait in a put buffer. The sanitizer's check
// of the cast and the access would need the class's type information, which the shared object does
// not export.
__attribute__((no_sanitize("vptr"))) bool Bufferable(uint64_t mutation) {
  db::VektDBHandle* const handle =
      db::FindLive(reinterpret_cast<void*>(mutation), db::CKind::kMutation);
  return static_cast<db::VektDBMutationHandle*>(handle)->bufferable;
}

// In object-store mode every put and delete made from then on is unbuffered, sent as it is
// applied; one made before keeps the default, and the server may still change either.
TEST_F(FlatShapes, ObjectStoreModeMakesTheMutationsMadeAfterItUnbuffered) {
  const std::string key = "k";
  uint64_t before = 0;
  ASSERT_EQ(dizVdbCalls.vdbPutCreate(Iov(key), &before), 0);
  dizVdbZsiCalls.vdbZsiSetProcAsCorra();
  std::vector<uint64_t> after(4);
  ASSERT_EQ(dizVdbCalls.vdbPutCreate(Iov(key), &after[0]), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteCreate(Iov(key), &after[1]), 0);
  ASSERT_EQ(dizVdbZsiCalls.vdbZsiPutCreate(Iov(key), &after[2]), 0);
  ASSERT_EQ(dizVdbZsiCalls.vdbZsiDeleteCreate(Iov(key), &after[3]), 0);
  EXPECT_TRUE(Bufferable(before));
  for (const uint64_t mutation : after) EXPECT_FALSE(Bufferable(mutation));
  ASSERT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(after[0]), true), 0);
  EXPECT_TRUE(Bufferable(after[0]));
  after.push_back(before);
  for (const uint64_t mutation : after) {
    EXPECT_EQ(dizVdbCalls.vdbPutDestroy(reinterpret_cast<void*>(mutation)), 0);
  }
}

// Expiring a table that a get is using leaves the get to finish; the next get opens the table
// again. A name that is no table's path is refused.
TEST_F(FlatShapes, ExpiringAnOpenTable) {
  EXPECT_EQ(Put("a", {{"x", "1"}}).err, 0);
  EXPECT_EQ(dizVdbCalls.vdbTableExpire(admin, Iov(kNoSpace), Iov(kTable)), 0);
  const std::string key = "a";
  uint64_t get = 0;
  ASSERT_EQ(dizVdbCalls.vdbGetCreate(Iov(key), &get), 0);
  ASSERT_EQ(dizVdbCalls.vdbGetSetTableName(get, Iov(kTable)), 0);
  const MiniCluster::Gate gate = cluster.On(kTableGet).Once().Hold();
  Pending held;
  ASSERT_EQ(dizVdbCalls.vdbGetSend(client, get, &held, &held.wa), 0);
  gate.WaitFor(1);
  EXPECT_EQ(dizVdbCalls.vdbTableExpire(admin, Iov(kNoSpace), Iov(kTable)), 0);
  gate.Open();
  EXPECT_THAT(held.Wait().rows, ElementsAre(Pair("a", ElementsAre("cf:x=1"))));
  EXPECT_THAT(Get("a").rows, ElementsAre(Pair("a", ElementsAre("cf:x=1"))));
  const std::string relative = "t";
  EXPECT_EQ(dizVdbCalls.vdbTableExpire(admin, Iov(kNoSpace), Iov(relative)), EINVAL);
}

}  // namespace
}  // namespace vekt::fs

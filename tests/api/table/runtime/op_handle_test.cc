// Preparing an operation on the sending thread: the table it holds, its families resolved and
// put in the order the encoders need, and the re-queue after a stale table.
#include "api/table/runtime/op_handle.h"

#include <gmock/gmock.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/thread_pool.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_schema.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"
#include "tests/support/test_client.h"

namespace vekt::db {
namespace {

using fs::MiniCluster;
using fs::VektCRowConstraint;

MiniCluster::Proc Walk() { return {fs::ProgramId::FileServer, fs::PathWalkPlusProc}; }

// An operation that only says when a worker ran it.
class Probe final : public VektDBOpHandle {
 public:
  explicit Probe(VektDBClientHandle* client) : VektDBOpHandle(GET) { vdbClient = client; }
  void doWork() override { ran.set_value(); }
  std::promise<void> ran;
};

class OpHandle : public testing::Test {
 protected:
  OpHandle() {
    EXPECT_EQ(fs::VektThreadPool::Init(), 0);
    cluster.CreateTable("/t", {.families = {{3, "f3"}, {7, "f7"}}});
  }
  ~OpHandle() override {
    client->enqueueDestroyCall([](int32_t, hb_client_t, void*) {}, nullptr);
    conn->shutdown();
  }

  int64_t Holds(std::string_view path) { return conn->EntryForTest(path).first; }

  MiniCluster cluster;
  fs::TestClient vek{cluster};
  std::unique_ptr<VektDBConnectionHandle> conn =
      std::make_unique<VektDBConnectionHandle>(vek.get(), nullptr);
  VektDBClientHandle* client = conn->getClientHandle();
};

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Families by id; within one, qualifiers as unsigned bytes with a prefix first, then newest first;
// for a mutation only, each run of one qualifier marked at its ends.
TEST_F(OpHandle, PreparationOrdersFamiliesAndCellsForTheEncoders) {
  for (const bool isMutation : {false, true}) {
    SCOPED_TRACE(isMutation);
    VektCRowConstraint rc;
    rc.addColumn("f7", 2, Bytes("x"), 1, false, 0, nullptr, 0);
    const struct {
      const char* qualifier;
      int64_t ts;
    } kCells[] = {{"b", 1}, {"a", 5}, {"ab", 1}, {"a", 9}};
    rc.addColumn("f3", 2, nullptr, 0, false, 0, nullptr, 0);
    fs::VektCColumnFamily* f3 = rc.findFamily("f3", 2);
    for (const auto& cell : kCells) {
      auto* kv = new fs::VektCKeyValue(Bytes(cell.qualifier), strlen(cell.qualifier), false);
      kv->setTimeStamp(cell.ts);
      f3->addKeyValue(kv);
    }
    fs::ScopedUser restore;
    fs::ThreadUser::Set(4242, std::vector<uint32_t>{4242});
    const fs::CapturedUser before = fs::ThreadUser::Capture();

    Probe op(client);
    VektCRowConstraint* rcs[] = {nullptr, &rc};
    ASSERT_EQ(op.prepareForEnqueue("/t", rcs, isMutation), 0);
    EXPECT_EQ(fs::ThreadUser::Capture(), before);
    EXPECT_EQ(Holds("/t"), 1);

    ASSERT_EQ(rc.getNumColumnFamilies(), 2u);
    EXPECT_EQ(rc.getColumnFamily(0)->getFamilyId(), 3);
    EXPECT_EQ(rc.getColumnFamily(1)->getFamilyId(), 7);
    struct Seen {
      std::string qualifier;
      int64_t ts;
      bool first, last;
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (uint32_t i = 0; i < f3->getCellCount(); ++i) {
      const fs::VektCKeyValue* kv = f3->getKeyValue(i);
      seen.push_back(
          {std::string(reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength()),
           kv->getTimeStamp(), kv->getFirstCell(), kv->getLastCell()});
    }
    const std::vector<Seen> expected = {{"a", 9, true, !isMutation},
                                        {"a", 5, !isMutation, true},
                                        {"ab", 1, true, true},
                                        {"b", 1, true, true}};
    EXPECT_EQ(seen, expected);
    op.ReleaseTable();
    EXPECT_EQ(Holds("/t"), 0);
  }
}

TEST_F(OpHandle, AFailedPreparationHoldsNothingAndKeepsTheEarlierTable) {
  Probe op(client);
  VektCRowConstraint empty;
  VektCRowConstraint* none[] = {&empty};
  ASSERT_EQ(op.prepareForEnqueue("/t", none, false), 0);  // No families: only the table.
  VektDBTableInode* const earlier = op.vdbInode;

  VektCRowConstraint unknown;
  unknown.addColumn("f3", 2, nullptr, 0, false, 0, nullptr, 0);
  unknown.addColumn("nope", 4, nullptr, 0, false, 0, nullptr, 0);
  VektCRowConstraint* rcs[] = {&unknown};
  const size_t walks = cluster.Count(Walk());
  const struct {
    const char* name;
    int err;
  } kCases[] = {{"/t", ENOENT}, {"unmapped", EINVAL}, {"/missing", ENOENT}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op.prepareForEnqueue(c.name, rcs, false), c.err);
    EXPECT_EQ(op.vdbInode, earlier);
    EXPECT_EQ(Holds("/t"), 1);
  }
  EXPECT_EQ(unknown.getColumnFamily(0)->getFamilyId(), 3);  // Resolved before the failure.
  // The unmapped name and the cached table reach no server; the missing table does.
  EXPECT_EQ(cluster.Count(Walk()), walks + 1);
  op.ReleaseTable();
}

// The re-queue opens the table again by the path it was opened with, whatever the inode calls it.
TEST_F(OpHandle, ARequeueOpensTheSamePathAgainAndQueuesTheHandle) {
  std::string longPath;
  for (int i = 0; i < 5; ++i) longPath += "/" + std::string(60, 'a' + i);
  cluster.MakeDir(longPath);
  longPath += "/t";
  cluster.MakeDir("/d1/d2");
  for (const std::string& path : {std::string("/d1/d2/t"), longPath}) {
    SCOPED_TRACE(path.size());
    cluster.CreateTable(path, {.families = {{3, "f3"}}});
    VektCRowConstraint rc;
    rc.addColumn("f3", 2, nullptr, 0, false, 0, nullptr, 0);
    VektCRowConstraint* rcs[] = {&rc};
    Probe op(client);
    ASSERT_EQ(op.prepareForEnqueue(path, rcs, false), 0);
    VektDBTableInode* const old = op.vdbInode;

    ASSERT_EQ(op.reenqueueHandle(rcs, false), 0);
    op.ran.get_future().get();
    EXPECT_NE(op.vdbInode, old);  // The old entry left the cache, and a new one was opened.
    EXPECT_EQ(conn->EntryForTest(path), std::make_pair(int64_t{1}, VektDBTableInode::STATE_VALID));
    op.ReleaseTable();
    std::string why;
    EXPECT_TRUE(conn->CheckCacheForTest(&why)) << why;
  }
}

TEST_F(OpHandle, TheRetryIsUsedOnceInAHandlesLife) {
  VektCRowConstraint* rcs[] = {nullptr};
  Probe op(client);
  ASSERT_EQ(op.prepareForEnqueue("/t", rcs, false), 0);
  int err = EIO;
  EXPECT_FALSE(op.retryIfStale(&err, rcs, false));  // Not stale: no retry taken.
  EXPECT_EQ(op.retryCount, 0);
  err = ESTALE;
  EXPECT_TRUE(op.retryIfStale(&err, rcs, false));
  op.ran.get_future().get();
  EXPECT_EQ(op.retryCount, 1);
  EXPECT_FALSE(op.retryIfStale(&err, rcs, false));
  EXPECT_EQ(err, ESTALE);
  op.ReleaseTable();
}

// A thread keeps the ids that its last rows' families found, to resolve the next row's without
// the schema's lookup: each refresh or reset of the table's cached families must be seen by the
// next row, whose families' ids are those of the families as they are now.
TEST_F(OpHandle, AFamilyIdKeptFromAnEarlierRowFollowsTheCachedFamilies) {
  const auto idOf = [&](Probe& op, int* err, const char* path = "/t") {
    VektCRowConstraint rc;
    rc.addColumn("f3", 2, Bytes("x"), 1, false, 0, nullptr, 0);
    VektCRowConstraint* rcs[] = {&rc};
    *err = op.prepareForEnqueue(path, rcs, /*isMutation=*/true);
    if (*err == 0) op.ReleaseTable();
    return rc.getColumnFamily(0)->getFamilyId();
  };
  Probe op(client);
  int err = -1;
  // Another table's family of the same name, in turn on the same thread, has its own id.
  cluster.CreateTable("/u", {.families = {{5, "f3"}}});
  for (const auto& [path, id] : {std::pair{"/t", 3}, {"/u", 5}, {"/t", 3}, {"/u", 5}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(idOf(op, &err, path), id);
    ASSERT_EQ(err, 0);
  }
  VektCRowConstraint* none[] = {nullptr};
  ASSERT_EQ(op.prepareForEnqueue("/t", none, false), 0);
  fs::Inode& table = *op.vdbInode->getInode();
  fs::TableSchema& schema = vek->SchemaOf(table);
  fs::TableAdmin admin(*vek.get());
  // The family made again under its name takes a new id at the server.
  ASSERT_EQ(admin.DeleteColumnFamily(table.primaryFid(), "f3"), 0);
  ASSERT_EQ(admin.CreateColumnFamily(table.primaryFid(), "f3", fs::ColumnFamilyAttr(), nullptr), 0);
  EXPECT_EQ(idOf(op, &err), 3);  // Until the client refreshes, it has the old one.
  ASSERT_EQ(schema.UpdateSchema(), 0);
  int32_t renewed = 0;
  ASSERT_EQ(schema.GetFamilyId("f3", &renewed), 0);
  ASSERT_NE(renewed, 3);
  EXPECT_EQ(idOf(op, &err), renewed);
  EXPECT_EQ(err, 0);

  // A reset empties the cache: the next row lists the families again.
  schema.Reset();
  const size_t listings = cluster.Count({fs::ProgramId::DBServer, fs::ColumnFamilyScanProc});
  EXPECT_EQ(idOf(op, &err), renewed);
  EXPECT_EQ(cluster.Count({fs::ProgramId::DBServer, fs::ColumnFamilyScanProc}), listings + 1);

  // A family gone at the server and from the refreshed cache is no row's any more.
  ASSERT_EQ(admin.DeleteColumnFamily(table.primaryFid(), "f3"), 0);
  ASSERT_EQ(schema.UpdateSchema(), 0);
  (void)idOf(op, &err);
  EXPECT_EQ(err, ENOENT);
  op.ReleaseTable();
}

}  // namespace
}  // namespace vekt::db

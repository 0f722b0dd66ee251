// Operations on replication descriptors, against the mini cluster.
#include <gmock/gmock.h>
#include <vekt/table_replication.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/api_rig.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

// Drives the C client's replication calls and checks both what reaches the table service and what
// comes back through the callbacks. The fixture owns one descriptor for a source and a destination
// table, and its Run helper blocks on a promise passed as callback context, so an asynchronous
// call reads like a plain one. Tests of refusals and overlapping operations hold their own
// promises, because they look at one outcome while another is still open. Rules set on the mini
// cluster hold, fail or edit the server's answers. A descriptor is busy from queuing until its
// callback has it back.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

using DescCall = int32_t (*)(vdb_admin_t, vdb_repl_desc_t,
                             void (*)(int32_t, hb_admin_t, hb_repl_desc_t, void*), void*);

// What one callback was given.
struct DescCalled {
  int32_t err;
  hb_admin_t admin;
  hb_repl_desc_t rp;
};

// The context is a promise, so this may run once per promise: a second callback would throw from
// set_value. That makes a doubled callback show up instead of passing unseen.
void Record(int32_t err, hb_admin_t admin, hb_repl_desc_t rp, void* extra) {
  static_cast<std::promise<DescCalled>*>(extra)->set_value({err, admin, rp});
}

// Each test starts with two tables and a descriptor that already names them, so a test sets just
// the options it is about.
class ReplicationAdmin : public TableApi {
 protected:
  void SetUp() override {
    TableApi::SetUp();
    // The family numbers matter: requests carry numbers rather than names, so "cf" is expected as
    // family 2 on the wire.
    cluster.CreateTable("/src", {.families = {{1, "default"}, {2, "cf"}}});
    cluster.CreateTable("/dst");
    ASSERT_EQ(vdb_create_repl(&rp), 0);
    ASSERT_EQ(vdb_repl_set_src(rp, src.c_str()), 0);
    ASSERT_EQ(vdb_repl_set_dst(rp, dst.c_str()), 0);
  }
  void TearDown() override {
    // A test that lets a callback destroy the descriptor sets the field to null, which keeps it
    // from being destroyed twice.
    if (rp != nullptr) {
      EXPECT_EQ(vdb_repl_destory_config(rp), 0);
    }
    TableApi::TearDown();
  }

  // Runs the call and waits for its callback, which must give the descriptor back.
  int32_t Run(DescCall call) {
    // The promise lives on this stack frame, which is sound because get() does not return before
    // the callback has filled it.
    std::promise<DescCalled> done;
    // A zero here means that the outcome comes through the callback, even when the operation
    // fails. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(call(admin, rp, Record, &done), 0);
    const DescCalled called = done.get_future().get();
    EXPECT_EQ(called.admin, admin);
    EXPECT_EQ(called.rp, rp);
    return called.err;
  }

  // Reads the table record straight from the cluster, not through the client under test, so a
  // wrong listing cannot hide a wrong write. The record keeps each replica as serialized bytes,
  // which are parsed here.
  std::vector<TableReplicaDesc> Replicas(std::string_view path) {
    std::vector<TableReplicaDesc> out;
    const minicluster::TableRecord table = cluster.Table(cluster.Stat(path).fid);
    for (const std::string& bytes : table.replicas()) {
      out.emplace_back().ParseFromString(bytes);
    }
    return out;
  }

  // The direct-copy report of every set-up reply.
  void ReportDirectCopy(DirectCopyInfo info) {
    cluster.On(Table(TableReplicaAddWithCopyProc))
        .EditReply<TableReplicaAddResponse>(
            [info](TableReplicaAddResponse& reply) { reply.set_dcinfo(info); });
  }

  // These are fields so that the pointers given to the setters outlive the queued operation. A
  // test that assigns a new path calls the setter again, because the assignment may move the text.
  std::string src = "/src";
  std::string dst = "/dst";
  vdb_repl_desc_t rp = nullptr;
};

TEST_F(ReplicationAdmin, AddAndEditSendOnlyWhatWasSet) {
  // Added as b, then a, under one family: the request must group them in a single entry for family
  // 2 with the qualifiers in sorted order.
  ASSERT_EQ(vdb_repl_add_col(rp, "cf:b", 4), 0);
  ASSERT_EQ(vdb_repl_add_col(rp, "cf:a", 4), 0);
  ASSERT_EQ(vdb_repl_set_cmprs(rp, lz4), 0);
  // Setting false differs from not setting at all. The field must be present with the value false,
  // while pause, sync and encryption, which were not touched, must be absent.
  ASSERT_EQ(vdb_repl_set_throttle(rp, false), 0);
  ASSERT_EQ(Run(vdb_admin_repl_add_replica), 0);

  std::vector<TableReplicaDesc> replicas = Replicas("/src");
  ASSERT_EQ(replicas.size(), 1U);
  const TableReplicaDesc& added = replicas[0];
  EXPECT_EQ(added.clustername(), cluster.name());
  EXPECT_EQ(added.tablepath(), "/dst");
  EXPECT_EQ(added.replicaclassname(), "VektDB");
  EXPECT_EQ(added.tableuuid(), cluster.Table(cluster.Stat("/dst").fid).uuid());
  ASSERT_EQ(added.qualifiers_size(), 1);
  EXPECT_EQ(added.qualifiers(0).family(), 2);
  EXPECT_THAT(added.qualifiers(0).qualifiers(), ElementsAre("a", "b"));
  EXPECT_EQ(added.compressonwire(), FCT_LZ4);
  EXPECT_TRUE(added.has_throttle());
  EXPECT_FALSE(added.throttle());
  EXPECT_FALSE(added.has_ispaused());
  EXPECT_FALSE(added.has_synchronous());
  EXPECT_FALSE(added.has_encryptonwire());
  // The same descriptor runs again unchanged, so the replica it names is already there.
  EXPECT_EQ(Run(vdb_admin_repl_add_replica), VDB_REPL_REPLICA_EXISTS);

  // An edit names the replica beside its changes, and moves it to the new replica.
  cluster.CreateTable("/moved");
  // Drops the columns of the add, so that the edit is expected to carry no qualifiers.
  ASSERT_EQ(vdb_repl_clear_col(rp), 0);
  ASSERT_EQ(vdb_repl_set_pause(rp, true), 0);
  ASSERT_EQ(vdb_repl_set_cmprs(rp, static_cast<hb_compression_type_t>(1)), 0);
  const std::string moved = "/moved";
  ASSERT_EQ(vdb_repl_set_new_replica(rp, moved.c_str()), 0);
  ASSERT_EQ(Run(vdb_admin_repl_edit_replica), 0);
  const std::vector<TableReplicaEditRequest> edits =
      cluster.Requests<TableReplicaEditRequest>(Table(TableReplicaEditProc));
  ASSERT_EQ(edits.size(), 1U);
  // The old path finds the replica to edit, while the nested descriptor holds the new path and
  // uuid.
  EXPECT_EQ(edits[0].replicatablepath(), "/dst");
  // Clearing the columns must not be taken as a request to replicate every family.
  EXPECT_FALSE(edits[0].allowallcfs());
  EXPECT_EQ(edits[0].replica().tablepath(), "/moved");
  EXPECT_EQ(edits[0].replica().tableuuid(), cluster.Table(cluster.Stat("/moved").fid).uuid());
  EXPECT_TRUE(edits[0].replica().ispaused());
  EXPECT_FALSE(edits[0].replica().has_compressonwire());  // No such compression.
  EXPECT_EQ(edits[0].replica().qualifiers_size(), 0);
  replicas = Replicas("/src");
  // Still one entry: the edit changed the stored replica in place and did not add a second.
  ASSERT_EQ(replicas.size(), 1U);
  EXPECT_EQ(replicas[0].tablepath(), "/moved");
  EXPECT_TRUE(replicas[0].ispaused());
}

// Covers the set-up twice: once with the server's unedited answer, which fails after the request
// was sent, and once with a reply that reports direct copy as enabled.
TEST_F(ReplicationAdmin, SetUpAsksForTheCopyAndNeedsItEnabled) {
  ASSERT_EQ(vdb_repl_set_sync(rp, true), 0);
  // The table service makes the replica: it need not exist.
  dst = "/new";
  ASSERT_EQ(vdb_repl_set_dst(rp, dst.c_str()), 0);
  // The error comes from the reply, not from a check beforehand, which is why the request can
  // still be found below.
  EXPECT_EQ(Run(vdb_admin_repl_auto_setup), VDB_REPL_NO_DIRECT_COPY);
  const std::vector<TableReplicaAddRequest> sent =
      cluster.Requests<TableReplicaAddRequest>(Table(TableReplicaAddWithCopyProc));
  ASSERT_EQ(sent.size(), 1U);
  // The replica is asked for in a waiting state, so that replication does not start before the
  // copy.
  EXPECT_EQ(sent[0].desc().rstate(), REPLICA_STATE_WAIT_TILL_BULKLOAD);
  EXPECT_EQ(sent[0].desc().tablepath(), "/new");
  EXPECT_TRUE(sent[0].desc().synchronous());
  // Sent whether or not they were set.
  EXPECT_TRUE(sent[0].autosetupinfo().has_multimaster());
  EXPECT_TRUE(sent[0].autosetupinfo().has_useexistingreplica());

  ReportDirectCopy(DC_ENABLED);
  // A fresh destination keeps this attempt apart from whatever the first one left behind.
  dst = "/other";
  ASSERT_EQ(vdb_repl_set_dst(rp, dst.c_str()), 0);
  EXPECT_EQ(Run(vdb_admin_repl_auto_setup), 0);
}

// Runs a table of failing operations through Run, which also proves that each call was accepted
// and that its error arrived by callback with the descriptor.
TEST_F(ReplicationAdmin, FailuresOfTheWorker) {
  // The full form of "/src". The two texts differ, so the same-table cases pass only if the tables
  // are compared by more than the path as typed.
  const std::string same = "/vekt/" + cluster.name() + "/src";
  // A cluster name of 5000 characters makes a path beyond what a new replica may have; it must be
  // reported as invalid rather than cut.
  const std::string tooLong = "/vekt/" + std::string(5000, 'c') + "/dst";
  struct Case {
    const char* name;
    DescCall call;
    std::function<void()> arrange;
    int32_t err;
  };
  // Returns a step to run later. It keeps the bare pointer, which works because the cases pass
  // string literals.
  const auto column = [this](const char* text) {
    return [this, text] { ASSERT_EQ(vdb_repl_add_col(rp, text, strlen(text)), 0); };
  };
  const auto bulkLoad = [this] {
    cluster.On(Table(GetTableSchemaProc))
        .EditReply<GetTableSchemaResponse>(
            [](GetTableSchemaResponse& reply) { reply.mutable_attr()->set_bulkload(true); });
  };
  const std::vector<Case> cases = {
      {"unknown family", vdb_admin_repl_add_replica, column("nope:q"), VDB_REPL_NO_COLUMN},
      {"unknown family", vdb_admin_repl_auto_setup, column("nope"), VDB_REPL_NO_COLUMN},
      {"unknown family", vdb_admin_repl_edit_replica, column("nope"), VDB_REPL_NO_COLUMN},
      {"bulk load", vdb_admin_repl_add_replica, bulkLoad, VDB_REPL_BULKLOAD},
      {"attributes fail", vdb_admin_repl_add_replica,
       [this] { cluster.On(Table(GetTableSchemaProc)).Fail(EIO); }, EIO},
      {"same table", vdb_admin_repl_add_replica, [&] { dst = same; }, VDB_REPL_SAME_TABLE},
      {"same table", vdb_admin_repl_edit_replica, [&] { dst = same; }, VDB_REPL_SAME_TABLE},
      {"no source", vdb_admin_repl_auto_setup, [&] { src = "/missing"; }, VDB_REPL_SOURCE_INVALID},
      {"no replica", vdb_admin_repl_add_replica, [&] { dst = "/missing"; },
       VDB_REPL_REPLICA_INVALID},
      {"no new replica", vdb_admin_repl_edit_replica,
       [this] { ASSERT_EQ(vdb_repl_set_new_replica(rp, "/missing"), 0); },
       VDB_REPL_NEW_REPLICA_INVALID},
      {"new replica too long", vdb_admin_repl_edit_replica,
       [&] { ASSERT_EQ(vdb_repl_set_new_replica(rp, tooLong.c_str()), 0); },
       VDB_REPL_NEW_REPLICA_INVALID},
      {"no such replica", vdb_admin_repl_edit_replica, [] {}, ENOENT},
      {"old server", vdb_admin_repl_add_replica,
       [this] { cluster.On(Table(TableReplicaAddProc)).Reject(); }, VDB_REPL_NOT_SUPPORTED},
      {"old server", vdb_admin_repl_edit_replica,
       [this] { cluster.On(Table(TableReplicaEditProc)).Reject(); }, VDB_REPL_NOT_SUPPORTED},
      // Direct copy is what a set-up is for, and it cannot be enabled on a server without it.
      {"old server", vdb_admin_repl_auto_setup,
       [this] { cluster.On(Table(TableReplicaAddWithCopyProc)).Reject(); },
       VDB_REPL_NO_DIRECT_COPY},
  };
  // Each round starts from a clean state, as rules, columns, a new replica or changed paths of one
  // case would otherwise decide the result of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster.ClearRules();
    ASSERT_EQ(vdb_repl_destory_config(rp), 0);
    ASSERT_EQ(vdb_create_repl(&rp), 0);
    src = "/src";
    dst = "/dst";
    // Runs before the setters below, since some cases work by changing src or dst, and after the
    // descriptor is made anew, since others change that.
    c.arrange();
    ASSERT_EQ(vdb_repl_set_src(rp, src.c_str()), 0);
    ASSERT_EQ(vdb_repl_set_dst(rp, dst.c_str()), 0);
    EXPECT_EQ(Run(c.call), c.err);
  }
  cluster.ClearRules();
  // A failed operation must leave no trace: after all the cases the source has no replica.
  EXPECT_TRUE(Replicas("/src").empty());
}

// Checks errors that are found before anything is queued. The callback has already run when the
// call returns, and the descriptor can be used again.
TEST_F(ReplicationAdmin, RefusalsCallBackOnTheCallersThreadAndLeaveTheDescriptorIdle) {
  // Without a callback there is no one to tell, so this error is the return value itself. The
  // cases below return 0 and report through the callback.
  EXPECT_EQ(vdb_admin_repl_add_replica(admin, rp, nullptr, nullptr), EINVAL);
  vdb_repl_desc_t bare = nullptr;
  ASSERT_EQ(vdb_create_repl(&bare), 0);
  // Each setting is accepted alone; it is the pair that an automatic set-up refuses, in the last
  // case.
  ASSERT_EQ(vdb_repl_set_mmaster(rp, true), 0);
  ASSERT_EQ(vdb_repl_desc_set_use_existing_replica(rp, true), 0);
  // Carries its own handles, as a null admin or descriptor is what some cases are about, and the
  // callback must give back exactly what was passed.
  struct Case {
    DescCall call;
    vdb_admin_t admin;
    vdb_repl_desc_t rp;
    int32_t err;
  };
  const Case cases[] = {
      {vdb_admin_repl_add_replica, nullptr, rp, EINVAL},
      {vdb_admin_repl_edit_replica, admin, nullptr, EINVAL},
      {hb_admin_repl_auto_setup, admin, bare, EINVAL},
      {vdb_admin_repl_auto_setup, admin, rp, VDB_REPL_MULTIMASTER_EXISTING},
  };
  for (const Case& c : cases) {
    std::promise<DescCalled> done;
    EXPECT_EQ(c.call(c.admin, c.rp, Record, &done), 0);
    auto called = done.get_future();
    // A wait of zero seconds does not give a worker time to finish, so the outcome must be there
    // already.
    ASSERT_EQ(called.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const DescCalled got = called.get();
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.admin, c.admin);
    EXPECT_EQ(got.rp, c.rp);
  }
  // The refused set-up was stopped in the client and sent nothing.
  EXPECT_EQ(cluster.Count(Table(TableReplicaAddWithCopyProc)), 0);
  // Once it has its tables, the bare descriptor is accepted.
  ASSERT_EQ(vdb_repl_set_src(bare, src.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_dst(bare, dst.c_str()), 0);
  std::promise<DescCalled> done;
  // Had the refusal left the descriptor marked as busy, this would end with VDB_REPL_IN_FLIGHT.
  ASSERT_EQ(hb_admin_repl_add_replica(admin, bare, Record, &done), 0);
  EXPECT_EQ(done.get_future().get().err, 0);
  EXPECT_EQ(vdb_repl_destory_config(bare), 0);
}

// A second operation waits for the first to give the descriptor back; the first keeps its own
// callback and context.
TEST_F(ReplicationAdmin, AnOperationInFlightRefusesTheNext) {
  const MiniCluster::Gate gate = cluster.On(Table(TableReplicaAddProc)).Hold();
  std::promise<DescCalled> added;
  ASSERT_EQ(vdb_admin_repl_add_replica(admin, rp, Record, &added), 0);
  // Waits until the add has reached the server. From here to Open() it cannot finish, so the edit
  // surely meets a busy descriptor.
  gate.WaitFor();
  std::promise<DescCalled> edited;
  ASSERT_EQ(vdb_admin_repl_edit_replica(admin, rp, Record, &edited), 0);
  // Read while the gate is still closed: the refusal must not wait for the add.
  EXPECT_EQ(edited.get_future().get().err, VDB_REPL_IN_FLIGHT);
  gate.Open();
  const DescCalled first = added.get_future().get();
  EXPECT_EQ(first.err, 0);
  EXPECT_EQ(first.rp, rp);
  EXPECT_EQ(Replicas("/src").size(), 1U);
}

// The admin's destroy waits for a descriptor operation queued just before it.
TEST_F(ReplicationAdmin, DestroyingTheAdminAtOnceStillGivesTheDescriptorBack) {
  std::promise<DescCalled> done;
  ASSERT_EQ(vdb_admin_repl_add_replica(admin, rp, Record, &done), 0);
  EXPECT_EQ(DestroyAdmin(admin).err, 0);
  // The handle is spent, so the fixture must not keep it for its teardown.
  admin = nullptr;
  const DescCalled called = done.get_future().get();
  EXPECT_EQ(called.err, 0);
  EXPECT_EQ(called.rp, rp);
  EXPECT_EQ(Replicas("/src").size(), 1U);
}

// The callback has the descriptor back: it may queue it at once, and destroy it.
struct Requeue {
  vdb_admin_t admin;
  int calls = 0;
  std::vector<int32_t> errs;
  std::promise<void> done;
};

// Runs twice on one state: the first call raises the count to 1 and queues the descriptor again,
// the second raises it to 2, destroys the descriptor and releases the test.
void RequeueOnce(int32_t err, hb_admin_t admin, hb_repl_desc_t rp, void* extra) {
  auto* state = static_cast<Requeue*>(extra);
  EXPECT_EQ(admin, state->admin);
  state->errs.push_back(err);
  if (++state->calls == 1) {
    // The second callback may start on another thread before this call returns, so the state is
    // fully updated beforehand and not touched afterwards.
    EXPECT_EQ(vdb_admin_repl_add_replica(state->admin, rp, RequeueOnce, state), 0);
    return;
  }
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
  state->done.set_value();
}

TEST_F(ReplicationAdmin, TheCallbackMayQueueTheDescriptorAgainAndDestroyIt) {
  Requeue state{.admin = admin};
  ASSERT_EQ(vdb_repl_add_col(rp, "nope", 4), 0);  // An early failure first.
  ASSERT_EQ(vdb_admin_repl_add_replica(admin, rp, RequeueOnce, &state), 0);
  // The callback destroys the descriptor through its own argument; clearing the field keeps
  // TearDown away from it.
  rp = nullptr;
  // Keeps the state on this stack alive until the last callback has finished with it.
  state.done.get_future().get();
  EXPECT_THAT(state.errs, ElementsAre(VDB_REPL_NO_COLUMN, VDB_REPL_NO_COLUMN));
}

// A process whose pool has two workers, each taking one operation at a time, and room for one
// waiting operation; the connection is its first, so these settings hold.
class FullQueue : public ReplicationAdmin {
 protected:
  void SetUp() override {
    // Appends, so settings already in the file stay. The temporary stream closes at the end of the
    // statement, which puts the text on disk before the base SetUp connects.
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=2\nfs.vekt.pool.queue.max_size=1\nfs.vekt.pool.batch.size=1\n";
    ReplicationAdmin::SetUp();
  }
};

void PairOutcome(int32_t err, hb_admin_t, const char*, const char*, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void ListOutcome(int32_t err, hb_admin_t, const char*, hb_repl_desc_iter_t iter, bool,
                 void* extra) {
  // Used for a refused listing, which has no list to hand out.
  EXPECT_EQ(iter, nullptr);
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

// Each shape of operation is refused with 105 at once, on the caller's thread; the refusal is not
// counted against the admin, and a refused descriptor is free for the next operation.
TEST_F(FullQueue, ARefusalCallsBackOnceAndLeavesNothingOutstanding) {
  const MiniCluster::Gate gate = cluster.On(Table(TableUpstreamAddProc)).Hold();
  // A deque, because the library holds the address of each promise: adding at the end of a deque
  // leaves the others in place, where a vector could move them.
  std::deque<std::promise<int32_t>> queued;
  const auto addUpstream = [&] {
    std::future<int32_t> outcome = queued.emplace_back().get_future();
    EXPECT_EQ(
        vdb_admin_repl_add_upstream(admin, src.c_str(), dst.c_str(), PairOutcome, &queued.back()),
        0);
    return outcome;
  };
  // Both workers block in the held calls, and a third operation waits behind them.
  std::vector<std::future<int32_t>> waiting;
  waiting.push_back(addUpstream());
  // The first operation must have left the queue before the second is added. Otherwise the single
  // waiting place could still be taken and the second would be refused by chance.
  gate.WaitFor(1);
  waiting.push_back(addUpstream());
  gate.WaitFor(2);
  waiting.push_back(addUpstream());
  // Two operations are held by the workers and one fills the queue, so the fourth finds no room.
  std::future<int32_t> refused = addUpstream();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(refused.get(), ENOBUFS);

  std::promise<DescCalled> added;
  ASSERT_EQ(vdb_admin_repl_add_replica(admin, rp, Record, &added), 0);
  auto addedOutcome = added.get_future();
  ASSERT_EQ(addedOutcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(addedOutcome.get().err, ENOBUFS);
  std::promise<int32_t> listed;
  ASSERT_EQ(vdb_admin_repl_list_replica(admin, src.c_str(), false, ListOutcome, &listed), 0);
  auto listedOutcome = listed.get_future();
  ASSERT_EQ(listedOutcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(listedOutcome.get(), ENOBUFS);
  for (const std::future<int32_t>& outcome : waiting) {
    // The accepted operations are still open, which shows that the refusals did not push out or
    // complete any of them.
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  gate.Open();
  // One upstream is added; the others find it there.
  std::vector<int32_t> outcomes;
  for (std::future<int32_t>& outcome : waiting) outcomes.push_back(outcome.get());
  // Which upstream is stored first depends on the two workers, so the order of the outcomes is
  // left open.
  EXPECT_THAT(outcomes,
              testing::UnorderedElementsAre(0, VDB_REPL_UPSTREAM_EXISTS, VDB_REPL_UPSTREAM_EXISTS));
  // The descriptor was given back whole: it runs now that there is room.
  EXPECT_EQ(Run(vdb_admin_repl_add_replica), 0);
  EXPECT_EQ(Replicas("/src").size(), 1U);
}

}  // namespace
}  // namespace vekt::fs

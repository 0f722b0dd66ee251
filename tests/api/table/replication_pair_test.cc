// Operations on a source table and one of its replicas, against the mini cluster.
#include <gmock/gmock.h>
#include <vekt/table_replication.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/api_rig.h"

namespace vekt::fs {
namespace {

// Exercises the replication calls of the C API that take a source and a replica path, plus the
// calls that take a descriptor, and checks what they leave in the mini cluster's table records. A
// test passes a promise as the callback's extra argument, waits on its future, then reads the
// stored replica or upstream descriptors straight from the cluster, not through the admin under
// test. Pausing, resuming and removing a replica change the source's record, while upstream calls
// change the replica's. Calls recorded by the cluster show which procedures were sent and which
// tablets were told to refresh.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

using PairCall = int32_t (*)(vdb_admin_t, const char*, const char*,
                             void (*)(int32_t, hb_admin_t, const char*, const char*, void*), void*);
using DescCall = int32_t (*)(vdb_admin_t, vdb_repl_desc_t,
                             void (*)(int32_t, hb_admin_t, hb_repl_desc_t, void*), void*);

// What one callback was given.
struct PairCalled {
  int32_t err;
  hb_admin_t admin;
  // Kept as the raw pointer, not copied into a string, so a test can check that the callback got
  // back the same pointer the caller passed.
  const char* src;
  const char* dst;
};

// Serves as the callback for the pair calls. The promise accepts one value only, so a second
// callback for the same call would throw instead of passing unnoticed.
void Record(int32_t err, hb_admin_t admin, const char* src, const char* dst, void* extra) {
  static_cast<std::promise<PairCalled>*>(extra)->set_value({err, admin, src, dst});
}

// Gives each test an empty "/src" and "/dst" with no replication between them, so a descriptor
// found later was put there by the test itself.
class ReplicationPair : public TableApi {
 protected:
  void SetUp() override {
    TableApi::SetUp();
    cluster.CreateTable("/src");
    cluster.CreateTable("/dst");
  }

  // Runs the call and waits for its callback, which must come with the very paths given.
  int32_t Run(PairCall call, const std::string& src, const std::string& dst) {
    // The promise lives on this stack frame and the callback writes to it, so the function must
    // not return before the future is ready.
    std::promise<PairCalled> done;
    EXPECT_EQ(call(admin, src.c_str(), dst.c_str(), Record, &done), 0);
    const PairCalled called = done.get_future().get();
    EXPECT_EQ(called.admin, admin);
    // Both sides are const char*, so this compares addresses, not text. An equal copy of the path
    // would fail.
    EXPECT_EQ(called.src, src.c_str());
    EXPECT_EQ(called.dst, dst.c_str());
    return called.err;
  }

  // Returns a snapshot parsed from the serialized descriptors in the table's record. Call it again
  // after a change, since an earlier result does not follow the table.
  std::vector<TableReplicaDesc> Replicas(std::string_view path) {
    std::vector<TableReplicaDesc> out;
    // The record is held in a local so that the list walked below belongs to an object that lives
    // through the whole loop.
    const minicluster::TableRecord table = cluster.Table(cluster.Stat(path).fid);
    for (const std::string& bytes : table.replicas()) {
      out.emplace_back().ParseFromString(bytes);
    }
    return out;
  }
  // The counterpart of Replicas for the other end of the pair: upstreams are stored on the replica
  // table, so tests ask for them by the replica's path.
  std::vector<TableUpstreamDesc> Upstreams(std::string_view path) {
    std::vector<TableUpstreamDesc> out;
    const minicluster::TableRecord table = cluster.Table(cluster.Stat(path).fid);
    for (const std::string& bytes : table.upstreams()) {
      out.emplace_back().ParseFromString(bytes);
    }
    return out;
  }
  // Makes "/dst" a replica of "/src", as another client would.
  void SeedReplica() {
    // The source's id is used twice: it selects the table to change and is also written into the
    // descriptor as the source it replicates from.
    const FidMsg source = cluster.Stat("/src").fid;
    TableReplicaAddRequest request;
    *request.mutable_tablefid() = source;
    request.mutable_desc()->set_clustername(cluster.name());
    request.mutable_desc()->set_tablepath("/dst");
    *request.mutable_desc()->mutable_srctablefid() = source;
    (void)cluster.Execute<TableReplicaAddResponse>(Table(TableReplicaAddProc), request);
  }
};

TEST_F(ReplicationPair, UpstreamsAreAddedAndRemovedOnTheReplica) {
  // The full form of "/src", naming the cluster explicitly. The later calls use the short form, so
  // the test also shows that both reach the same table.
  const std::string qualified = "/vekt/" + cluster.name() + "/src";
  ASSERT_EQ(Run(vdb_admin_repl_add_upstream, qualified, "/dst"), 0);
  const std::vector<TableUpstreamDesc> upstreams = Upstreams("/dst");
  ASSERT_EQ(upstreams.size(), 1U);
  EXPECT_EQ(upstreams[0].clustername(), cluster.name());
  EXPECT_EQ(upstreams[0].tablepath(), "/src");
  // Adding an upstream touches only the replica's record; the source does not gain a replica from
  // it.
  EXPECT_TRUE(Replicas("/src").empty());

  // The upstream was added under its qualified name, yet the short name is recognised as a
  // duplicate, so paths are resolved before they are compared.
  EXPECT_EQ(Run(vdb_admin_repl_add_upstream, "/src", "/dst"), VDB_REPL_UPSTREAM_EXISTS);
  EXPECT_EQ(Run(vdb_admin_repl_remove_upstream, "/src", "/dst"), 0);
  EXPECT_TRUE(Upstreams("/dst").empty());
  // Removing twice is an error of its own, not a silent success.
  EXPECT_EQ(Run(vdb_admin_repl_remove_upstream, "/src", "/dst"), VDB_REPL_NO_UPSTREAM);
}

TEST_F(ReplicationPair, PauseResumeAndRemoveActOnTheSourcesReplica) {
  // Both tables exist here, so the error can only concern the missing link between them.
  EXPECT_EQ(Run(vdb_admin_repl_remove_replica, "/src", "/dst"), VDB_REPL_NO_REPLICA);
  SeedReplica();
  ASSERT_EQ(Replicas("/src").size(), 1U);
  ASSERT_EQ(Run(hb_admin_repl_pause_replica, "/src", "/dst"), 0);
  // Pausing must keep the replica in the list. The check also guards the index on the next line.
  ASSERT_EQ(Replicas("/src").size(), 1U);
  EXPECT_TRUE(Replicas("/src")[0].ispaused());
  ASSERT_EQ(Run(vdb_admin_repl_resume_replica, "/src", "/dst"), 0);
  EXPECT_FALSE(Replicas("/src")[0].ispaused());
  // The replica is named, not opened: it need not exist.
  cluster.Remove("/dst");
  EXPECT_EQ(Run(vdb_admin_repl_remove_replica, "/src", "/dst"), 0);
  EXPECT_TRUE(Replicas("/src").empty());
}

TEST_F(ReplicationPair, PathsTheWorkerCannotUse) {
  // Names the same table as "/src", so a pair made of the two forms is a table paired with itself.
  const std::string same = "/vekt/" + cluster.name() + "/src";
  struct Case {
    PairCall call;
    std::string src;
    std::string dst;
    int32_t err;
  };
  // The expected code tells which path was at fault. With both paths empty the source is the one
  // reported, so it is judged first.
  const std::vector<Case> cases = {
      {vdb_admin_repl_remove_replica, "/src", same, VDB_REPL_SAME_TABLE},
      {vdb_admin_repl_add_upstream, same, "/src", VDB_REPL_SAME_TABLE},
      {vdb_admin_repl_pause_replica, "/missing", "/dst", VDB_REPL_SOURCE_INVALID},
      {vdb_admin_repl_add_upstream, "/src", "/missing", VDB_REPL_REPLICA_INVALID},
      {vdb_admin_repl_remove_upstream, "/src", "/missing", VDB_REPL_REPLICA_INVALID},
      {vdb_admin_repl_resume_replica, "", "", VDB_REPL_SOURCE_INVALID},
      {vdb_admin_repl_remove_replica, "/vekt/nosuchcluster/src", "/dst", VDB_REPL_SOURCE_INVALID},
      // Longer than any cluster name or path can be.
      {vdb_admin_repl_pause_replica, "/vekt/" + std::string(5000, 'c') + "/src", "/dst",
       VDB_REPL_SOURCE_INVALID},
      {vdb_admin_repl_add_upstream, "/src", "/" + std::string(5000, 'p'), VDB_REPL_REPLICA_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.call, c.src, c.dst), c.err) << c.src << " " << c.dst;
  }
  // The cases that add an upstream or remove a replica must fail before their change is sent, so
  // the cluster has seen neither procedure.
  EXPECT_EQ(cluster.Count(Table(TableUpstreamAddProc)), 0);
  EXPECT_EQ(cluster.Count(Table(TableReplicaRemoveProc)), 0);
}

TEST_F(ReplicationPair, AServerWithoutTheProcedureIsNotSupported) {
  // The server refuses this one procedure while the tables stay usable, so the code must come from
  // the refusal and not from a bad path.
  cluster.On(Table(TableUpstreamAddProc)).Reject();
  EXPECT_EQ(Run(vdb_admin_repl_add_upstream, "/src", "/dst"), VDB_REPL_NOT_SUPPORTED);
}

TEST_F(ReplicationPair, RefusalsCallBackOnTheCallersThread) {
  const PairCall calls[] = {vdb_admin_repl_add_upstream, vdb_admin_repl_remove_replica,
                            vdb_admin_repl_remove_upstream, vdb_admin_repl_pause_replica,
                            hb_admin_repl_resume_replica};
  for (const PairCall call : calls) {
    // Without a callback there is nowhere to report the error, so it is the return value. In the
    // cases below a callback exists, so the call returns 0 and the error goes there.
    EXPECT_EQ(call(admin, "/src", "/dst", nullptr, nullptr), EINVAL);
    // Only the first missing argument counts, and the callback sees them as given.
    struct Case {
      vdb_admin_t admin;
      const char* src;
      const char* dst;
    };
    // The first case lacks three arguments but still yields a single EINVAL callback; a second one
    // would throw from the promise.
    for (const Case c : {Case{nullptr, nullptr, nullptr}, Case{admin, nullptr, "/dst"},
                         Case{admin, "/src", nullptr}}) {
      std::promise<PairCalled> done;
      EXPECT_EQ(call(c.admin, c.src, c.dst, Record, &done), 0);
      auto called = done.get_future();
      // A zero wait succeeds only if the callback has already run by the time the call returned,
      // which rules out a later callback from a worker.
      ASSERT_EQ(called.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      const PairCalled got = called.get();
      EXPECT_EQ(got.err, EINVAL);
      EXPECT_EQ(got.admin, c.admin);
      EXPECT_EQ(got.src, c.src);
      EXPECT_EQ(got.dst, c.dst);
    }
  }
}

// The admin's destroy waits for an operation queued just before it, and does not block.
TEST_F(ReplicationPair, DestroyingTheAdminAtOnceStillCallsBackOnce) {
  std::promise<PairCalled> done;
  // Named strings keep the path pointers valid until the callback has run, which may be after the
  // destroy below was requested.
  const std::string src = "/src";
  const std::string dst = "/dst";
  ASSERT_EQ(vdb_admin_repl_add_upstream(admin, src.c_str(), dst.c_str(), Record, &done), 0);
  EXPECT_EQ(DestroyAdmin(admin).err, 0);
  // The handle is dead from here on, so the fixture's copy is cleared. The check of the upstreams
  // below goes through the cluster and needs no admin.
  admin = nullptr;
  EXPECT_EQ(done.get_future().get().err, 0);
  EXPECT_EQ(Upstreams("/dst").size(), 1U);
}

// The descriptor tests need only the error code, so this callback and the two list callbacks below
// drop their other arguments.
void Outcome(int32_t err, hb_admin_t, hb_repl_desc_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}
void ListOutcome(int32_t err, hb_admin_t, const char*, hb_repl_desc_iter_t, bool, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}
void UpstreamListOutcome(int32_t err, hb_admin_t, const char*, hb_repl_desc_iter_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

// A change has the tablets of the table it was made on take up the schema version that the change
// returned, once each; what changes nothing, or removes, refreshes nothing.
TEST_F(ReplicationPair, EachChangeRefreshesTheTabletsOfItsTableOnce) {
  // Two split keys give "/s3" three tablets and one gives "/d2" two, so a refresh that reached
  // only the first tablet, or the wrong table, would show.
  cluster.CreateTable("/s3", {.families = {{1, "default"}, {2, "cf"}}, .splitKeys = {"g", "p"}});
  cluster.CreateTable("/d2", {.splitKeys = {"m"}});
  const std::string s3 = "/s3";
  const std::string d2 = "/d2";
  const std::string fresh = "/fresh";
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  ASSERT_EQ(vdb_repl_set_src(rp, s3.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_dst(rp, d2.c_str()), 0);
  ASSERT_EQ(vdb_repl_add_col(rp, "cf:a", 4), 0);
  // The inner lambda copies the function pointer because the parameter is gone once the outer
  // lambda returns. The paths belong to the test and may be held by reference.
  const auto pair = [&](PairCall call) { return [&, call] { return Run(call, s3, d2); }; };
  // The descriptor is read when the step runs, not when the list is built, so a step can alter it
  // for itself and those after it.
  const auto onDesc = [&](DescCall call) {
    return [&, call] {
      std::promise<int32_t> done;
      EXPECT_EQ(call(admin, rp, Outcome, &done), 0);
      return done.get_future().get();
    };
  };
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    int32_t err;
    const char* refreshed;  // The table whose tablets refresh, or none.
  };
  // The order matters, as each step starts from what the last one left: edit needs the added
  // replica, and the failed edit gets ENOENT because the replica was just removed.
  const Case cases[] = {
      {"add", onDesc(vdb_admin_repl_add_replica), 0, "/s3"},
      {"edit", onDesc(vdb_admin_repl_edit_replica), 0, "/s3"},
      {"pause", pair(vdb_admin_repl_pause_replica), 0, "/s3"},
      {"resume", pair(vdb_admin_repl_resume_replica), 0, "/s3"},
      {"list",
       [&] {
         std::promise<int32_t> done;
         EXPECT_EQ(vdb_admin_repl_list_replica(admin, s3.c_str(), true, ListOutcome, &done), 0);
         return done.get_future().get();
       },
       0, nullptr},
      {"remove", pair(vdb_admin_repl_remove_replica), 0, nullptr},
      {"failed edit", onDesc(vdb_admin_repl_edit_replica), ENOENT, nullptr},
      {"add upstream", pair(vdb_admin_repl_add_upstream), 0, "/d2"},
      {"list upstreams",
       [&] {
         std::promise<int32_t> done;
         EXPECT_EQ(vdb_admin_repl_list_upstream(admin, d2.c_str(), UpstreamListOutcome, &done), 0);
         return done.get_future().get();
       },
       0, nullptr},
      {"remove upstream", pair(vdb_admin_repl_remove_upstream), 0, nullptr},
      // The change is made even though the copy cannot be.
      {"set up",
       [&] {
         // Repoints the shared descriptor, which is why this step comes last: a later step using
         // it would no longer name "/d2".
         EXPECT_EQ(vdb_repl_set_dst(rp, fresh.c_str()), 0);
         return onDesc(vdb_admin_repl_auto_setup)();
       },
       VDB_REPL_NO_DIRECT_COPY, "/s3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier steps, so the refreshes read below belong to this step
    // alone.
    cluster.ClearCalls();
    EXPECT_EQ(c.run(), c.err);
    const std::vector<SchemaRefreshRequest> refreshes =
        cluster.Requests<SchemaRefreshRequest>(Table(SchemaRefreshProc));
    if (c.refreshed == nullptr) {
      EXPECT_THAT(refreshes, testing::IsEmpty());
      continue;
    }
    const FidMsg table = cluster.Stat(c.refreshed).fid;
    // Read after the step has run, so it is the version the change produced. A refresh carrying
    // the older version would not match.
    const uint64_t version = cluster.Table(table).schemaversion();
    std::vector<std::string> expected;
    for (const minicluster::TabletRecord& tablet : cluster.Tablets(table)) {
      expected.push_back(tablet.fid().SerializeAsString() + "@" + std::to_string(version));
    }
    std::vector<std::string> got;
    for (const SchemaRefreshRequest& refresh : refreshes) {
      got.push_back(refresh.tablet().SerializeAsString() + "@" + std::to_string(refresh.vn()));
    }
    // Order is free but counts are not: for "/s3" exactly three entries must match, so a tablet
    // refreshed twice fails as surely as one left out.
    EXPECT_THAT(got, testing::UnorderedElementsAreArray(expected));
  }
  // Freed only after the loop, since the steps hold the descriptor by reference.
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
}

// A source here and its replica on a second cluster of the list, named "/vekt/other/...": each
// table is read and changed through its own cluster's client.
class AcrossClusters : public ReplicationPair {
 protected:
  // The base also makes a "/dst" on the first cluster, so the path alone does not tell the two
  // replicas apart.
  void SetUp() override {
    ReplicationPair::SetUp();
    other.CreateTable("/dst", {.families = {{1, "default"}, {2, "cf"}}});
  }

  MiniCluster other{{.name = "other"}};
};

TEST_F(AcrossClusters, EachTableIsReachedThroughItsOwnCluster) {
  const std::string remote = "/vekt/other/dst";
  const std::string here = "/vekt/" + cluster.name() + "/src";
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  ASSERT_EQ(vdb_repl_set_src(rp, here.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_dst(rp, remote.c_str()), 0);
  std::promise<int32_t> added;
  ASSERT_EQ(vdb_admin_repl_add_replica(admin, rp, Outcome, &added), 0);
  EXPECT_EQ(added.get_future().get(), 0);
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
  const std::vector<TableReplicaDesc> replicas = Replicas("/src");
  ASSERT_EQ(replicas.size(), 1U);
  // The qualified path is stored in two parts: "/vekt/other/dst" becomes the cluster "other" and
  // the path "/dst".
  EXPECT_EQ(replicas[0].clustername(), "other");
  EXPECT_EQ(replicas[0].tablepath(), "/dst");
  // Both clusters have a "/dst", so the matching id shows that the descriptor was filled from the
  // table on the second one.
  EXPECT_EQ(replicas[0].tableuuid(), other.Table(other.Stat("/dst").fid).uuid());

  // The upstream goes on the replica, in the other cluster, and names this one.
  ASSERT_EQ(Run(vdb_admin_repl_add_upstream, here, remote), 0);
  std::vector<TableUpstreamDesc> upstreams;
  const minicluster::TableRecord replica = other.Table(other.Stat("/dst").fid);
  for (const std::string& bytes : replica.upstreams()) {
    upstreams.emplace_back().ParseFromString(bytes);
  }
  ASSERT_EQ(upstreams.size(), 1U);
  EXPECT_EQ(upstreams[0].clustername(), cluster.name());
  EXPECT_EQ(upstreams[0].tablepath(), "/src");
  EXPECT_EQ(upstreams[0].tableuuid(), cluster.Table(cluster.Stat("/src").fid).uuid());
  // The first cluster never saw the request, so the upstream was sent to the cluster that holds
  // the replica.
  EXPECT_EQ(cluster.Count(Table(TableUpstreamAddProc)), 0U);

  // A short source path stands for a table on the admin's own cluster and can be mixed with a
  // qualified replica path.
  ASSERT_EQ(Run(vdb_admin_repl_pause_replica, "/src", remote), 0);
  EXPECT_TRUE(Replicas("/src")[0].ispaused());
  EXPECT_EQ(Run(vdb_admin_repl_remove_replica, "/src", remote), 0);
  EXPECT_TRUE(Replicas("/src").empty());
}

}  // namespace
}  // namespace vekt::fs

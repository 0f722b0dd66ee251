#include "table/call/table_call.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "cluster/call/server_features.h"
#include "proto/dbserver.pb.h"
#include "proto/zivu.pb.h"
#include "table/call/schema_refresh.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {
namespace {

// A single-row update: its tablet-map statuses go back to the caller, the reply policy unasked.
struct CheckAndPutOp {
  using Request = CheckAndPutRequest;
  using Reply = CheckAndPutResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(CheckAndPutProc);
  static constexpr bool kCheckServerAlive = false;

  Fid tablet;

  Fid Target() const { return tablet; }
  void Fill(Request& request) const {
    tablet.CopyTo(request.mutable_tablet());
    request.set_key("row");
  }
  bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "CheckAndPutProc %u", tablet.cid); }
};

// The index synchronisation check, which the file server's procedure of the same number is not.
struct ReplTimeOp {
  using Request = TabletBucketReplTimeRequest;
  using Reply = TabletBucketReplTimeResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TabletBucketReplTimeRequestProc);

  Fid tablet;

  Fid Target() const { return tablet; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tabletfid()); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "ReplTime %u", tablet.cid); }
};

int RefreshSchema(TableRig& t, const Fid& tablet) {
  SchemaRefreshRequest request;
  SchemaRefreshResponse reply;
  return SchemaRefresh(t.calls(), tablet, 7, &request, &reply);
}

TEST(TableCall, RetriesAsTheReplyPolicySaysAndNoMore) {
  TableRig t;
  t.rig.MountSoft();
  const MiniCluster::Proc refresh = TableRig::Table(SchemaRefreshProc);
  const MiniCluster::Proc checkAndPut = TableRig::Table(CheckAndPutProc);
  const struct {
    MiniCluster::Proc proc;
    int status;
    int result;
    size_t sends;
  } kCases[] =
      {
          {refresh, 20028, EAGAIN, 3},  // "Try again quickly": a soft mount gives up after three.
          {refresh, EEXIST, EEXIST, 1},
          {refresh, ESTALE, ESTALE, 2},  // The first is retried once the container is looked up.
          {checkAndPut, ESTALE, ESTALE, 1},
          {checkAndPut, ERANGE, ERANGE, 1},
          {checkAndPut, 0, 0, 1},
      };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.proc.procedure << " status " << c.status);
    t.cluster().ClearRules();
    t.cluster().ClearCalls();
    t.cluster().On(c.proc).Fail(c.status);
    const int result = c.proc.procedure == SchemaRefreshProc
                           ? RefreshSchema(t, t.Tablet(17))
                           : RunTableCall(t.calls(), CheckAndPutOp{t.Tablet(17)});
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(t.cluster().Count(c.proc), c.sends);
  }
}

TEST(TableCall, WithoutAServerNothingIsSentAndTheCodeIsNegated) {
  TableRig t;
  t.rig.MountSoft();
  EXPECT_EQ(RunTableCall(t.calls(), CheckAndPutOp{{0, 16, 1}}), -EINVAL);
  EXPECT_EQ(RefreshSchema(t, {0, 16, 1}), -EINVAL);
  EXPECT_EQ(t.cluster().Calls().size(), 0u);

  ManualClock clock;
  Completions completions;
  EXPECT_EQ(completions.Run(clock, RunTableCallAsync(*t.rig.core, CheckAndPutOp{{0, 16, 1}})),
            -EINVAL);
  // The asynchronous driver takes tablet-map statuses back the same way.
  t.cluster().On(TableRig::Table(CheckAndPutProc)).Fail(ESTALE);
  EXPECT_EQ(completions.Run(clock, RunTableCallAsync(*t.rig.core, CheckAndPutOp{t.Tablet(17)})),
            ESTALE);
  EXPECT_EQ(t.cluster().Count(TableRig::Table(CheckAndPutProc)), 1u);
}

// A table procedure numbered like a file server's read that meets a server without it ends the
// call, and the file client goes on reading as before.
TEST(TableCall, AProcedureTheServerLacksEndsTheCallAndChangesNothingElse) {
  TableRig t;
  const MiniCluster::Proc replTime = TableRig::Table(TabletBucketReplTimeRequestProc);
  t.cluster().On(replTime).Reject();
  ASSERT_TRUE(t.rig.core->features().useMCProc());
  EXPECT_EQ(RunTableCall(t.calls(), ReplTimeOp{t.Tablet(17)}), ENOSYS);
  EXPECT_EQ(t.cluster().Count(replTime), 1u);
  EXPECT_TRUE(t.rig.core->features().useMCProc());
}

// A mirror has no master to update: a call that starts as an update reads from its replicas after
// its first failed try, and that try's reply policy is told so already.
TEST(TableCall, AMirrorIsReadFromItsReplicasAfterAFailedTry) {
  ManualClock clock;
  clock.SkipSleeps();
  TableRig t;
  t.rig.MountSoft();
  const MiniCluster::Proc checkAndPut = TableRig::Table(CheckAndPutProc);
  const MiniCluster::Proc failReport(ZivuProgramId, zivu::ContainerOnFileServerFailProc);
  // The first try fails as if the server were no master; the next ones succeed.
  const auto failOnce = [&](bool mirror) {
    t.cluster().ClearRules();
    t.cluster().ClearCalls();
    if (mirror) {
      t.cluster()
          .On(zivu::ContainerLookupProc)
          .EditReply<zivu::ContainerLookupResponse>([](auto& reply) {
            for (zivu::ContainerInfo& info : *reply.mutable_containers()) {
              info.set_mirrorcontainer(info.containerid() + 1);
            }
          });
    }
    t.rig.cache().RemoveEntryForCid(t.cid);
    t.cluster().On(checkAndPut).Once().Fail(ESRCH);
    t.cluster().On(checkAndPut).Fail(0);
  };
  failOnce(true);
  EXPECT_EQ(RunTableCall(t.calls(), CheckAndPutOp{t.Tablet(17)}), 0);
  EXPECT_EQ(t.cluster().Count(checkAndPut), 2u) << t.rig.Receivers(checkAndPut);
  // A master's failure would have been reported.
  EXPECT_EQ(t.cluster().Count(failReport), 0u);

  // The asynchronous driver reads the mirror the same way.
  failOnce(true);
  Completions completions;
  EXPECT_EQ(completions.Run(clock, RunTableCallAsync(*t.rig.core, CheckAndPutOp{t.Tablet(17)})), 0);
  EXPECT_EQ(t.cluster().Count(checkAndPut), 2u);
  EXPECT_EQ(t.cluster().Count(failReport), 0u);

  // That of a container that is no copy is.
  failOnce(false);
  (void)RunTableCall(t.calls(), CheckAndPutOp{t.Tablet(17)});
  EXPECT_EQ(t.cluster().Count(failReport), 1u);
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// A put refused as plain text: the client fetches the table's attributes again, learns that the
// table's data must travel encrypted, and tries again.
struct PutOp {
  using Request = PutRequest;
  using Reply = PutResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_DB_PROC(PutProc);
  static constexpr bool kCheckServerAlive = false;

  Fid tablet;
  TableState* table = nullptr;

  Fid Target() const { return tablet; }
  CallOptions Options() const { return {.table = table}; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "PutProc %u", tablet.cinum); }
};

TEST(TableCall, APlainTextRefusalRefreshesTheTablesAttributes) {
  MiniCluster cluster;
  cluster.StartPeer("tables", {ProgramId::FileServer, ProgramId::DBServer});
  const uint32_t cid = cluster.CreateVolume("tables").cid();
  cluster.Place(cid, {"tables"});
  TestClient client(cluster);
  const Fid table{cid, 16, 1};
  cluster.On(GetattrProc)
      .At("tables")
      .Answer<GetattrRequest, GetattrResponse>([](const GetattrRequest&, GetattrResponse& reply) {
        reply.set_status(0);
        AttrMsg* attr = reply.mutable_attr();
        attr->set_type(FTKvstore);
        attr->set_subtype(FSTKvTable);
        attr->set_wiresecurityenabled(true);
      });
  const MiniCluster::Proc put = TableRig::Table(PutProc);
  cluster.On(put).Once().Fail(EILSEQ);
  cluster.On(put).Fail(0);

  InodeRef inode =
      client->GetInodeTable().CreateOrUpdate(table, TableRig::TableAttrs(), {.isTable = true});
  TableState& state = TableState::Of(*inode, *client, *client);
  ASSERT_FALSE(state.IsWireSecurityEnabled());
  EXPECT_EQ(RunTableCall(client->calls(), PutOp{{cid, 17, 1}, &state}), 0);
  EXPECT_EQ(cluster.Count(put), 2u);
  EXPECT_EQ(cluster.Count(GetattrProc), 1u);
  EXPECT_TRUE(state.IsWireSecurityEnabled());
}

}  // namespace
}  // namespace vekt::fs

/*
 * Drives asynchronous client operations against a MiniCluster and checks how often a request is
 * tried, where it ends, which server it reaches and what it hands back. A test scripts replies
 * with On(...) rules, runs an operation to its end through Completions on a ManualClock, then
 * compares the result with the calls that the cluster recorded. Recorded calls pile up across
 * operations, so a test clears them just before the step it means to count. Raw byte requests,
 * local services, disk status and an expired ticket are tried in the same way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cluster/call/fsrv_comms.h"
#include "file/async/raw_requests.h"
#include "file/namespace/attribute_ops.h"
#include "rpc/frame/program_ids.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// One row of a retry table. Once the listed statuses are used up the cluster answers normally, so
// a row that ends in 0 has one call more than it has statuses: two ENODEV and then a good reply
// make three.
struct StatusCase {
  std::vector<int> statuses;  // Of the first replies, in order.
  int result;
  size_t calls;
};

class AsyncRequestsTest : public testing::Test {
 protected:
  AsyncRequestsTest() { file = cluster.Put("/dir/file", "data"); }

  // Clears the recorded calls first, so that a count taken afterwards belongs to this request
  // alone. The attributes land in the fixture's `attrs`, which is not reset between calls.
  int GetAttr() {
    cluster.ClearCalls();
    return completions.Run(clock, client->DoGetAttrAsync(file, &attrs));
  }

  void RunTable(const std::vector<StatusCase>& cases) {
    for (const StatusCase& c : cases) {
      // A request that ended early would leave unused rules behind, and these would fail the first
      // replies of the next row.
      cluster.ClearRules();
      // Each rule serves one reply, so a list of n statuses fails the first n tries and no more.
      for (const int status : c.statuses) cluster.On(GetattrProc).Once().Fail(status);
      EXPECT_EQ(GetAttr(), c.result) << testing::PrintToString(c.statuses);
      EXPECT_EQ(cluster.Count(GetattrProc), c.calls) << testing::PrintToString(c.statuses);
    }
  }

  ManualClock clock;
  // Must stay above `client`, which is built from it and has to be destroyed before it.
  MiniCluster cluster;
  TestClient client{cluster};
  Fid file;
  VekClntFileAttr attrs;
  Completions completions;
};

// The status decides how far a request goes. ENOENT ends it with the first reply, a second ESTALE
// is returned as it is, and a third 119 ends it as EAGAIN, while two ENODEV still leave room for a
// third try that succeeds.
TEST_F(AsyncRequestsTest, TheReplyPolicyDecidesTriesOnASoftMount) {
  client.SoftMount();
  RunTable({
      {{}, 0, 1},
      {{ESRCH}, 0, 2},
      {{ENODEV}, 0, 2},
      {{ENODEV, ENODEV}, 0, 3},
      {{ESTALE}, 0, 2},
      {{ESTALE, ESTALE}, ESTALE, 2},
      {{119}, 0, 2},
      {{119, 119, 119}, EAGAIN, 3},
      {{20022}, 0, 2},
      {{20028}, 0, 2},
      {{ENOENT}, ENOENT, 1},
  });
  // The last row failed, so this fid was written by an earlier row that succeeded.
  EXPECT_EQ(attrs.fid, file);
}

// The fixture's client is a hard mount unless SoftMount() is called. Four replies of 119 are
// ridden out here, where a soft mount stops at three, but ENOENT and EKEYEXPIRED still end the
// request with the first reply.
TEST_F(AsyncRequestsTest, AHardMountRidesOutWhatASoftOneGivesUp) {
  RunTable({
      {{119, 119, 119, 119}, 0, 5},
      {{ENODEV, ENODEV, ENODEV}, 0, 4},
      {{ENOENT}, ENOENT, 1},
      {{EKEYEXPIRED}, EKEYEXPIRED, 1},
  });
}

// A request that has no older procedure to fall back on.
struct FixedSetattrOp : RawSetattrOp {
  static constexpr Proc kProc = VEKT_FS_PROC(SetattrSUProc);
  CallUser User() const { return {}; }
  // Ignores the server's features, so a server that rejects the procedure would be offered the
  // same one again.
  Proc Procedure(const ServerFeatures&) const { return kProc; }
};

TEST_F(AsyncRequestsTest, AServerWithoutAProcedureGetsTheOlderOneOrAnEnd) {
  // The rule has no Once(), so it also holds for the second half of the test.
  cluster.On(SetattrSUProc).Reject();
  VekClntFileAttr mode{};
  mode.mask = ModeBit;
  mode.mode = 0640;
  cluster.ClearCalls();
  EXPECT_EQ(completions.Run(clock, client->SetAttrAsync(file, &mode, false, nullptr, false)), 0);
  EXPECT_EQ(cluster.Count(SetattrSUProc), 1u);
  EXPECT_EQ(cluster.Count(SetattrProc), 1u);
  EXPECT_EQ(cluster.Stat("/dir/file").attr.mode() & 0777, 0640u);

  cluster.ClearCalls();
  // With nothing older to turn to, the rejection becomes ENOSYS after a single call.
  EXPECT_EQ(completions.Run(clock, FsrvComms::Run(*client, FixedSetattrOp{{file, ModeBit}})),
            ENOSYS);
  EXPECT_EQ(cluster.Count(SetattrSUProc), 1u);
}

// Where and how often an operation ended.
struct Ending {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Ending*>(arg);
    self->queue = CurrentWorkQueue();
    self->result = err;
    // Raised last, because the test polls `count` from another thread. Whoever sees the new count
    // also sees `queue` and `result`, which are plain fields written before it.
    self->count.fetch_add(1);
  }

  std::atomic<int> count = 0;
  uint32_t queue = 0;
  // Not 0, so that an operation that has not ended cannot pass for a success.
  int result = -1;
};

TEST_F(AsyncRequestsTest, FromAPlainThreadEachEndsOnceOnItsFilesQueueAndAnUpdateGoesToTheMaster) {
  const Fid dir = cluster.Stat("/dir").fid;
  Fid made;
  VekClntFileAttr madeAttrs;
  // The operations write to these through pointers after Start() has returned, so they must live
  // until both have ended.
  Ending got, mkdir;
  cluster.ClearCalls();
  client->DoGetAttrAsync(file, &attrs).Start(Ending::Done, &got);
  client->MkdirAsync(dir, "new", {}, &made, &madeAttrs).Start(Ending::Done, &mkdir);
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100),
                                 [&] { return got.count > 0 && mkdir.count > 0; }));
  // Leaves time for a second, unwanted completion to show up before the counts are compared with
  // 1.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(mkdir.count, 1);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(mkdir.result, 0);
  EXPECT_EQ(got.queue, QueueOf(file));
  // A mkdir belongs to the queue of the parent directory, not to that of the directory it makes.
  EXPECT_EQ(mkdir.queue, QueueOf(dir));
  EXPECT_EQ(attrs.fid, file);
  EXPECT_EQ(cluster.Stat("/dir/new").fid, made);
  const auto sent = cluster.Calls(MkdirSUProc);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node, cluster.MasterOf(dir.cid));
}

TEST_F(AsyncRequestsTest, AnUpdateWhoseMasterDiesIsReportedAndGoesToTheNewOne) {
  VekClntFileAttr mode{};
  mode.mask = ModeBit;
  mode.mode = 0600;
  // This update succeeds while the old master is still alive, so the client has already worked
  // with the container when its master is killed.
  ASSERT_EQ(completions.Run(clock, client->SetAttrAsync(file, &mode, false, nullptr, false)), 0);
  const std::string old = cluster.MasterOf(file.cid);
  cluster.Kill(old);
  cluster.ClearCalls();
  // Differs from the 0600 set before, so the mode read at the end can only come from this second
  // update.
  mode.mode = 0604;
  EXPECT_EQ(completions.Run(clock, client->SetAttrAsync(file, &mode, false, nullptr, false)), 0);
  EXPECT_EQ(cluster.Count(zivu::ContainerOnFileServerFailProc), 1u);
  EXPECT_NE(cluster.MasterOf(file.cid), old);
  // Looks at the last send only, as earlier tries may have gone elsewhere.
  EXPECT_EQ(cluster.Calls(SetattrSUProc).back().node, cluster.MasterOf(file.cid));
  EXPECT_EQ(cluster.Stat("/dir/file").attr.mode() & 0777, 0604u);
}

TEST_F(AsyncRequestsTest, AStrayPayloadFailsOnlyItsTryAndAnUnheldContainerIsAnError) {
  // Only the first reply gets the 70000 stray bytes. The second try is answered normally, which
  // gives a result of 0 after two calls.
  cluster.On(GetattrProc).Once().EditBytes([](std::string&, std::string& data) {
    data.assign(70000, 'j');
  });
  EXPECT_EQ(GetAttr(), 0);
  EXPECT_EQ(cluster.Count(GetattrProc), 2u);
  EXPECT_EQ(attrs.fid, file);

  // A container that no server holds ends with an error of its own, never with 0.
  client.SoftMount();
  const int err = completions.Run(clock, client->DoGetAttrAsync({424242, 16, 2}, &attrs));
  // Asks for a positive error without fixing which one.
  EXPECT_GT(err, 0);
}

// Ignores the reply itself and counts how often the callback runs, through the int that `arg`
// points to.
void CountReplies(int, uint8_t*, void* arg) { ++*static_cast<int*>(arg); }

TEST_F(AsyncRequestsTest, ARawRequestRetriesAsAHardMountAndABucketRenameDropsCachedPaths) {
  client.SoftMount();
  GetattrRequest getattr;
  file.CopyTo(getattr.mutable_node());
  // The credentials have to be in the message before it is serialized, since the request is handed
  // over as finished bytes.
  ASSERT_EQ(client->AddCredentials(getattr.mutable_creds()), 0);
  const std::string bytes = getattr.SerializeAsString();
  // Only a view, so `bytes` must outlive the request that uses it.
  const std::span<const uint8_t> raw{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  int replies = 0;
  for (int i = 0; i < 4; ++i) cluster.On(GetattrProc).Once().Fail(119);
  EXPECT_EQ(
      completions.Run(clock, SendRawRequestToFsrvAsync(*client, *client, file, 28, GetattrProc, raw,
                                                       CountReplies, &replies)),
      0);
  // The callback gets failed replies too: four with 119 and then the good one. A soft mount's own
  // getattr would have ended with EAGAIN after three.
  EXPECT_EQ(replies, 5);

  Fid dir = cluster.Stat("/dir").fid;
  // Planted here so that the test can see whether a rename drops it.
  client->pathCache().CreatePathCacheEntry(dir, "/dir");
  S3BucketRenameRequest rename;
  dir.CopyTo(rename.add_clientinvalfids());
  const std::string renameBytes = rename.SerializeAsString();
  const std::span<const uint8_t> renameRaw{reinterpret_cast<const uint8_t*>(renameBytes.data()),
                                           renameBytes.size()};
  // An empty reply is no answer, and is not handed over.
  cluster.On(S3BucketRenameProc).Once().AnswerBytes([](const auto&) { return std::string(); });
  replies = 0;
  EXPECT_EQ(completions.Run(
                clock, SendRawRequestToFsrvAsync(*client, *client, file, 28, S3BucketRenameProc,
                                                 renameRaw, CountReplies, &replies)),
            EPROTO);
  EXPECT_EQ(replies, 0);
  std::string path;
  // A rename that failed must leave the cached path in place.
  EXPECT_TRUE(client->pathCache().GetPathFromCache(dir, &path));

  cluster.On(S3BucketRenameProc)
      .Answer<S3BucketRenameRequest, S3BucketRenameResponse>(
          [](const S3BucketRenameRequest&, S3BucketRenameResponse& reply) { reply.set_status(0); });
  EXPECT_EQ(completions.Run(
                clock, SendRawRequestToFsrvAsync(*client, *client, file, 28, S3BucketRenameProc,
                                                 renameRaw, CountReplies, &replies)),
            0);
  EXPECT_EQ(replies, 1);
  // Only after the successful reply is the path gone, for the directory that the request listed.
  EXPECT_FALSE(client->pathCache().GetPathFromCache(dir, &path));
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST(LocalServiceTest, ReachesTheLocalFileServersPortsAndNothingElse) {
  ManualClock clock;
  MiniCluster cluster({.local = true});
  TestClient client(cluster);
  Completions completions;
  // Another process may hold some of the ports. A peer that could not listen keeps its name, so
  // each try names another.
  uint16_t port = 5660;
  // Tries ports 5660 to 5691 and fails the test at 5692. The refused cases below use 5659 and
  // 5692, the neighbours just outside this range.
  for (;; ++port) {
    ASSERT_LT(port, 5692);
    try {
      cluster.StartPeer("index" + std::to_string(port), {ProgramId::ZSIServer}, port);
      break;
    } catch (const std::exception&) {
    }
  }
  const MiniCluster::Proc echo(ProgramId::ZSIServer, 7);
  // Sends the request back as the reply, so the bytes can be checked in both directions.
  cluster.On(echo).AnswerBytes([](const auto& call) { return call.request; });
  const std::string request = "\x08\x2a";
  const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(request.data()),
                                       request.size()};
  std::string reply;
  // Appends rather than assigns, so two replies leave the request in `reply` twice, and a reply
  // delivered twice would show.
  const auto copy = [](int len, uint8_t* data, void* arg) {
    static_cast<std::string*>(arg)->append(reinterpret_cast<char*>(data), len);
  };
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(completions.Run(
                  clock, SendRequestToLocalServiceAsync(
                             *client, *client, port, ProgramId::ZSIServer, 7, bytes, copy, &reply)),
              0);
  }
  EXPECT_EQ(reply, request + request);
  EXPECT_EQ(cluster.Count(echo), 2u);

  // Any port of the other local service; a plain cluster needs no ticket for it.
  const uint16_t monitorPort = cluster.StartPeer("monitor", {ProgramId::VirtualIPMonitor}).port;
  const MiniCluster::Proc monitor(ProgramId::VirtualIPMonitor, 3);
  cluster.On(monitor).AnswerBytes([](const auto&) { return std::string(); });
  reply.clear();
  EXPECT_EQ(completions.Run(clock, SendRequestToLocalServiceAsync(*client, *client, monitorPort,
                                                                  ProgramId::VirtualIPMonitor, 3,
                                                                  bytes, copy, &reply)),
            0);
  EXPECT_EQ(cluster.Count(monitor), 1u);
  EXPECT_EQ(reply, "");  // An empty reply is not handed over.

  struct Case {
    uint16_t port, prog;
    int err;
  } refused[] = {{5659, ProgramId::ZSIServer, EINVAL},
                 {5692, ProgramId::ZSIServer, EINVAL},
                 {port, ProgramId::FileServer, ENOTCONN}};
  // A port outside the range gives EINVAL, while a good port with a program that is not a local
  // service gives ENOTCONN.
  for (const Case& c : refused) {
    EXPECT_EQ(completions.Run(clock, SendRequestToLocalServiceAsync(
                                         *client, *client, c.port, c.prog, 7, bytes, copy, &reply)),
              c.err);
  }
  // Still the two calls from before, so no refused request reached the peer.
  EXPECT_EQ(cluster.Count(echo), 2u);
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST_F(AsyncRequestsTest, DiskStatusIsTheQuotaElseTheClustersAndAFailedFallBackFails) {
  const MiniCluster::Proc lookup = zivu::VolumeLookupProc;
  const MiniCluster::Proc info = zivu::ClusterInfoProc;
  zivu::ClusterInfoResponse cluster_;
  ASSERT_EQ(completions.Run(clock, client->GetClusterInfoAsync(&cluster_, true)), 0);
  // The cluster reports megabytes and the client bytes, hence the shift: 3 MB becomes 3145728.
  const uint64_t total = cluster_.clustercapacitysizemb() << 20;
  const uint64_t occupied = cluster_.clusteroccupiedsizemb() << 20;
  ASSERT_GT(total, 0u);

  uint64_t capacity = 1, used = 1;
  cluster.ClearCalls();
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusForFidAsync(file, &capacity, &used)), 0);
  EXPECT_EQ(capacity, total);
  EXPECT_EQ(used, occupied);
  EXPECT_EQ(cluster.Count(info), 0u);

  // With a quota of 10 MB, a use of 3 is reported as it is, while 12 is cut to 10 so that the use
  // does not exceed the capacity.
  for (const int64_t quotaUsed : {3, 12}) {
    cluster.On(lookup).Once().EditReply<zivu::VolumeLookupResponse>([quotaUsed](auto& reply) {
      reply.mutable_volinfo()->mutable_volproperties()->set_volumequotasizemb(10);
      reply.mutable_volinfo()->mutable_volquota()->set_volumequotasizemb(10);
      reply.mutable_volinfo()->mutable_volquota()->set_volumeusedsizemb(quotaUsed);
    });
    EXPECT_EQ(completions.Run(clock, client->GetDiskStatusForFidAsync(file, &capacity, &used)), 0);
    EXPECT_EQ(capacity, 10u << 20);
    EXPECT_EQ(used, std::min<uint64_t>(quotaUsed, 10) << 20);
  }

  cluster.ClearCalls();
  // ENOENT from the volume lookup makes the client ask for the cluster's numbers instead, and only
  // for disk usage.
  cluster.On(lookup).Once().Fail(ENOENT);
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusForFidAsync(file, &capacity, &used)), 0);
  EXPECT_EQ(capacity, total);
  const auto asked = cluster.Requests<zivu::ClusterInfoRequest>(info);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].diskusageonly());

  cluster.On(lookup).Once().Fail(ENOENT);
  cluster.On(info).Once().Fail(EACCES);
  // Known values, which must both survive the failure: 7 + 7 is the 14 checked below.
  capacity = used = 7;
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusForFidAsync(file, &capacity, &used)),
            EACCES);
  EXPECT_EQ(capacity + used, 14u);
  // Unlike ENOENT, EPERM from the lookup is the final result.
  cluster.On(lookup).Once().Fail(EPERM);
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusForFidAsync(file, &capacity, &used)),
            EPERM);

  cluster.ClearCalls();
  // With nowhere to write either number the call is refused before it sends anything; the single
  // request counted below belongs to the next call, which leaves out just one output.
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusAsync(nullptr, nullptr)), EINVAL);
  EXPECT_EQ(completions.Run(clock, client->GetDiskStatusAsync(nullptr, &used)), 0);
  EXPECT_EQ(used, occupied);
  EXPECT_EQ(cluster.Count(info), 1u);
}

// Our own ticket has run out: no server is to blame, and no try can do better.
TEST(AsyncTickets, AnExpiredTicketEndsAHardMountRequestAtOnceAndBlamesNoServer) {
  ManualClock clock;
  MiniCluster cluster({.secure = true});
  const Fid file = cluster.Put("/file", "data");
  test::PutFile(MiniCluster::TicketFile(),
                cluster.IssueTicket({.user = "root", .lifetimeSeconds = 60}));
  TestClient client(cluster);
  Completions completions;
  VekClntFileAttr mode{};
  mode.mask = ModeBit;
  mode.mode = 0600;
  // Runs within the ticket's 60 seconds, and gives the client file servers for the container that
  // can be counted before and after the expiry.
  ASSERT_EQ(completions.Run(clock, client->SetAttrAsync(file, &mode, false, nullptr, false)), 0);

  const int servers = client->GetCidCache().ValidNumFileServers(file.cid);
  ASSERT_GT(servers, 0);

  // Two minutes take the clock well past the ticket's lifetime.
  clock.Advance(std::chrono::minutes(2));
  cluster.ClearCalls();
  mode.mode = 0640;
  EXPECT_EQ(completions.Run(clock, client->SetAttrAsync(file, &mode, false, nullptr, false)),
            EKEYEXPIRED);
  VekClntFileAttr attrs;
  EXPECT_EQ(completions.Run(clock, client->DoGetAttrAsync(file, &attrs)), EKEYEXPIRED);
  // Both the update and the read ended inside the client, without a single call.
  EXPECT_TRUE(cluster.Calls().empty());
  // An unchanged number shows that no server was marked as failed because of the client's own
  // ticket.
  EXPECT_EQ(client->GetCidCache().ValidNumFileServers(file.cid), servers);
  EXPECT_EQ(cluster.Stat("/file").attr.mode() & 0777, 0600u);
}

}  // namespace
}  // namespace vekt::fs

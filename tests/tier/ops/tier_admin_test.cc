/*
 * Sends TierAdmin's requests to a MiniCluster and checks them from both ends: the error and
 * out-parameters the caller gets, and the calls the servers saw. The fixture puts one file, whose
 * container serves as the usual target. Rules set with cluster.On make a server fail, cut, reject
 * or edit its reply, and Count, Calls and Requests then tell how often, where and with what
 * content it was asked. Recorded calls pile up until cleared, so the table-driven tests clear them
 * before each case. A returned 0 can still come with items that failed, which count and
 * firstFailure report.
 */
#include "tier/ops/tier_admin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "cluster/identity/thread_user.h"
#include "cluster/identity/user_info.h"
#include "cluster/settings/settings.h"
#include "proto/ferrygateway.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// The container procedures are given by procedure alone; the last two also need the gateway's
// program id, since they are served by another program.
const MiniCluster::Proc kPurge(TieredDataPurgeProc);
const MiniCluster::Proc kOffload(ContainerInitiateOffloadProc);
const MiniCluster::Proc kAudit(TieredAuditProc);
const MiniCluster::Proc kStats(ContainerVcdStatsProc);
const MiniCluster::Proc kList(ContainerVcdListProc);
const MiniCluster::Proc kCreate(CreateStripeletProc);
const MiniCluster::Proc kDelete(DeleteStripeletProc);
const MiniCluster::Proc kAlloc(ProgramId::FERRYGatewayServer, ferrygateway::CGAllocStripeProc);
const MiniCluster::Proc kDrop(ProgramId::FERRYGatewayServer, ferrygateway::CGDeleteStripeProc);

FidMsg MakeFid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(cinum);
  fid.set_uniq(uniq);
  return fid;
}

// Members are built in declaration order and destroyed in reverse: the client is constructed from
// the cluster, so it must come after it and go before it. The mount is soft so that retries of a
// lost connection come to an end, and skipped sleeps keep waits from costing real time.
class TierAdminTest : public ::testing::Test {
 protected:
  TierAdminTest() {
    clock.SkipSleeps();
    client.SoftMount();
    file = cluster.Put("/f", "data");
  }

  TierAdmin& admin() { return client->tierAdmin(); }

  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  FidMsg file;
};

// Stale containers are copied out whatever the outcome; on an otherwise good purge they make it
// ESTALE, or E2BIG when they do not fit.
TEST_F(TierAdminTest, PurgeReportsStaleContainers) {
  TieredDataPurgeRequest request;
  request.set_rwcid(file.cid());
  ASSERT_EQ(client->AddCredentials(request.mutable_creds()), 0);
  // Four entries name three containers. The file's own is not stale, and 70007 is listed twice but
  // reported once, so numStale is 2 and the order is that of first appearance.
  for (const uint32_t cid : {file.cid(), 70007u, 90009u, 70007u}) {
    VcdListForFid& entry = *request.add_vcdlists();
    *entry.mutable_fid() = MakeFid(cid, file.cinum(), file.uniq());
    entry.add_vcdlist()->set_seqnum(cid);
  }
  // Taken after the credentials are added, this one snapshot serves two checks: that the caller's
  // request is not modified, and that the server receives the same bytes.
  const std::string sent = request.SerializeAsString();
  uint32_t stale[3] = {};
  int numStale = -1;
  EXPECT_EQ(admin().SendTieredDataPurgeReq(file.cid(), request, stale, 3, &numStale), ESTALE);
  EXPECT_EQ(numStale, 2);
  EXPECT_EQ(stale[0], 70007u);
  EXPECT_EQ(stale[1], 90009u);
  EXPECT_EQ(stale[2], 0u);
  EXPECT_EQ(request.SerializeAsString(), sent) << "the caller's request is left as it was";
  EXPECT_EQ(cluster.Requests<TieredDataPurgeRequest>(kPurge).at(0).SerializeAsString(), sent);

  // With room for one, the first stale container is stored and numStale still says 2, so the
  // caller can tell how large an array it needs.
  uint32_t one[1] = {};
  EXPECT_EQ(admin().SendTieredDataPurgeReq(file.cid(), request, one, 1, &numStale), E2BIG);
  EXPECT_EQ(numStale, 2);
  EXPECT_EQ(one[0], 70007u);

  // A failed purge still hands on what its reply said.
  cluster.On(kPurge).Once().EditReply<TieredDataPurgeResponse>(
      [](TieredDataPurgeResponse& reply) { reply.set_status(EINVAL); });
  // The reply's own EINVAL takes precedence over the ESTALE that the same two containers gave
  // before.
  EXPECT_EQ(admin().SendTieredDataPurgeReq(file.cid(), request, stale, 3, &numStale), EINVAL);
  EXPECT_EQ(numStale, 2);

  TieredDataPurgeRequest clean;
  *clean.mutable_creds() = request.creds();
  clean.set_rwcid(file.cid());
  *clean.add_vcdlists()->mutable_fid() = file;
  // A marker value: with nothing stale, the array must be left untouched, so the 5 has to survive
  // the call.
  stale[0] = 5;
  EXPECT_EQ(admin().SendTieredDataPurgeReq(file.cid(), clean, stale, 3, &numStale), 0);
  EXPECT_EQ(numStale, 0);
  EXPECT_EQ(stale[0], 5u);

  // Cleared so that the zero count below speaks for these two calls alone: an empty request and
  // container 0 are both refused before anything is sent.
  cluster.ClearCalls();
  EXPECT_EQ(admin().SendTieredDataPurgeReq(file.cid(), {}, stale, 3, &numStale), EINVAL);
  EXPECT_EQ(admin().SendTieredDataPurgeReq(0, clean, stale, 3, &numStale), EINVAL)
      << "no server for container 0";
  EXPECT_EQ(numStale, 0);
  EXPECT_EQ(cluster.Count(kPurge), 0u);
}

// The requests' tries, by mount: a lost connection is tried 3 times on a soft mount, and still a
// tenth time on a hard one; a status that the server means, once.
TEST_F(TierAdminTest, OffloadCookieTriesFollowTheMount) {
  uint64_t cookie = 0;
  ASSERT_EQ(admin().GetOffloadReadCookie(file.cid(), &cookie), 0);
  // The cookie carries the container id in its upper 32 bits.
  EXPECT_EQ(cookie >> 32, file.cid());
  const struct {
    const char* name;
    bool hard;
    void (*fault)(MiniCluster&);
    int result;  // -1: a transport's error
    size_t tries;
  } kCases[] = {
      {"soft, cut", false, [](MiniCluster& c) { c.On(kOffload).Cut(); }, -1, 3},
      {"hard, cut 9 times", true, [](MiniCluster& c) { c.On(kOffload).Times(9).Cut(); }, 0, 10},
      {"soft, ENOENT", false, [](MiniCluster& c) { c.On(kOffload).Fail(ENOENT); }, ENOENT, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client->GetCidCache().setHardMount(c.hard);
    // The first case's Cut has no limit; left in place it would still stand in the second case,
    // whose tenth try has to succeed.
    cluster.ClearRules();
    cluster.ClearCalls();
    c.fault(cluster);
    // Reset so that a non-zero cookie can only come from this call, which is what the check of
    // "written only on success" rests on.
    cookie = 0;
    const int err = admin().GetOffloadReadCookie(file.cid(), &cookie);
    if (c.result >= 0) {
      EXPECT_EQ(err, c.result);
    } else {
      EXPECT_NE(err, 0);
    }
    EXPECT_EQ(cookie != 0, err == 0) << "written only on success";
    EXPECT_EQ(cluster.Count(kOffload), c.tries);
  }
}

// A server that lacks the procedure ends each request after its one try, with ENOSYS; no other
// copy of the container is asked.
TEST_F(TierAdminTest, AServerWithoutTheProcedureGetsOneTry) {
  FidMsg fids[1] = {file};
  // Shared by the two stripelet cases, which look at the returned error alone and not at these
  // outputs.
  uint32_t count = 0;
  uint32_t firstFailure = 0;
  const auto withFid = [this](auto request) {
    *request.mutable_primaryfid() = file;
    *request.mutable_fileletfid() = file;
    return request;
  };
  // Built once by a lambda that is called on the spot, so that the request can be const and the
  // cases can capture it by reference.
  const auto purge = [this] {
    TieredDataPurgeRequest request;
    *request.add_vcdlists()->mutable_fid() = file;
    return request;
  }();
  const auto list = [this] {
    ContainerVcdListRequest request;
    request.set_cid(file.cid());
    return request;
  }();
  TieredAuditRequest audit = withFid(TieredAuditRequest());
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    std::function<int()> run;
  } kCases[] = {
      {"purge", kPurge,
       [&] {
         uint32_t stale[4] = {};
         int numStale = 0;
         return admin().SendTieredDataPurgeReq(file.cid(), purge, stale, 4, &numStale);
       }},
      {"offload cookie", kOffload,
       [&] {
         uint64_t cookie = 0;
         return admin().GetOffloadReadCookie(file.cid(), &cookie);
       }},
      {"audit", kAudit,
       [&] {
         TieredAuditResponse reply;
         return admin().SendTieredAuditReq(&audit, &reply);
       }},
      {"stats", kStats,
       [&] {
         ContainerVcdStatsResponse reply;
         return admin().GetContainerVcdStats(file.cid(), &reply);
       }},
      {"list", kList,
       [&] {
         ContainerVcdListResponse reply;
         return admin().GetVcdListFromContainer(list, &reply);
       }},
      {"create stripelets", kCreate,
       [&] { return admin().CreateStripelets(file.cid(), 1, fids, true, &count, &firstFailure); }},
      {"delete stripelets", kDelete,
       [&] { return admin().DeleteStripelets(1, fids, &count, &firstFailure); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearRules();
    cluster.ClearCalls();
    // Reject stands in for a server that does not know the procedure. It has no limit, so a second
    // try would be rejected and counted too.
    cluster.On(c.proc).Reject();
    EXPECT_EQ(c.run(), ENOSYS);
    EXPECT_EQ(cluster.Count(c.proc), 1u);
  }
}

TEST_F(TierAdminTest, AuditStatsAndListingGoWhereTheyShould) {
  const FidMsg dir = cluster.MakeDir("/other");
  TieredAuditRequest audit;
  TieredAuditResponse audited;
  EXPECT_EQ(admin().SendTieredAuditReq(&audit, &audited), EINVAL) << "no fid: container 0";
  EXPECT_EQ(cluster.Count(kAudit), 0u);
  *audit.mutable_primaryfid() = dir;
  *audit.mutable_fileletfid() = file;
  audit.set_auditop(AuditFileOffload);
  ASSERT_EQ(admin().SendTieredAuditReq(&audit, &audited), 0);
  const MiniCluster::ObservedCall sent = cluster.Calls(kAudit).at(0);
  // The audit names two fids, and the node expected is the master of the fileletfid's container,
  // not one looked up from the primaryfid.
  EXPECT_EQ(sent.node, cluster.MasterOf(file.cid()));
  // The caller set no credentials on the audit; those of the process's user were added on the way
  // out.
  EXPECT_EQ(sent.As<TieredAuditRequest>().creds().uid(), getuid());

  ContainerVcdStatsResponse stats;
  // A leftover from the caller, which must not survive: the reply is expected to hold only what
  // the server said.
  stats.set_totalblks(99);
  ASSERT_EQ(admin().GetContainerVcdStats(file.cid(), &stats), 0);
  EXPECT_EQ(stats.totalblks(), 0u);
  EXPECT_GT(stats.numinumused(), 0);

  ContainerVcdListRequest list;
  list.set_cid(file.cid());
  list.set_onlypurged(true);
  // Credentials other than the process's own, to show that a listing goes out with the caller's
  // identity, where the audit above had one filled in.
  list.mutable_creds()->set_uid(4321);
  list.mutable_creds()->add_gids(4321);
  ContainerVcdListResponse listed;
  ASSERT_EQ(admin().GetVcdListFromContainer(list, &listed), 0);
  const auto asked = cluster.Requests<ContainerVcdListRequest>(kList).at(0);
  EXPECT_EQ(asked.SerializeAsString(), list.SerializeAsString()) << "sent as the caller built it";
  EXPECT_EQ(cluster.Calls(kList).at(0).node, cluster.MasterOf(file.cid()));
}

// A request whose identity cannot be had is not sent: the error comes back, with its ERROR line.
TEST_F(TierAdminTest, NothingGoesOutWithoutCredentials) {
  TieredAuditRequest audit;
  *audit.mutable_primaryfid() = file;
  *audit.mutable_fileletfid() = file;
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    std::function<int()> run;
  } kCases[] = {
      {"audit", kAudit,
       [&] {
         TieredAuditResponse reply;
         return admin().SendTieredAuditReq(&audit, &reply);
       }},
      {"stats", kStats,
       [&] {
         ContainerVcdStatsResponse reply;
         return admin().GetContainerVcdStats(file.cid(), &reply);
       }},
      {"offload cookie", kOffload,
       [&] {
         uint64_t cookie = 0;
         return admin().GetOffloadReadCookie(file.cid(), &cookie);
       }},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both runs below count towards the same tally. The count is 0 after the refused run and 1
    // after the good one, so the refusal sent nothing late either.
    cluster.ClearCalls();
    {
      // A user whose groups cannot be found.
      const ScopedUser unknown(UserInfo{.uid = 4'000'000});
      EXPECT_EQ(c.run(), EINVAL);
    }
    EXPECT_EQ(cluster.Count(c.proc), 0u);
    const std::string lines = trace.Take();
    // EINVAL is 22 on Linux, the same error the call returned. Only the text between the start of
    // that line and the message is searched, so an ERROR on some other line does not satisfy the
    // check.
    const size_t at = lines.find("AddCredentials failed with err: 22");
    ASSERT_NE(at, std::string::npos) << lines;
    const size_t start = lines.rfind('\n', at) + 1;  // npos + 1: the first line.
    EXPECT_NE(lines.substr(start, at - start).find("ERROR"), std::string::npos) << lines;
    // The ScopedUser has gone out of scope, so the same request now finds its credentials.
    EXPECT_EQ(c.run(), 0) << "as the process's own user";
    EXPECT_EQ(cluster.Count(c.proc), 1u);
  }
}

TEST_F(TierAdminTest, StripeletsAreCreatedAndDeletedInOneContainer) {
  const uint32_t cid = file.cid();
  FidMsg made[4];
  uint32_t count = 0;
  // Starts at a value that is no expected result, so that the 0 checked below must have been
  // written by the call.
  uint32_t firstFailure = 9;
  ASSERT_EQ(admin().CreateStripelets(cid, 4, made, true, &count, &firstFailure), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(firstFailure, 0u);
  const auto allocated = cluster.Requests<CreateStripeletRequest>(kCreate).at(0);
  // With the flag true the server picks the fids: the request carries the number wanted and no
  // fids. With false, further down, it is the other way round and the number is 0.
  EXPECT_EQ(allocated.numstripelets(), 4u);
  EXPECT_EQ(allocated.stripeletfids_size(), 0);
  EXPECT_EQ(allocated.sattr().mode(), 0666u);
  EXPECT_EQ(allocated.sattr().uid(), getuid());
  EXPECT_FALSE(allocated.sattr().cancompress());
  for (const FidMsg& fid : made) EXPECT_EQ(fid.cid(), cid);

  // Named ones: the one that exists already is the first failure.
  FidMsg named[2] = {MakeFid(cid, made[3].cinum() + 100, 1), made[0]};
  ASSERT_EQ(admin().CreateStripelets(cid, 2, named, false, &count, &firstFailure), 0);
  // The call returns 0 although one of the two was not created. A caller has to look at count and
  // firstFailure as well as at the returned error.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(firstFailure, static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(cluster.Requests<CreateStripeletRequest>(kCreate).at(1).numstripelets(), 0u);

  // Fids of two containers, and then an empty list, are refused before a request is sent, as one
  // request goes to one container.
  FidMsg mixed[2] = {made[0], MakeFid(cid + 1, 1, 1)};
  EXPECT_EQ(admin().DeleteStripelets(2, mixed, &count, &firstFailure), EINVAL);
  EXPECT_EQ(admin().DeleteStripelets(0, made, &count, &firstFailure), EINVAL);
  EXPECT_EQ(cluster.Count(kDelete), 0u);
  ASSERT_EQ(admin().DeleteStripelets(2, made, &count, &firstFailure), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(firstFailure, 0u);
  // Deleting the same two again is still a 0 return; the outcome per stripelet shows as a count of
  // 0 and ENOENT.
  ASSERT_EQ(admin().DeleteStripelets(2, made, &count, &firstFailure), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(firstFailure, static_cast<uint32_t>(ENOENT));

  // A reply of more fids than the array holds fills it and says so.
  cluster.On(kCreate).Once().EditReply<CreateStripeletResponse>(
      [](CreateStripeletResponse& reply) { *reply.add_stripeletfids() = reply.stripeletfids(0); });
  // The array has four slots, but the bound is the number passed in, 1. The edited reply holds two
  // fids, so one is stored and E2BIG is returned.
  EXPECT_EQ(admin().CreateStripelets(cid, 1, made, true, &count, &firstFailure), E2BIG);
  EXPECT_EQ(count, 1u);
}

// A stripelet request slower than the threshold is traced with its label, comma and all; one just
// below it is not.
TEST_F(TierAdminTest, SlowStripeletRequestsAreTracedWithTheirLabel) {
  TraceCapture trace;
  g_settings.slowOpsTraceThreshold = 100;
  std::chrono::milliseconds delay{150};
  // The clock moves while the request is being served, so the call seems to take exactly that
  // long. The delay is captured by reference, and changing it later changes what this rule does.
  cluster.On(kCreate).Before([this, &delay](const auto&) { clock.Advance(delay); });
  FidMsg made[1];
  uint32_t count = 0;
  uint32_t firstFailure = 0;
  ASSERT_EQ(admin().CreateStripelets(file.cid(), 1, made, true, &count, &firstFailure), 0);
  std::string lines = trace.Take();
  EXPECT_NE(lines.find("CreateStripeletProc cid: " + std::to_string(file.cid())),
            std::string::npos);
  EXPECT_NE(lines.find("CreateStripeletProc, to fileserver "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" took 150 ms error 0"), std::string::npos) << lines;
  // 99 ms against a threshold of 100. Take emptied the trace before, so any " took " found now
  // would belong to this call.
  delay = std::chrono::milliseconds(99);
  ASSERT_EQ(admin().CreateStripelets(file.cid(), 1, made, true, &count, &firstFailure), 0);
  lines = trace.Take();
  EXPECT_EQ(lines.find(" took "), std::string::npos) << lines;
  // The setting is global to the process, so it is put back for the tests that follow.
  g_settings.slowOpsTraceThreshold = 0;
}

TEST_F(TierAdminTest, StripesOfAContainerGroupAtTheGateway) {
  const MiniCluster::Node node = cluster.StartGateway("gateway");
  // The binding is made from a GatewayInfo filled with the started node's id, address and port.
  // The stripe calls take this binding as an argument instead of finding a server by container id.
  GatewayInfo gateway;
  gateway.set_gatewayid(static_cast<int64_t>(node.id));
  IPAddress& address = *gateway.add_serveraddresses();
  address.set_host(static_cast<int32_t>(node.ip));
  address.set_port(node.port);
  gateway.set_port(node.port);
  RpcBinding* binding = client->GetCidCache().GetNewFerryGatewayBindingLocked(gateway);
  ASSERT_NE(binding, nullptr);

  FidMsg stripes[3];
  uint32_t count = 0;
  ASSERT_EQ(admin().ECAllocStripe(binding, 7, 3, stripes, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(stripes[2].cid(), 7u);
  FidMsg more[1];
  // The count is optional here: null is accepted. The new stripe's cinum lies beyond those handed
  // out before.
  ASSERT_EQ(admin().ECAllocStripe(binding, 7, 1, more, nullptr), 0);
  EXPECT_GT(more[0].cinum(), stripes[2].cinum());
  // Group 0 gives EINVAL and sets count to 0, yet this request does go out: it is the third of the
  // three allocations counted at the end.
  EXPECT_EQ(admin().ECAllocStripe(binding, 0, 1, more, &count), EINVAL);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(admin().ECDeleteStripe(binding, 7, 3, stripes), 0);
  // The first stripe went with the delete before, so naming it again gives ENOENT.
  EXPECT_EQ(admin().ECDeleteStripe(binding, 7, 1, stripes), ENOENT);
  ASSERT_EQ(admin().ECDeleteStripe(binding, 7, 0, stripes), 0);
  const auto drops = cluster.Requests<ferrygateway::CGDeleteStripeRequest>(kDrop);
  // The good delete, the one refused with ENOENT and the empty one all reached the gateway.
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[2].stripeids_size(), 0) << "an empty list is sent all the same";
  EXPECT_EQ(drops[0].creds().uid(), getuid());
  EXPECT_EQ(cluster.Count(kAlloc), 3u);
}

}  // namespace
}  // namespace vekt::fs

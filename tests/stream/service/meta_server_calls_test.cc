// The requests of consumers, idempotent producers and compaction switches to the stream service
// of the mini cluster: what reaches the server, what it answers, and the stale and out-of-range
// replies that must come back after one request.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/service/stream_service.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// Drives group joins, subscriptions, heartbeats, producer id grants and compaction events through
// StreamService, and some of them by stream path through RunnelClient, then looks at both ends of
// the call. The fixture creates a split stream and opens it; tests build short-lived services on
// the client which that open stream holds. Rules set with On change what the mini cluster answers,
// and its recorded calls show how many requests left and what they held. Both last until cleared,
// so ClearRules and ClearCalls must come before a step whose answers or counts have to stand
// alone.
const MiniCluster::Proc kSubscribeProc = {ProgramId::RunnelServer, ListenerSubscriptionProc};
const MiniCluster::Proc kAckProc = {ProgramId::RunnelServer, ListenerSubscrUpdateAckProc};
const MiniCluster::Proc kJoinProc = {ProgramId::RunnelServer, RunnelJoinGroupProc};
const MiniCluster::Proc kHeartbeatProc = {ProgramId::RunnelServer, ListenerHeartbeatProc};
const MiniCluster::Proc kPidProc = {ProgramId::RunnelServer, InitPIDProc};
const MiniCluster::Proc kEventProc = {ProgramId::RunnelServer, LogCompactionEventProc};
const MiniCluster::Proc kStatProc = {ProgramId::RunnelServer, TopicFeedStatProc};
const MiniCluster::Proc kTabletLookupProc = {ProgramId::DBServer, TabletLookupProc};

// The fields of a request as protoc reads it without our message definitions, one line each:
// "N: value" for a scalar, "N {" for a message, nested ones indented by their depth. Only the
// numbers and the nesting are kept, with scalar values, so that a renumbered field shows.
std::string RawFields(const std::string& bytes) {
  // Standard error is merged in, so a complaint from protoc becomes part of the result and shows
  // in the failed expectation. protoc also guesses from the bytes whether a length-delimited field
  // is a message or a string: "a" is byte 0x61, the tag of a 64-bit field 12 with no value after
  // it, so it does not parse as a message and is printed as a string. New test values must be
  // unparsable in the same way, or they appear as "N {".
  const std::string decoded =
      test::RunProgram({"sh", "-c", "protoc --decode_raw 2>&1"}, bytes).output;
  std::istringstream lines(decoded);
  std::string line;
  std::string fields;
  int depth = 0;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    if (text == "}") {
      --depth;
      continue;
    }
    if (depth == 0) {
      // Top-level entries are parted by one space, and a message is written with both braces at
      // once, "1 {" becoming "1{}". The branch for depth 1 can then fill it by inserting before
      // the last character.
      fields += fields.empty() ? "" : " ";
      fields += text.ends_with(" {") ? text.substr(0, text.size() - 2) + "{}" : text;
    } else if (depth == 1 && !text.ends_with(" {")) {
      // A field of a top-level message: shown inside its braces.
      fields.insert(fields.size() - 1, (fields.ends_with("{}") ? "" : " ") + text);
    }
    // Raised only after the line was handled, so the header of a message counts at its parent's
    // depth and its fields at one more.
    if (text.ends_with(" {")) ++depth;
  }
  return fields;
}

// A stream of two tablets, open through a streams client.
class MetaServer : public testing::Test {
 protected:
  // Failures throw because a fatal gtest assertion cannot be used in a constructor; gtest reports
  // the exception as a failure of the test. All members exist by the time the body runs, so the
  // client's constructor is done with err before the table is created.
  MetaServer() {
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .splitKeys = {"m"},
                                     .stream = true})[0]
                 .table();
    if (err != 0) throw std::runtime_error("no streams client");
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
  }
  // Rules go first, so that a failure set by the test does not hit requests made while closing.
  // The stream is closed before the client that opened it.
  ~MetaServer() override {
    cluster.ClearRules();
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  StreamService Service() { return StreamService(*sinfo->vekClient()); }
  // Asks the cluster's own records rather than the client, so it gives an independent answer to
  // which tablet the requests should name. The split key "m" leaves two tablets, and the tests
  // expect the one at index 0.
  Fid FirstTablet() { return Fid(cluster.Tablets(stream)[0].fid()); }

  MiniCluster cluster;
  FidMsg stream;
  // Declared before client, whose constructor takes its address: the initial -1 must be stored
  // before that constructor runs, or it would overwrite the result.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
};

TEST_F(MetaServer, GroupRequestsGoToTheFirstTabletsMaster) {
  StreamService service = Service();
  SubscriptionRequest subscribe;
  subscribe.set_listenerid("l1");
  subscribe.add_subscriptiontopics("t");
  SubscriptionResponse subscribed;
  ASSERT_EQ(service.RunnelSubscription(*sinfo->inode(), "", &subscribe, &subscribed), 0);
  EXPECT_EQ(Fid(subscribe.tabletfid()), FirstTablet());
  EXPECT_EQ(Fid(subscribed.fid()), Fid(stream));
  ASSERT_EQ(subscribed.subscriptions_size(), 1);

  SubscriptionUpdateAck ack;
  ack.set_listenerid("l1");
  ASSERT_EQ(service.RunnelSubscriptionAck(*sinfo->inode(), "", &ack), 0);

  JoinGroupRequest join;
  join.mutable_joindesc()->set_groupid("g");
  JoinGroupResponse first, second;
  // The same request is sent twice without a member id, and the server makes a new member of each:
  // the second reply lists 2 members and names the first one as leader.
  ASSERT_EQ(service.RunnelJoinGroup(*sinfo->inode(), "", &join, &first), 0);
  ASSERT_EQ(service.RunnelJoinGroup(*sinfo->inode(), "", &join, &second), 0);
  EXPECT_EQ(Fid(join.metatabletfid()), FirstTablet());
  EXPECT_EQ(second.joinstatus(), STATUS_OK);
  EXPECT_NE(first.memberid(), second.memberid());
  EXPECT_EQ(second.joininfo().members_size(), 2);
  EXPECT_EQ(second.joininfo().groupleaderid(), first.memberid());

  // Every request carried the caller's credentials and the tablet's fid.
  for (const auto& sent : cluster.Requests<SubscriptionUpdateAck>(kAckProc)) {
    EXPECT_TRUE(sent.has_creds());
    EXPECT_EQ(Fid(sent.tabletfid()), FirstTablet());
  }
  for (const auto& sent : cluster.Requests<JoinGroupRequest>(kJoinProc)) {
    EXPECT_TRUE(sent.has_creds());
  }

  // A server error is the call's; a join the server refuses does not pass.
  JoinGroupRequest nameless;
  JoinGroupResponse refused;
  EXPECT_EQ(service.RunnelJoinGroup(*sinfo->inode(), "", &nameless, &refused), EINVAL);
}

// Peers read these requests by field number: each must carry what the client fills under the
// number the service expects, whatever our own message definitions say.
TEST_F(MetaServer, RequestsCarryTheirFieldsUnderThePeersNumbers) {
  // Without protoc in the path RawFields has nothing to decode with, so the test is skipped, not
  // failed.
  if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  StreamService service = Service();
  cluster.ClearCalls();
  auto lastRequest = [&](const MiniCluster::Proc& proc) {
    const auto calls = cluster.Calls(proc);
    // Calling back() on an empty list would be undefined; the text "(none)" matches none of the
    // expected fragments, so a request that was never sent fails with a readable message.
    return calls.empty() ? std::string("(none)") : RawFields(calls.back().request);
  };

  TopicFeedStatInfo stat;
  ASSERT_EQ(
      service.RunnelTopicFeedStat(*sinfo->inode(), StringRef("a"), StringRef("b"), &stat, true), 0);
  // tabletfid, startkey, endkey, creds, schemaversion, ispriviligedop
  const std::string statSent = lastRequest(kStatProc);
  // The fragments below depend on the fields coming in ascending number, the order in which
  // protobuf's C++ serializer writes them. A fragment such as 3: "b" 4{ therefore also says that
  // nothing lies between the two fields.
  EXPECT_TRUE(statSent.starts_with("1{")) << statSent;
  EXPECT_NE(statSent.find(" 2: \"a\" 3: \"b\" 4{"), std::string::npos) << statSent;
  EXPECT_NE(statSent.find(" 5: "), std::string::npos) << statSent;
  EXPECT_TRUE(statSent.ends_with(" 6: 1")) << statSent;

  SubscriptionRequest subscribe;
  subscribe.set_listenerid("l1");
  subscribe.add_subscriptiontopics("t");
  SubscriptionResponse subscribed;
  ASSERT_EQ(service.RunnelSubscription(*sinfo->inode(), "", &subscribe, &subscribed), 0);
  // listenerid, tabletfid, subscriptiontopics, creds
  const std::string subscribeSent = lastRequest(kSubscribeProc);
  EXPECT_TRUE(subscribeSent.starts_with("1: \"l1\" 7{")) << subscribeSent;
  EXPECT_NE(subscribeSent.find(" 8: \"t\" 10{"), std::string::npos) << subscribeSent;

  SubscriptionUpdateAck ack;
  ack.set_listenerid("l1");
  ASSERT_EQ(service.RunnelSubscriptionAck(*sinfo->inode(), "", &ack), 0);
  // listenerid, tabletfid, creds
  const std::string ackSent = lastRequest(kAckProc);
  EXPECT_TRUE(ackSent.starts_with("1: \"l1\" 4{")) << ackSent;
  EXPECT_NE(ackSent.find("} 5{"), std::string::npos) << ackSent;

  JoinGroupRequest join;
  join.mutable_joindesc()->set_groupid("g");
  JoinGroupResponse joined;
  ASSERT_EQ(service.RunnelJoinGroup(*sinfo->inode(), "", &join, &joined), 0);
  // joindesc{groupid}, creds, metatabletfid
  const std::string joinSent = lastRequest(kJoinProc);
  // The closing brace right after "g" means that the group id is the only scalar within joindesc:
  // the client adds none of its own.
  EXPECT_TRUE(joinSent.starts_with("1{1: \"g\"} 2{")) << joinSent;
  EXPECT_NE(joinSent.find("} 3{"), std::string::npos) << joinSent;

  RpcBinding* binding = nullptr;
  FidMsg tablet;
  FirstTablet().CopyTo(&tablet);
  ASSERT_EQ(service.GetMasterServerId(tablet, &binding), 0);
  HeartbeatRequest beat;
  beat.set_listenerid("l1");
  beat.set_hbtype(HB_JOIN);
  HeartbeatResponse beaten;
  ASSERT_EQ(service.RunnelHeartbeat(binding, &beat, &beaten), 0);
  // listenerid, creds, hbtype
  const std::string beatSent = lastRequest(kHeartbeatProc);
  EXPECT_TRUE(beatSent.starts_with("1: \"l1\" 4{")) << beatSent;
  EXPECT_TRUE(beatSent.ends_with("} 5: 1")) << beatSent;

  InitPIDRequest pid;
  FirstTablet().CopyTo(pid.mutable_tabletfid());
  InitPIDResponse granted;
  ASSERT_EQ(service.InitProducerID(*sinfo->inode(), &pid, &granted), 0);
  // tabletfid, creds
  const std::string pidSent = lastRequest(kPidProc);
  EXPECT_TRUE(pidSent.starts_with("1{")) << pidSent;
  EXPECT_NE(pidSent.find("} 2{"), std::string::npos) << pidSent;

  const StringRef topic("t");
  ASSERT_EQ(service.AddLogCompactionEvent(stream, CompactionForceEnable, &topic, 5), 0);
  // streamfid, creds, eventmsgval{compactionconfig, topicname, topicuniq}
  const std::string eventSent = lastRequest(kEventProc);
  EXPECT_TRUE(eventSent.starts_with("1{")) << eventSent;
  EXPECT_NE(eventSent.find("} 2{"), std::string::npos) << eventSent;
  EXPECT_TRUE(eventSent.ends_with("} 3{1: 2 2: \"t\" 3: 5}")) << eventSent;
}

TEST_F(MetaServer, StaleAndOutOfRangeTabletsComeBackAfterOneRequest) {
  // Two codes by three procedures make six passes, each with one failure rule and counts from
  // zero. The rule holds for every request of its procedure, so a retry inside the call would meet
  // it again and raise the count above 1.
  for (int code : {ESTALE, ERANGE}) {
    for (const MiniCluster::Proc& proc : {kSubscribeProc, kAckProc, kJoinProc}) {
      SCOPED_TRACE(testing::Message() << "code " << code << " procedure " << proc.procedure);
      cluster.ClearRules();
      cluster.ClearCalls();
      cluster.On(proc).Fail(code);
      StreamService service = Service();
      int result = 0;
      if (proc.procedure == ListenerSubscriptionProc) {
        SubscriptionRequest req;
        req.set_listenerid("l");
        SubscriptionResponse resp;
        result = service.RunnelSubscription(*sinfo->inode(), "", &req, &resp);
      } else if (proc.procedure == ListenerSubscrUpdateAckProc) {
        SubscriptionUpdateAck req;
        req.set_listenerid("l");
        result = service.RunnelSubscriptionAck(*sinfo->inode(), "", &req);
      } else {
        JoinGroupRequest req;
        req.mutable_joindesc()->set_groupid("g");
        JoinGroupResponse resp;
        result = service.RunnelJoinGroup(*sinfo->inode(), "", &req, &resp);
      }
      EXPECT_EQ(result, code);
      EXPECT_EQ(cluster.Count(proc), 1u);

      // The tablet was dropped from the cache: the next request looks it up again, rather than
      // asking the stale one until something else refreshes it.
      cluster.ClearRules();
      // The baseline is taken after the refused call, so lookups made by that call do not count
      // and only the next request can raise it.
      const size_t lookups = cluster.Count(kTabletLookupProc);
      SubscriptionRequest again;
      again.set_listenerid("l");
      SubscriptionResponse answered;
      EXPECT_EQ(service.RunnelSubscription(*sinfo->inode(), "", &again, &answered), 0);
      EXPECT_GT(cluster.Count(kTabletLookupProc), lookups);
    }
  }
}

TEST_F(MetaServer, HeartbeatsGoOnceToTheMasterTheCallerHolds) {
  StreamService service = Service();
  HeartbeatRequest beat;
  beat.set_listenerid("l");
  HeartbeatResponse resp;
  // A null binding is refused before anything is sent, which the zero count confirms; the count of
  // 2 at the end of the test relies on it too.
  EXPECT_EQ(service.RunnelHeartbeat(nullptr, &beat, &resp), EINVAL);
  EXPECT_EQ(cluster.Count(kHeartbeatProc), 0u);

  RpcBinding* binding = nullptr;
  FidMsg tablet;
  FirstTablet().CopyTo(&tablet);
  ASSERT_EQ(service.GetMasterServerId(tablet, &binding), 0);
  ASSERT_NE(binding, nullptr);
  beat.set_hbtype(HB_JOIN);
  ASSERT_EQ(service.RunnelHeartbeat(binding, &beat, &resp), 0);
  EXPECT_EQ(resp.joininfo().joinstatus(), MEMBER_RUNNING);

  cluster.On(kHeartbeatProc).Fail(ENOENT);
  EXPECT_EQ(service.RunnelHeartbeat(binding, &beat, &resp), ENOENT);
  EXPECT_EQ(cluster.Count(kHeartbeatProc), 2u);
  for (const auto& sent : cluster.Requests<HeartbeatRequest>(kHeartbeatProc)) {
    EXPECT_TRUE(sent.has_creds());
  }
}

TEST_F(MetaServer, ProducerIdsAreHandedOutOnce) {
  StreamService service = Service();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    InitPIDRequest req;
    FirstTablet().CopyTo(req.mutable_tabletfid());
    InitPIDResponse resp;
    ASSERT_EQ(service.InitProducerID(*sinfo->inode(), &req, &resp), 0);
    EXPECT_GT(resp.windowsize(), 0u);
    ids.push_back(resp.producerid());
  }
  // Inequality does not carry over from pair to pair: ids 1, 2, 1 would pass the first two checks,
  // so all three pairs are compared.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);

  // Stale tablets are not set apart here: the reply policy sees them like any other error.
  cluster.On(kPidProc).Fail(EPERM);
  InitPIDRequest req;
  FirstTablet().CopyTo(req.mutable_tabletfid());
  InitPIDResponse resp;
  EXPECT_EQ(service.InitProducerID(*sinfo->inode(), &req, &resp), EPERM);
  EXPECT_FALSE(service.VerifySnapshotInode(*sinfo->inode()));
}

TEST_F(MetaServer, ASnapshotWithoutMasterNeverPassesUnasked) {
  cluster.CreateVolume("v", "/v");
  // No split keys, so the table has one tablet and its container is the only one whose master must
  // be dropped.
  cluster.CreateTable("/v/s", {.families = {{1, "default"}, {2, "topicMeta"}}, .stream = true});
  cluster.Snapshot("v", "snap");
  const FidMsg frozen = cluster.Stat("/v/.snapshot/snap/s").fid;
  const uint32_t cid = cluster.Tablets(frozen)[0].fid().cid();
  cluster.DropMaster(cid);
  RunnelStreamInfo* snapshot = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/v/.snapshot/snap/s", &snapshot), 0);
  StreamService service(*snapshot->vekClient());
  // Must be set before the two requests, on the snapshot's own client: no master can be found, and
  // both calls have to return an error for the checks below to be reached.
  snapshot->vekClient()->GetCidCache().setHardMount(false);
  cluster.ClearCalls();
  JoinGroupRequest join;
  join.mutable_joindesc()->set_groupid("g");
  JoinGroupResponse resp;
  EXPECT_NE(service.RunnelJoinGroup(*snapshot->inode(), "", &join, &resp), 0);
  // At least one request left for a server, so the error is the outcome of asking, not of giving
  // up beforehand.
  EXPECT_GE(cluster.Count(kJoinProc), 1u);
  const Fid tablet(cluster.Tablets(frozen)[0].fid());
  InitPIDRequest pid;
  tablet.CopyTo(pid.mutable_tabletfid());
  InitPIDResponse granted;
  TraceCapture trace;
  EXPECT_NE(service.InitProducerID(*snapshot->inode(), &pid, &granted), 0);
  EXPECT_FALSE(granted.has_producerid());
  // The failure names the table and the tablet, once.
  const std::string lines = trace.Take();
  const std::string fid = StringPrintf("%u.%u.%u", VEKT_FID(tablet));
  const std::string failed = "InitProducerID failed for table " + snapshot->inode()->name();
  EXPECT_NE(lines.find(failed), std::string::npos) << lines;
  // Equal first and last positions mean one occurrence. Two absent texts would be equal as well,
  // both npos, which is why the presence is checked just before.
  EXPECT_EQ(lines.find(failed), lines.rfind(failed)) << lines;
  EXPECT_NE(lines.find(", fid " + fid + "\n"), std::string::npos) << lines;
  client.CloseStream(snapshot, 0);
}

TEST_F(MetaServer, CompactionEventsNameTheirTopicOnlyWhenGiven) {
  StreamService service = Service();
  const StringRef topic("t");
  // The 7 has no topic to belong to, so it must not be sent: both topic fields are expected to be
  // missing.
  ASSERT_EQ(service.AddLogCompactionEvent(stream, CompactionEnable, nullptr, 7), 0);
  ASSERT_EQ(service.AddLogCompactionEvent(stream, CompactionDisable, &topic, 0), 0);
  const auto sent = cluster.Requests<LogCompactionEventRequest>(kEventProc);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].eventmsgval().compactionconfig(), CompactionEnable);
  EXPECT_FALSE(sent[0].eventmsgval().has_topicname());
  EXPECT_FALSE(sent[0].eventmsgval().has_topicuniq());
  EXPECT_EQ(sent[1].eventmsgval().topicname(), "t");
  // Presence is checked apart from the value, as the getter returns 0 for an unset field too.
  ASSERT_TRUE(sent[1].eventmsgval().has_topicuniq());
  EXPECT_EQ(sent[1].eventmsgval().topicuniq(), 0);
  EXPECT_TRUE(sent[1].has_creds());
  EXPECT_EQ(Fid(sent[1].streamfid()), Fid(stream));

  // Servers that cannot compact say so, and are not asked again.
  for (int code : {ENOSYS, ERANGE}) {
    cluster.ClearRules();
    cluster.ClearCalls();
    cluster.On(kEventProc).Fail(code);
    EXPECT_EQ(service.AddLogCompactionEvent(stream, CompactionEnable, nullptr, 0), code);
    EXPECT_EQ(cluster.Count(kEventProc), 1u);
  }
}

TEST_F(MetaServer, RequestsByStreamNameFindTheFirstTablet) {
  FidMsg first;
  ASSERT_EQ(client.GetMetaServerTablet("/s", &first), 0);
  EXPECT_EQ(Fid(first), FirstTablet());
  RpcBinding* binding = nullptr;
  ASSERT_EQ(client.FindMetaServerBinding("/s", &binding), 0);
  EXPECT_NE(binding, nullptr);
  EXPECT_NE(client.GetMetaServerTablet("/nothing", &first), 0);

  SubscriptionRequest subscribe;
  subscribe.set_listenerid("l");
  SubscriptionResponse resp;
  ASSERT_EQ(client.RunnelSubscriptionRequest("/s", &subscribe, &resp), 0);
  EXPECT_EQ(Fid(subscribe.tabletfid()), FirstTablet());
  cluster.On(kSubscribeProc).Fail(ERANGE);
  EXPECT_EQ(client.RunnelSubscriptionRequest("/s", &subscribe, &resp), ERANGE);
  SubscriptionUpdateAck ack;
  ack.set_listenerid("l");
  EXPECT_EQ(client.RunnelSubscriptionAck("/s", &ack), 0);
}

TEST_F(MetaServer, AFailedJoinSaysWhyInItsStatus) {
  RunnelConfig config;
  config.SetConsumerStream("/s");
  int opened = -1;
  RunnelClient consumer{&config, &opened, RunnelMagic::kAdmin};
  ASSERT_EQ(opened, 0);
  JoinGroupRequest join;
  join.mutable_joindesc()->set_groupid("g");
  JoinGroupResponse joined;
  consumer.RunnelJoinGroupRequest(&join, &joined);
  EXPECT_EQ(joined.joinstatus(), STATUS_OK);
  EXPECT_FALSE(joined.memberid().empty());

  const struct {
    int err;
    JoinStatusCode status;
  } kCases[] = {{EINVAL, ARGUMENTS_INVALID},
                {ENOSYS, FUNCTION_UNAVAILABLE},
                {EACCES, STREAM_AUTHORIZATION_FAILED},
                {EPERM, RPC_FAILURE}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    cluster.ClearRules();
    cluster.On(kJoinProc).Fail(c.err);
    // A fresh reply for each case, so a status left from the case before cannot satisfy the check.
    JoinGroupResponse resp;
    consumer.RunnelJoinGroupRequest(&join, &resp);
    EXPECT_EQ(resp.joinstatus(), c.status);
  }
  consumer.CloseClient(nullptr);

  // Without its stream a join sends nothing.
  RunnelConfig missing;
  missing.SetConsumerStream("/nothing");
  RunnelClient lost{&missing, &opened, RunnelMagic::kAdmin};
  // Removes the EPERM rule left by the last case; together with the cleared calls, the zero below
  // then speaks for this client alone.
  cluster.ClearRules();
  cluster.ClearCalls();
  JoinGroupResponse resp;
  lost.RunnelJoinGroupRequest(&join, &resp);
  EXPECT_EQ(resp.joinstatus(), STREAM_UNAVAILABLE);
  EXPECT_EQ(cluster.Count(kJoinProc), 0u);
  lost.CloseClient(nullptr);
}

}  // namespace
}  // namespace vekt::fs

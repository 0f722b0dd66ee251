#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "base/unique_fd.h"
#include "tests/minicluster/plain_client.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

class Faults : public testing::Test {
 protected:
  int Mkdir(const std::string& name) { return client.Mkdir("fsrv1", root, name); }

  MiniCluster cluster{{.zivus = 2}};
  PlainClient client{cluster};
  FidMsg root = cluster.Stat("/").fid;
};

TEST_F(Faults, ZivuFindsTheRootAndReplacesAMasterOnlyWhenItIsDown) {
  zivu::ContainerRootLookupRequest lookup;
  lookup.set_rootpath("vekt.cluster.root");
  lookup.set_wantzivuips(true);
  zivu::ContainerRootLookupResponse found;
  EXPECT_EQ(client.Call("zivu2", zivu::ContainerRootLookupProc, lookup, found), EROFS);
  cluster.Kill("zivu1");
  cluster.MoveZivuMaster("zivu2");
  ASSERT_EQ(client.Call("zivu2", zivu::ContainerRootLookupProc, lookup, found), 0);
  EXPECT_EQ(found.container().containerid(), root.cid());
  EXPECT_EQ(found.container().mserver().ips(0).port(), cluster.NodeNamed("fsrv1").port);
  EXPECT_EQ(found.ipports(1).port(), cluster.NodeNamed("zivu1").port);
  EXPECT_EQ(found.unreachableipports_size(), 1);

  zivu::ContainerOnFileServerFailRequest report;
  report.set_containerid(root.cid());
  report.set_serverid(found.container().mserver().serverid());
  zivu::ContainerOnFileServerFailResponse answer;
  EXPECT_EQ(client.Call("zivu2", zivu::ContainerOnFileServerFailProc, report, answer), EAGAIN);
  cluster.Kill("fsrv1");
  ASSERT_EQ(client.Call("zivu2", zivu::ContainerOnFileServerFailProc, report, answer), 0);
  EXPECT_EQ(answer.container().mserver().serverid(), cluster.NodeNamed("fsrv2").id);
  EXPECT_EQ(answer.container().aservers(2).serverid(), report.serverid());
  EXPECT_EQ(answer.container().unreachableservers_size(), 1);
  EXPECT_EQ(client.Mkdir("fsrv2", root, "dir"), 0);
}

// A container whose master was lost takes updates again once it has one: named by the cluster,
// or elected when a client reports a failed server, whichever server that report names.
TEST_F(Faults, AContainerThatLostItsMasterGetsOneAgain) {
  const auto master = [&]() -> std::optional<uint64_t> {
    zivu::ContainerLookupRequest lookup;
    lookup.add_containerid(static_cast<int32_t>(root.cid()));
    zivu::ContainerLookupResponse found;
    EXPECT_EQ(client.Call("zivu1", zivu::ContainerLookupProc, lookup, found), 0);
    if (found.containers_size() != 1 || !found.containers(0).has_mserver()) return std::nullopt;
    return found.containers(0).mserver().serverid();
  };
  const auto report = [&](const char* server) {
    zivu::ContainerOnFileServerFailRequest failed;
    failed.set_containerid(root.cid());
    failed.set_serverid(static_cast<int64_t>(cluster.NodeNamed(server).id));
    zivu::ContainerOnFileServerFailResponse answer;
    const int status = client.Call("zivu1", zivu::ContainerOnFileServerFailProc, failed, answer);
    EXPECT_EQ(answer.container().mserver().serverid(), master().value_or(0));
    return status;
  };

  cluster.DropMaster(root.cid());
  EXPECT_EQ(master(), std::nullopt);
  EXPECT_EQ(Mkdir("a"), ESRCH);
  cluster.MoveMaster(root.cid(), "fsrv2");
  EXPECT_EQ(master(), cluster.NodeNamed("fsrv2").id);
  EXPECT_EQ(client.Mkdir("fsrv2", root, "a"), 0);

  // A report of a server that still runs elects the first that runs, the one reported among them.
  cluster.DropMaster(root.cid());
  ASSERT_EQ(report("fsrv3"), 0);
  EXPECT_EQ(master(), cluster.NodeNamed("fsrv2").id);
  EXPECT_EQ(client.Mkdir("fsrv2", root, "b"), 0);
  cluster.DropMaster(root.cid());
  cluster.Kill("fsrv2");
  ASSERT_EQ(report("fsrv2"), 0);
  EXPECT_EQ(master(), cluster.NodeNamed("fsrv1").id);
  EXPECT_EQ(Mkdir("c"), 0);
  // With a master again, a report of a server that runs changes nothing.
  EXPECT_EQ(report("fsrv3"), 0);
  EXPECT_EQ(master(), cluster.NodeNamed("fsrv1").id);
  EXPECT_THAT(cluster.List("/"), ElementsAre("a", "b", "c"));
}

TEST_F(Faults, ADeadZivuMasterIsSucceededByTheNextNodeThatRuns) {
  zivu::ContainerRootLookupRequest lookup;
  lookup.set_rootpath("vekt.cluster.root");
  zivu::ContainerRootLookupResponse found;
  const auto answers = [&](const char* node) {
    return client.Call(node, zivu::ContainerRootLookupProc, lookup, found);
  };
  cluster.Kill("zivu1");
  EXPECT_EQ(cluster.ZivuMaster(), "zivu2");
  cluster.Start("zivu1");
  EXPECT_EQ(answers("zivu1"), EROFS);
  EXPECT_EQ(answers("zivu2"), 0);

  // With no node left to take over, the dead master keeps the office and another stands in.
  cluster.Kill("zivu1");
  cluster.Kill("zivu2");
  EXPECT_EQ(cluster.ZivuMaster(), "zivu2");
  cluster.Start("zivu1");
  EXPECT_EQ(answers("zivu1"), 0);
  cluster.Start("zivu2");
  EXPECT_EQ(answers("zivu1"), EROFS);
}

TEST_F(Faults, ARuleTakesOnlyTheCallsThatItNames) {
  cluster.On(MkdirProc).At("fsrv2").Fail(EIO);
  cluster.On(MkdirProc).If<MkdirRequest>([](auto& r) { return r.name() == "e"; }).Reject();
  cluster.On(MkdirProc).After(1).Times(2).Fail(EDQUOT);
  client.user = User(7);
  std::vector<int> results;
  for (const char* name : {"a", "b", "c", "d", "e"}) results.push_back(Mkdir(name));
  EXPECT_THAT(results, ElementsAre(0, EDQUOT, EDQUOT, 0, -ENOSYS));
  EXPECT_THAT(cluster.List("/"), ElementsAre("a", "d"));

  const auto calls = cluster.Calls(MkdirProc);
  ASSERT_EQ(calls.size(), 5);
  EXPECT_EQ(calls[2].node, "fsrv1");
  EXPECT_EQ(calls[2].creds.uid(), 7);
  EXPECT_EQ(calls[2].As<MkdirRequest>().name(), "c");
}

TEST_F(Faults, ACutComesBeforeTheUpdateAndADroppedReplyAfterIt) {
  cluster.On(MkdirProc).Once().Cut();
  cluster.On(MkdirProc).Once().DropReply();
  EXPECT_LT(Mkdir("cut"), 0);
  EXPECT_LT(Mkdir("dropped"), 0);
  EXPECT_EQ(Mkdir("served"), 0);
  EXPECT_THAT(cluster.List("/"), ElementsAre("dropped", "served"));
}

// A caller that has heard its call fail with the connection may send it again: a try that was
// still waiting when the node closed that connection must not land after the new one. Updates of
// the new connection commit.
TEST_F(Faults, AnUpdateWaitingWhenItsConnectionClosesNeverCommits) {
  const auto gate = cluster.On(MkdirProc).Once().Hold();
  auto held = std::async(std::launch::async, [this] { return Mkdir("held"); });
  gate.WaitFor();
  cluster.On(GetattrProc).Once().DropReply();
  EXPECT_LT(client.Getattr("fsrv1", root), 0);
  EXPECT_LT(held.get(), 0);
  gate.Open();
  EXPECT_EQ(Mkdir("after"), 0);
  for (int i = 0; i < 50 && !cluster.Exists("/held"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(cluster.List("/"), ElementsAre("after"));
}

TEST_F(Faults, HeldCallsLetOthersPassAndGoOnInAnyOrder) {
  constexpr int kHeld = 20;
  const auto gate = cluster.On(MkdirProc).Times(kHeld).Hold();
  std::vector<std::future<int>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [this, i] { return Mkdir(std::to_string(i)); }));
    gate.WaitFor(i + 1);
  }
  EXPECT_EQ(Mkdir("passes"), 0);
  gate.Release(7);
  EXPECT_EQ(held[7].get(), 0);
  EXPECT_THAT(cluster.List("/"), ElementsAre("7", "passes"));
  cluster.ClearRules();
  held.clear();
  EXPECT_EQ(cluster.List("/").size(), kHeld + 1);

  const auto replies = cluster.On(MkdirProc).HoldReply();
  auto late = std::async(std::launch::async, [this] { return Mkdir("late"); });
  replies.WaitFor();
  EXPECT_TRUE(cluster.Exists("/late"));
  replies.Open();
  EXPECT_EQ(late.get(), 0);
}

TEST_F(Faults, RepliesCanBeEditedDamagedOrMadeUp) {
  const auto request = client.ReadRequest(cluster.Put("/file", "some data"), 0, 100);
  cluster.On(FileReadMCProc).Once().DamageData();
  cluster.On(FileReadMCProc).Once().EditReply<ReadFileResponse>([](auto& r) { r.set_lblocks(42); });
  std::string bytes;
  ReadFileResponse reply;
  EXPECT_EQ(client.Read("fsrv1", request, &bytes), EBADMSG);
  EXPECT_EQ(client.Read("fsrv1", request, &bytes, FileReadMCProc, &reply), 0);
  EXPECT_EQ(bytes, "some data");
  EXPECT_EQ(reply.lblocks(), 42);

  const MiniCluster::Proc made(TestProgramId, 9);
  cluster.StartPeer("peer", {TestProgramId});
  GetRootRequest question;
  question.set_cid(5);
  GetRootResponse answer;
  EXPECT_EQ(client.Call("peer", made, question, answer), -ENOSYS);
  cluster.On(made).Answer<GetRootRequest, GetRootResponse>(
      [](auto& asked, auto& told) { told.set_status(asked.cid() + 1); });
  EXPECT_EQ(client.Call("peer", made, question, answer), 6);
}

TEST_F(Faults, RandomOnesRepeatWithTheirSeed) {
  const auto run = [&](uint64_t seed) {
    cluster.ClearRules();
    cluster.InjectRandomFaults(seed, 0.4);
    std::string outcomes;
    for (int i = 0; i < 60; ++i) outcomes += client.Getattr("fsrv1", root) == 0 ? '.' : 'x';
    return outcomes;
  };
  const std::string first = run(1);
  EXPECT_THAT(first, testing::AllOf(testing::HasSubstr("x"), testing::HasSubstr(".")));
  EXPECT_EQ(run(1), first);
  EXPECT_NE(run(100), first);
}

// A node that is down keeps its port, which is all that its clients know. Where the host's ports
// are shared, with other clusters among others, no other socket may have it meanwhile, and the
// node serves there again.
TEST_F(Faults, ANodeThatIsDownKeepsItsPortForItsRestart) {
  const MiniCluster::Node before = cluster.NodeNamed("fsrv1");
  cluster.Kill("fsrv1");
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const UniqueFd other(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!other) continue;  // A host without IPv6.
    sockaddr_storage any{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(any);
      in = {.sin_family = AF_INET, .sin_port = htons(before.port), .sin_addr = {htonl(INADDR_ANY)}};
    } else {
      auto& in = reinterpret_cast<sockaddr_in6&>(any);
      in = {.sin6_family = AF_INET6, .sin6_port = htons(before.port)};
      length = sizeof(sockaddr_in6);
    }
    const int bound = bind(other.get(), reinterpret_cast<const sockaddr*>(&any), length);
    const int err = errno;
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(err, EADDRINUSE);
  }
  cluster.Start("fsrv1");
  EXPECT_EQ(cluster.NodeNamed("fsrv1").port, before.port);
  EXPECT_EQ(Mkdir("after"), 0);
}

// The settings that a test gives the cluster reach each of its nodes, one started again and one
// added later among them, and leave the test's own environment as it was.
TEST(ClusterEnvironment, ReachesEveryNodeItStartsAndNotTheTest) {
  MiniCluster cluster({.environment = {{"MINICLUSTER_GIVEN_SETTING", "given"}}});
  // The variable as the process started with it; "(none)" without it.
  const auto given = [](int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    const std::string wanted = "MINICLUSTER_GIVEN_SETTING=";
    for (std::string entry; std::getline(file, entry, '\0');) {
      if (entry.starts_with(wanted)) return entry.substr(wanted.size());
    }
    return std::string("(none)");
  };
  cluster.Kill("fsrv1");
  cluster.Start("fsrv1");
  (void)cluster.StartPeer("peer1", {});
  const std::vector<MiniCluster::Node> nodes = cluster.Nodes();
  ASSERT_GE(nodes.size(), 3u);
  for (const MiniCluster::Node& node : nodes) {
    ASSERT_NE(node.pid, 0) << node.name;
    EXPECT_EQ(given(node.pid), "given") << node.name;
  }
  EXPECT_EQ(std::getenv("MINICLUSTER_GIVEN_SETTING"), nullptr);
}

}  // namespace
}  // namespace vekt::fs

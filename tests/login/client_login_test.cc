#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/ip_addr.h"
#include "proto/zivu.pb.h"
#include "tests/login/login_peer.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// The ticket of a line for a ticket file.
std::string TicketOf(const std::string& line) {
  return line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2);
}

// ZIVU's login on the cluster's first node, which the client trusts and which trades the token
// "t1" for `ticket` and the token "t2".
struct ClientTokenLogin {
  ClientTokenLogin(MiniCluster& cluster, const std::string& ticket)
      : zivu(IpAddr::FromIpv4(cluster.NodeNamed("zivu1").ip).toString()),
        pki({"IP:" + zivu}),
        token(test::MakeTempDir() + "/token"),
        peer(pki, {{zivu, "ok", TicketAnswer(ticket, "t2")}}) {
    test::PutFile(test::HomeDir() + "/conf/ssl_truststore.pem", test::GetFile(pki.caCert));
    test::PutFile(token, "t1\n");
    setenv("VEKT_JWT_TOKEN_LOCATION", token.c_str(), 1);
  }

  const std::string zivu;
  const Pki pki;
  const std::string token;
  TokenPeer peer;
};

// A client of a secure cluster that holds a token and no ticket trades the token at start-up, and
// acts as the ticket's user from its very first request on.
TEST(ClientLogin, AClientWithOnlyATokenLogsInAtStartUp) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster({.secure = true});
  const std::string ticket =
      TicketOf(cluster.IssueTicket({.user = "tokenuser", .uid = 4321, .gids = {4321, 77}}));
  ASSERT_EQ(unlink(MiniCluster::TicketFile().c_str()), 0);
  ClientTokenLogin login(cluster, ticket);

  TestClient client(cluster);
  EXPECT_EQ(test::GetFile(MiniCluster::TicketFile()), cluster.name() + " " + ticket + "\n");
  EXPECT_EQ(test::GetFile(login.token), "t2\n");
  EXPECT_EQ(login.peer.Requests().size(), 1u);

  const auto lookups =
      cluster.Requests<zivu::ContainerRootLookupRequest>(zivu::ContainerRootLookupProc);
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.front().creds().uid(), 4321u);
  EXPECT_THAT(lookups.front().creds().gids(), testing::ElementsAre(4321, 77));
}

// The monitor's first round trades the token for a new ticket when the one on file runs out within
// two rounds, and takes the new ticket up at once.
TEST(ClientLogin, ATicketNearItsEndIsRenewedWithTheToken) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster({.secure = true});
  // Rounds an hour apart, and a ticket that runs out in an hour and a half: past the next round,
  // within two, and long after the wait below, so only the first round can bring the new ticket.
  VekClientInitParams params;
  params.ticketRefreshInterval = 3600;
  test::PutFile(MiniCluster::TicketFile(),
                cluster.IssueTicket({.user = "root", .lifetimeSeconds = 5400}));
  // Files are told apart by their time in seconds, and the new one comes within a second.
  const timespec earlier[2] = {{.tv_sec = time(nullptr) - 10}, {.tv_sec = time(nullptr) - 10}};
  ASSERT_EQ(utimensat(AT_FDCWD, MiniCluster::TicketFile().c_str(), earlier, 0), 0);
  const std::string ticket =
      TicketOf(cluster.IssueTicket({.user = "tokenuser", .uid = 4321, .gids = {4321}}));
  ClientTokenLogin login(cluster, ticket);

  TestClient client(cluster, params);
  // Generous for a slow machine; the next round and the old ticket's end are far later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::GetFile(MiniCluster::TicketFile()) != cluster.name() + " " + ticket + "\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not renewed";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (client->defaultUser().clientUid != 4321) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "renewed but not taken up";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(test::GetFile(login.token), "t2\n");
  EXPECT_EQ(login.peer.Requests().size(), 1u);
}

}  // namespace
}  // namespace vekt::fs

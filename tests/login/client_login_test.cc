#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>

#include "base/ip_addr.h"
#include "proto/zivu.pb.h"
#include "tests/login/login_peer.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// A client of a secure cluster that holds a token and no ticket trades the token at start-up, and
// acts as the ticket's user from its very first request on.
TEST(ClientLogin, AClientWithOnlyATokenLogsInAtStartUp) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster({.secure = true});
  const std::string line =
      cluster.IssueTicket({.user = "tokenuser", .uid = 4321, .gids = {4321, 77}});
  const std::string ticket = line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2);
  ASSERT_EQ(unlink(MiniCluster::TicketFile().c_str()), 0);

  const std::string zivu = IpAddr::FromIpv4(cluster.NodeNamed("zivu1").ip).toString();
  const Pki pki({"IP:" + zivu});
  test::PutFile(test::HomeDir() + "/conf/ssl_truststore.pem", test::GetFile(pki.caCert));
  const std::string token = test::MakeTempDir() + "/token";
  test::PutFile(token, "t1\n");
  setenv("VEKT_JWT_TOKEN_LOCATION", token.c_str(), 1);
  TokenPeer peer(pki, {{zivu, "ok", TicketAnswer(ticket, "t2")}});

  TestClient client(cluster);
  EXPECT_EQ(test::GetFile(MiniCluster::TicketFile()), cluster.name() + " " + ticket + "\n");
  EXPECT_EQ(test::GetFile(token), "t2\n");
  EXPECT_EQ(peer.Requests().size(), 1u);

  const auto lookups =
      cluster.Requests<zivu::ContainerRootLookupRequest>(zivu::ContainerRootLookupProc);
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.front().creds().uid(), 4321u);
  EXPECT_THAT(lookups.front().creds().gids(), testing::ElementsAre(4321, 77));
}

}  // namespace
}  // namespace vekt::fs

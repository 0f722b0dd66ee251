// A cluster whose file servers serve RDMA beside TCP, each on a software verbs device of its own.
#include <arpa/inet.h>
#include <gmock/gmock.h>

#include <cerrno>

#include "proto/rpcadmin.pb.h"
#include "proto/zivu.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/minicluster/plain_client.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

constexpr char kRdmaAddress[] = "10.9.5.1";  // Of the test's own network, never the machine's.
const MiniCluster::Proc kDumpRdma{ProgramId::RpcAdminServer, RdmaDumpServerInfoProc};

// What the node's RPC server says of its RDMA server: its status, and the server's port.
std::pair<int, uint32_t> RdmaOf(PlainClient& client, const std::string& node) {
  RdmaDumpServerInfoRequest request;
  RdmaDumpServerInfoResponse reply;
  const int status = client.Call(node, kDumpRdma, request, reply);
  return {status, reply.rdmaport()};
}

// How the location service names the master of the container that holds `fid`.
Server MasterOf(PlainClient& client, const FidMsg& fid) {
  zivu::ContainerLookupRequest where;
  where.add_containerid(static_cast<int32_t>(fid.cid()));
  zivu::ContainerLookupResponse found;
  EXPECT_EQ(client.Call("zivu1", zivu::ContainerLookupProc, where, found), 0);
  return found.containers_size() == 1 ? found.containers(0).mserver() : Server();
}

// Written and read back by TCP, which is what either cluster's file servers must serve alike.
std::string RoundTrip(MiniCluster& cluster, PlainClient& client) {
  std::string bytes(3 * PlainClient::kBlock + 100, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 8192);
  const auto transfer = client.Prepare(cluster.Put("/file", ""), 0, bytes);
  EXPECT_EQ(client.Write(transfer), 0);
  std::string read;
  EXPECT_EQ(
      client.Read("fsrv2", client.ReadRequest(transfer.request.fid(), 0, bytes.size()), &read), 0);
  return read;
}

TEST(MiniClusterRdma, FileServersServeRdmaOnlyWhenAskedAndTcpIsTheSame) {
  if (!test::Isolated()) GTEST_SKIP() << "no private network namespace to give an address";
  // The address of an alias, which its interface reports as its own, as the transport asks.
  ASSERT_EQ(test::AddLocalAlias("lo:5", kRdmaAddress), 0);
  std::string served[2];
  for (const bool rdma : {false, true}) {
    SCOPED_TRACE(rdma);
    MiniCluster cluster({.rdmaAddress = rdma ? kRdmaAddress : ""});
    PlainClient client(cluster);
    const auto [status, port] = RdmaOf(client, "fsrv1");
    if (rdma) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(port, 0u);
      // Each server has a device and a port of its own.
      const auto [otherStatus, otherPort] = RdmaOf(client, "fsrv2");
      EXPECT_EQ(otherStatus, 0);
      EXPECT_NE(otherPort, port);
    } else {
      EXPECT_EQ(status, EOPNOTSUPP);
    }
    // Metadata nodes never load the transport.
    EXPECT_EQ(RdmaOf(client, "zivu1").first, EOPNOTSUPP);
    // A client finds a file server at the address of its device, and is told its RDMA port.
    const Server master = MasterOf(client, cluster.Put("/located", ""));
    ASSERT_EQ(master.ips_size(), 1);
    EXPECT_EQ(static_cast<uint32_t>(master.ips(0).host()),
              rdma ? ntohl(inet_addr(kRdmaAddress)) : cluster.NodeNamed("zivu1").ip);
    if (rdma) {
      std::string name;
      for (const MiniCluster::Node& node : cluster.Nodes()) {
        if (node.id == master.serverid()) name = node.name;
      }
      EXPECT_THAT(master.rdmaports(), testing::ElementsAre(RdmaOf(client, name).second));
    } else {
      EXPECT_THAT(master.rdmaports(), testing::IsEmpty());
    }
    served[rdma] = RoundTrip(cluster, client);
  }
  EXPECT_EQ(served[0].size(), 3 * PlainClient::kBlock + 100);
  EXPECT_EQ(served[1], served[0]);
}

// The RDMA listener of a file server is up only after its node has chosen its port and started
// its RPC listener, which like every node's binds the wildcard address to a port of the kernel's
// choosing. With the kernel left a handful of ports to choose from, a port that the RDMA listener
// does not hold from its choice on soon goes to one of those.
TEST(MiniClusterRdma, EveryFileServerServesRdmaWhenFewPortsAreFree) {
  if (!test::Isolated()) GTEST_SKIP() << "no private network namespace to give an address";
  ASSERT_EQ(test::AddLocalAlias("lo:5", kRdmaAddress), 0);
  // Of the test's own network namespace, which its cluster's nodes share.
  test::PutFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40063\n");
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    MiniCluster cluster({.rdmaAddress = kRdmaAddress});
    PlainClient client(cluster);
    for (const char* node : {"fsrv1", "fsrv2", "fsrv3"}) {
      EXPECT_EQ(RdmaOf(client, node).first, 0) << node;
    }
  }
}

}  // namespace
}  // namespace vekt::fs

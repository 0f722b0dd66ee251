// A read of an extended attribute from one chosen copy of its container.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "client/paths/xattr_by_path.h"
#include "client/vek_client.h"
#include "cluster/call/fsrv_comms.h"
#include "file/policy/xattr_ops.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// While one thread reads from the second copy of a three-copy container, another makes entries
// in a container with a single copy: the choice follows the reads alone, so every entry is made,
// on the master, and the client stays hard mounted.
TEST(XAttrRead, ACopyChosenForOneReadServesThatReadAlone) {
  MiniCluster cluster;
  const FidMsg file = cluster.Put("/f", "x");
  ASSERT_EQ(cluster.ServersOf(file.cid()).size(), 3u);
  const FidMsg single = cluster.CreateVolume("one", "/one");
  cluster.Place(single.cid(), {"fsrv1"});
  TestClient client(cluster);
  ASSERT_EQ(client->SetXAttr(Fid(file), "user.a", "v"), 0);
  const bool hard = client->GetCidCache().isHardMount();
  cluster.ClearCalls();

  std::atomic<bool> done = false;
  std::atomic<int> readFailures = 0;
  std::jthread reader([&] {
    while (!done) {
      GetXAttrResponse reply;
      if (GetXAttr(client.get(), "/f", "user.a", &reply, {.serverIndex = 1}) != 0 ||
          reply.value() != "v") {
        ++readFailures;
      }
    }
  });
  int made = 0;
  for (int i = 0; i < 200; ++i) {
    Fid child;
    made += client->Mkdir(Fid(single), "d" + std::to_string(i), {}, &child) == 0;
  }
  done = true;
  reader.join();

  EXPECT_EQ(made, 200);
  EXPECT_EQ(readFailures, 0);
  std::set<std::string> readers, makers;
  for (const auto& call : cluster.Calls(GetXAttrProc)) readers.insert(call.node);
  for (const MiniCluster::Proc proc : {MkdirProc, MkdirSUProc}) {
    for (const auto& call : cluster.Calls(proc)) makers.insert(call.node);
  }
  EXPECT_EQ(readers.size(), 1u);
  EXPECT_EQ(makers, std::set<std::string>{"fsrv1"});
  EXPECT_EQ(client->GetCidCache().isHardMount(), hard);
  // A copy the container does not have fails that read, and nothing else.
  GetXAttrResponse reply;
  EXPECT_EQ(GetXAttr(client.get(), "/f", "user.a", &reply, {.serverIndex = 3}), EINVAL);
  EXPECT_EQ(GetXAttr(client.get(), "/f", "user.a", &reply), 0);
}

// Both drivers take the chosen copy: each position sends every read, blocking or asynchronous,
// to one server of its own, and a position past the container's servers fails the read.
TEST(XAttrRead, BothDriversTakeTheChosenCopy) {
  MiniCluster cluster;
  const FidMsg file = cluster.Put("/f", "x");
  ASSERT_EQ(cluster.ServersOf(file.cid()).size(), 3u);
  TestClient client(cluster);
  ASSERT_EQ(client->SetXAttr(Fid(file), "user.a", "v"), 0);
  const auto readAsync = [&](int position, GetXAttrResponse* reply) {
    Completions done;
    return done.RunWithoutTime(FsrvComms::Run(
        *client,
        GetXAttrOp{.fid = Fid(file), .name = "user.a", .resp = reply, .serverPosition = position}));
  };
  std::set<std::string> servers;
  for (const int position : {0, 1, 2}) {
    SCOPED_TRACE(position);
    cluster.ClearCalls();
    GetXAttrResponse blocking, async;
    ASSERT_EQ(client->GetXAttr(Fid(file), "user.a", &blocking, position), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(readAsync(position, &async), 0);
    EXPECT_EQ(async.value(), "v");
    std::set<std::string> nodes;
    for (const auto& call : cluster.Calls(GetXAttrProc)) nodes.insert(call.node);
    EXPECT_EQ(nodes.size(), 1u);
    servers.insert(nodes.begin(), nodes.end());
  }
  EXPECT_EQ(servers.size(), 3u);
  GetXAttrResponse reply;
  EXPECT_EQ(readAsync(3, &reply), EINVAL);
  EXPECT_EQ(readAsync(-1, &reply), 0);
}

}  // namespace
}  // namespace vekt::fs

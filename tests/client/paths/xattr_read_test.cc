// A read of an extended attribute from one chosen copy of its container.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "client/paths/xattr_by_path.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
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

}  // namespace
}  // namespace vekt::fs

// A client process that starts four RPC threads. The tests run in processes of their own, and
// the first start-up of a process decides how many.
#include <gtest/gtest.h>

#include "client/process_startup.h"
#include "rpc/front/rpc_thr.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {
namespace {

constexpr bool kThreadsRead = false;

// Each server gets a connection on every RPC thread, and a container takes the connection at its
// cid, turned by the host's key: so containers next to each other on one server, such as the
// files of four streams, are served by different threads.
TEST(RpcThreads, AServersContainersAreSpreadOverTheThreads) {
  ASSERT_EQ(JavaInit(nullptr, nullptr, 4), 0);
  ASSERT_EQ(RpcThr::numRpcThrServers(), 4);
  CacheRig rig;
  std::vector<uint32_t> cids;
  for (int i = 0; i < 6; ++i) {
    cids.push_back(rig.cluster.CreateVolume("v" + std::to_string(i)).cid());
    rig.cluster.Place(cids.back(), {"fsrv1"});
  }

  std::vector<int> modules;
  for (const uint32_t cid : cids) {
    ASSERT_EQ(rig.Choose(cid, kThreadsRead), "fsrv1");
    int err = 0;
    const std::span<RpcBinding* const> all = rig.cache().GetAllBindings(cid, kThreadsRead, &err);
    ASSERT_EQ(all.size(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(all[k]->moduleIdx(), k);
    modules.push_back(rig.binding->moduleIdx());
  }
  for (size_t i = 1; i < cids.size(); ++i) {
    EXPECT_EQ((modules[i] - modules[0] + 4) % 4, static_cast<int>((cids[i] - cids[0]) % 4)) << i;
  }
}

}  // namespace
}  // namespace vekt::fs

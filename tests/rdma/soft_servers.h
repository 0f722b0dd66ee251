// Servers on the software verbs layer, for the tests of the transport that need a whole server:
// the fixture builds them, takes them down and checks that nothing they made is left.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "rdma/server/rdma_server.h"
#include "rdma/verbs/verbs_table.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/soft_verbs/soft_verbs.h"
#include "tests/support/threads.h"

namespace vekt::fs {

constexpr uint32_t kDeviceIp = 0x0a010203;  // 10.1.2.3

// Gives the test's namespace the address 10.1.2.3 on the interface alias lo:1; never the machine's.
inline bool AddAddress() {
  if (!vekt::test::Isolated()) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strcpy(request.ifr_name, "lo:1");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kDeviceIp);
  memcpy(&request.ifr_addr, &address, sizeof(address));
  const bool done = ioctl(fd, SIOCSIFADDR, &request) == 0;
  close(fd);
  return done;
}

// Servers built on the software verbs layer, whose devices have sysfs trees in a scratch folder:
// `carrier` names the interface under the device that carries 10.1.2.3, the others have none.
class SoftServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AddAddress()) GTEST_SKIP() << "no private network namespace to give an address";
    const std::string soft = vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    ASSERT_TRUE(LoadRdmaLibraries(soft.c_str(), soft.c_str()));
    auto* control = reinterpret_cast<vekt::test::SoftVerbsControlFunc*>(
        dlsym(dlopen(soft.c_str(), RTLD_NOW | RTLD_NOLOAD), "SoftVerbsControl"));
    soft_ = control();
    read_ = reinterpret_cast<vekt::test::SoftVerbsReadFunc*>(
        dlsym(dlopen(soft.c_str(), RTLD_NOW | RTLD_NOLOAD), "SoftVerbsRead"));
    fence_ = reinterpret_cast<vekt::test::SoftVerbsFenceFunc*>(
        dlsym(dlopen(soft.c_str(), RTLD_NOW | RTLD_NOLOAD), "SoftVerbsFence"));
    *soft_ = vekt::test::SoftVerbsControl{.nextPort = 20049};
    char pattern[] = "/tmp/rdma-server-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  // Takes the servers down, newest first, and checks that nothing they made is left: no id, queue
  // pair, completion queue, channel or registration, and no thread of their instances.
  void TearDown() override {
    std::vector<int> instances;
    while (!servers_.empty()) {
      instances.push_back(servers_.back()->iid);
      servers_.pop_back();
    }
    for (int iid : instances) {
      for (int serverId = 0; serverId < kRdmaServersPerInstance; serverId++) {
        EXPECT_EQ(g_RdmaServer[iid][serverId], nullptr);
        EXPECT_EQ(rdmaConnHashTable[iid][serverId], nullptr);
        EXPECT_EQ(rdmaListConnHashTable[iid][serverId], nullptr);
      }
      EXPECT_EQ(g_RdmaRunnerThreadId[iid], 0u);
      EXPECT_EQ(g_RdmaListenerThreadId[iid], 0u);
      EXPECT_EQ(g_RdmaFreeResourcesThreadId[iid], 0u);
      g_RdmaMemoryStart[iid] = nullptr;
      g_RdmaMemoryLen[iid] = 0;
    }
    if (soft_ != nullptr) {
      EXPECT_EQ(soft_->idsCreated, soft_->idsDestroyed);
      EXPECT_EQ(soft_->qpsCreated, soft_->qpsDestroyed);
      EXPECT_EQ(soft_->cqsCreated, soft_->cqsDestroyed);
      EXPECT_EQ(soft_->compChannelsCreated, soft_->compChannelsDestroyed);
      EXPECT_EQ(soft_->eventChannelsCreated, soft_->eventChannelsDestroyed);
      EXPECT_EQ(soft_->mrsRegistered, soft_->mrsDeregistered);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A server that the fixture destroys at the end of the test.
  RdmaServer* Build(int iid, int serverId, uint64_t hostId, const uint32_t* ips, int numIps,
                    const rpc_rdma_attrs& attrs) {
    servers_.push_back(std::make_unique<RdmaServer>(iid, serverId, hostId, ips, numIps, &attrs));
    return servers_.back().get();
  }

  // `count` devices; the one at `carrier` (if any) holds 10.1.2.3, with the given transport.
  void Devices(int count, int carrier, int transport = 0) {
    soft_->numDevices = count;
    for (int i = 0; i < count; i++) {
      const auto net = root_ / ("dev" + std::to_string(i)) / "device" / "net";
      std::filesystem::create_directories(net / (i == carrier ? "lo:1" : "nosuch0"));
      vekt::test::SoftDeviceConfig& config = soft_->devices[i];
      config = {.ip = i == carrier ? kDeviceIp : 0,
                .maxQpWr = 4096,
                .maxSge = 16,
                .transport = i == carrier ? transport : 0};
      snprintf(config.ibdevPath, sizeof(config.ibdevPath), "%s",
               (root_ / ("dev" + std::to_string(i))).c_str());
    }
  }

  static rpc_rdma_attrs Regular(uint16_t rdmaPort, uint16_t rpcPort = 6000) {
    return {.port_type = PT_Regular, .rdmaPort = rdmaPort, .rpcPort = rpcPort};
  }

  // Runs `step` on the instance's RDMA queue, where the transport's state lives, and waits until
  // it has run.
  static void OnQueue(int iid, std::function<void()> step) {
    struct Call {
      std::function<void()> step;
      std::atomic<bool> done = false;
      GlobalDispatchWA item;
    } call{std::move(step)};
    GlobalDispatch::ExecuteAt(
        GlobalDispatch::GetMyInstanceId(), iid, CpuQ_Rdma,
        [](void* arg, int) {
          auto* self = static_cast<Call*>(arg);
          self->step();
          self->done = true;
        },
        &call, 0, 0, &call.item);
    ASSERT_TRUE(vekt::test::Eventually([&] { return call.done.load(); }));
  }

  // A counter of the layer that the transport's threads may be changing.
  int Counted(const int& field) const { return read_(&field); }

  vekt::test::SoftVerbsControl* soft_ = nullptr;
  // Orders this thread after the layer's last write into registered memory.
  vekt::test::SoftVerbsFenceFunc* fence_ = nullptr;
  vekt::test::SoftVerbsReadFunc* read_ = nullptr;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<RdmaServer>> servers_;
};

}  // namespace vekt::fs

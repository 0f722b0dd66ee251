/*
 * Tests how a process becomes a FUSE daemon: it calls fuseInit, then fuseConnectCluster, and then
 * registers the mount and sends heartbeats. The first test also checks that each thread acts for
 * the user it was given, that the mount's client keeps no names and that log lines reach the file
 * named at the start. The other two need an isolated sandbox and write a host name and id before
 * they start; the last one edits the server's replies to show what a gateway does with them.
 */
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/vek_client.h"
#include "file/path/lookup_cache.h"
#include "security/ticket/ticket_and_key_store.h"
#include "tests/api/fuse/fuse_fixture.h"
#include "tests/support/sandbox/sandbox.h"
#include "vekt/hdfs_extensions.h"

namespace vekt::fs {
namespace {

TEST(FuseStartup, ADaemonStartsConnectsRegistersAndActsForEachCaller) {
  MiniCluster cluster;
  init_params_t params = {};
  params.ra_sessions = 8;
  char ticket[] = "/elsewhere/ticket";
  params.ticket_path = ticket;
  const std::string log = std::string(getenv("VEKT_HOME")) + "/daemon.log";
  ASSERT_EQ(fuseInit(log.c_str(), &params), 0);
  // params is both input and output: chunksize was 0 before the call and comes back as 2 MiB.
  EXPECT_EQ(params.chunksize, 2u << 20);
  EXPECT_EQ(GetUserTicketPath(), ticket);
  // The RPC threads are named for an instance of a daemon that is none of the three known ones.
  std::string threads;
  // Each directory under task is one thread, and its comm file holds that thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    threads += test::GetFile(task.path() / "comm");
  }
  EXPECT_THAT(threads, testing::HasSubstr("vfuse0Rpc"));
  EXPECT_EQ(fuseInit(nullptr, nullptr), -1);

  // A non-null start value, so that null afterwards shows that a failed connect clears the handle.
  hdfsFS fs = reinterpret_cast<hdfsFS>(1);
  EXPECT_EQ(fuseConnectCluster(nullptr, &fs, nullptr), -1);
  EXPECT_EQ(fs, nullptr);
  uint64_t clusterId = 0;
  ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &fs, &clusterId), 0);
  ASSERT_NE(fs, nullptr);
  EXPECT_NE(clusterId, 0u);
  EXPECT_EQ(fuseMarkClient(fs, 0), 0);

  // Each thread acts as the caller it was given, whatever the handle's user.
  cluster.MakeDir("/shared", [] {
    SetattrMsg open;
    open.set_mode(0777);
    return open;
  }());
  FuseFid parent = ToFuse(cluster.Stat("/shared").fid);
  // fusePopulateUserInfo sets the user for the calling thread, so it has to run on the same thread
  // as the mkdir_ll that is to act for that user. The directory's mode 0777 lets both users create
  // in it.
  auto makeAs = [&](uid_t uid, const char* name) {
    ASSERT_EQ(fusePopulateUserInfo(fs, uid, uid, 0), 0);
    FuseFid child;
    FuseFileAttr attr;
    ASSERT_EQ(mkdir_ll(fs, &parent, name, 0, 0755, false, &child, &attr), 0) << name;
  };
  std::thread first([&] { makeAs(1001, "a"); });
  std::thread second([&] { makeAs(1002, "b"); });
  first.join();
  second.join();
  EXPECT_EQ(cluster.Stat("/shared/a").attr.uid(), 1001u);
  EXPECT_EQ(cluster.Stat("/shared/b").attr.uid(), 1002u);

  // A mount keeps no names of its own.
  VekClient* const client = GetVekClntFromFS(fs);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->disableDirentCache());
  LookupCache& dirents = client->direntCache();
  const Fid shared = cluster.Stat("/shared").fid;
  // With the cache disabled the insert is dropped: the size stays 0, and the lookup hands the
  // whole path back as leftover.
  dirents.Insert(shared, "a", {cluster.Stat("/shared/a").fid});
  EXPECT_EQ(dirents.size(), 0u);
  EXPECT_EQ(dirents.LookupPath(shared, "a", 0).leftover, "a");
  EXPECT_EQ(fusePopulateUserInfo(nullptr, 1, 1, 0), -1);

  // used starts at the maximum, so that a call that left it alone would fail the comparison below.
  uint64_t capacity = 0, used = UINT64_MAX;
  EXPECT_EQ(fuseGetDiskStatus(fs, &capacity, &used), 0);
  EXPECT_LE(used, capacity);
  // A cluster that names no figures leaves nothing true to report.
  cluster.On(zivu::ClusterInfoProc).Once().EditReply<zivu::ClusterInfoResponse>([](auto& reply) {
    reply.clear_clustercapacitysizemb();
    reply.clear_clusteroccupiedsizemb();
  });
  // Marker values: the sum of 14 below shows that the failed call wrote neither.
  capacity = used = 7;
  EXPECT_EQ(fuseGetDiskStatus(fs, &capacity, &used), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(capacity + used, 14u);
  EXPECT_EQ(fuseIsPartOfGroup(nullptr, 0, 0), 0);

  char* names[4] = {};
  int count = 0;
  ASSERT_EQ(fuseGetClusters(names, 4, &count), 0);
  ASSERT_GE(count, 1);
  EXPECT_EQ(std::string(names[0]), cluster.name());
  // The names are allocated by the call and belong to the caller, who frees as many as count says.
  for (int i = 0; i < count; ++i) std::free(names[i]);

  timeval now = {};
  gettimeofday(&now, nullptr);
  const uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  // get_time_of_day counts milliseconds; 2000 allows two seconds between the two clock readings.
  EXPECT_NEAR(static_cast<double>(get_time_of_day()), static_cast<double>(millis), 2000.0);
  EXPECT_EQ(hdfsDisconnect(fs), 0);

  // The trace went to the daemon's log.
  fuseLogging(0, 1, 0, "into the log");
  EXPECT_THAT(test::GetFile(log), testing::HasSubstr("into the log"));
}

TEST(FuseStartup, TheMountIsRegisteredAndKeptAlive) {
  SKIP_UNLESS_ISOLATED();  // Registration needs an address that is not loopback.
  const std::string home = getenv("VEKT_HOME");
  // Both files are in place before fuseInit, and registration gets this directory as its last
  // argument.
  std::ofstream(home + "/hostname") << "node1\n";
  std::ofstream(home + "/hostid") << "1a2b\n";
  MiniCluster cluster;
  init_params_t params = {};
  ASSERT_EQ(fuseInit(nullptr, &params), 0);
  hdfsFS fs = nullptr;
  ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &fs, nullptr), 0);

  uint64_t fsId = 0;  // A new id, from the host's.
  int shutdown = 0;
  ASSERT_EQ(fuseRegister(fs, "/mnt/vekt", 0, &fsId, &shutdown, false, 1000, home.c_str()), 0);
  EXPECT_NE(fsId, 0u);
  EXPECT_EQ(shutdown, 0);
  EXPECT_EQ(cluster.Count(zivu::FileServerRegisterProc), 1u);
  int reRegister = 0;
  uint32_t interval = 0;
  EXPECT_EQ(fuseHeartbeat(fs, fsId, &reRegister, false, &interval), 0);
  EXPECT_EQ(reRegister, 0);
  EXPECT_EQ(cluster.Count(zivu::FileServerHeartbeatProc), 1u);
  EXPECT_EQ(fuseRegister(fs, nullptr, 0, &fsId, &shutdown, false, 1000, home.c_str()), -1);
  EXPECT_EQ(fuseHeartbeat(nullptr, fsId, &reRegister, false, &interval), -1);
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

// A gateway hears a new list of external servers as a clear and then the list, and learns from a
// heartbeat when the cluster wants it to register again.
TEST(FuseStartup, AGatewayHearsReferralsAndTheCallToRegisterAgain) {
  SKIP_UNLESS_ISOLATED();
  const std::string home = getenv("VEKT_HOME");
  std::ofstream(home + "/hostname") << "node1\n";
  std::ofstream(home + "/hostid") << "1a2b\n";
  MiniCluster cluster;
  // Static, so that the callbacks can use it without capturing anything.
  static std::string heard;
  init_params_t params = {};
  params.isNFS4Client = true;
  // The comma appends first and then returns 0.
  params.clearReferralsCb = [] { return heard += "clear ", 0; };
  params.addReferralsCb = [](int count, char** names, char** ips) {
    return heard += std::to_string(count) + names[0] + ips[0], 0;
  };
  ASSERT_EQ(fuseInit(nullptr, &params), 0);
  hdfsFS fs = nullptr;
  ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &fs, nullptr), 0);
  cluster.On(zivu::FileServerRegisterProc)
      .EditReply<zivu::FileServerRegisterResponse>([](auto& reply) {
        reply.add_ccconfs()->set_clustername("other");
        // The leading spaces here and in the address are part of the data: the callbacks join
        // "clear ", the count, the name and the address with nothing between, which gives the
        // string expected below.
        reply.add_extnfsservers()->set_name(" nfs1");
        reply.mutable_extnfsservers(0)->set_ips(" 10.9.0.7");
      });
  uint64_t fsId = 0;
  int shutdown = 0;
  ASSERT_EQ(fuseRegister(fs, "/mnt/vekt", 0, &fsId, &shutdown, true, 1000, home.c_str()), 0);
  EXPECT_EQ(heard, "clear 1 nfs1 10.9.0.7");

  // Only the first heartbeat carries the command, so the second shows that reRegister isn't raised
  // without it.
  cluster.On(zivu::FileServerHeartbeatProc)
      .Once()
      .EditReply<zivu::FileServerHeartbeatResponse>(
          [](auto& reply) { reply.add_fileservercmds()->set_work(zivu::SERVER_REGISTRATION); });
  int reRegister = 0;
  uint32_t interval = 0;
  EXPECT_EQ(fuseHeartbeat(fs, fsId, &reRegister, true, &interval), 0);
  EXPECT_EQ(reRegister, 1);
  // Reset by hand, so that a 1 could come only from the second heartbeat.
  reRegister = 0;
  EXPECT_EQ(fuseHeartbeat(fs, fsId, &reRegister, true, &interval), 0);
  EXPECT_EQ(reRegister, 0);
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

}  // namespace
}  // namespace vekt::fs

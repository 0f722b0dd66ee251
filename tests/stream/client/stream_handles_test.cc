// Streams opened through a streams client on the mini cluster: shared handles and their counts,
// eviction of stale tables, concurrent opens, the fid map, stream defaults, and names of streams
// of the default and of other clusters.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"

namespace vekt::fs {
namespace {

// Names a database server procedure in the form in which the cluster counts calls.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

// Each test gets its own cluster with a stream "/s" and a plain table "/t", and a client whose
// cache is empty. The members are built before the constructor's body runs, so the client exists
// before the tables do.
class StreamHandles : public testing::Test {
 protected:
  StreamHandles() {
    // The values that DefaultsComeFromTheStreamsAttributes expects to read back. They travel as
    // serialized bytes in the table's attributes.
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(true);
    defaults.set_defaultnumfeedspertopic(3);
    defaults.set_defaulttimestamptype(LogAppendTime);
    defaults.set_compactionconfig(CompactionForceEnable);
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString()});
    // A table that exists but is no stream, for the opens that must give EINVAL.
    cluster.CreateTable("/t");
    // A constructor cannot use gtest's fatal assertions, which return from the function, so a
    // failure is thrown.
    if (err != 0) throw std::runtime_error("no streams client: " + std::to_string(err));
    // Forgets the calls made during setup, so that TableOpens counts from zero in each test.
    cluster.ClearCalls();
  }
  // Also runs after a test that has closed the client itself, so a second close has to be
  // harmless.
  ~StreamHandles() override { client.CloseClient(nullptr); }

  // Opening a table scans its column families once, so the number of scans tells how often a table
  // was really opened rather than taken from the cache.
  size_t TableOpens() { return cluster.Count(Table(ColumnFamilyScanProc)); }
  std::string Qualified(const char* path) { return "/vekt/" + cluster.name() + path; }

  // The order of these members matters. The client comes last, so it is destroyed before the
  // cluster it talks to, and err is initialized before the client's constructor writes its result
  // there.
  MiniCluster cluster;
  // Starts as a failure, so a constructor that reports nothing is noticed too.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
};

TEST_F(StreamHandles, CachedOpensShareOneTableAndCount) {
  RunnelStreamInfo* first = nullptr;
  RunnelStreamInfo* second = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &first), 0);
  // The default cluster's own prefix names the same stream.
  const std::string qualified = Qualified("/s");
  // OpenStream does not add to the cache, but it returns a handle that is already there and counts
  // the caller.
  ASSERT_EQ(client.OpenStream(qualified, false, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refCount(), 3);  // the cache and two callers
  EXPECT_EQ(first->streamName(), StringRef("/s"));
  EXPECT_EQ(TableOpens(), 1u);

  // The lookup takes no lock of its own, so the caller holds the open lock around it.
  client.LockOpenStream();
  const StringRef* byFid = client.LookupFidUnlocked(first->inode()->primaryFid());
  client.UnlockOpenStream();
  ASSERT_NE(byFid, nullptr);
  EXPECT_EQ(*byFid, StringRef("/s"));

  // From 3 the count falls to 2 and then to 1, the cache's own reference, which is why the handle
  // can still be read afterwards.
  client.CloseStream(first, 0);
  client.CloseStream(second, EIO);  // not stale: stays cached
  EXPECT_EQ(first->refCount(), 1);
  RunnelStreamInfo* again = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(TableOpens(), 1u);
  client.CloseStream(again, 0);
}

TEST_F(StreamHandles, StaleClosesEvictOnlyTheirOwnHandle) {
  // The error may come with either sign, and both have to evict.
  for (int stale : {ESTALE, -ESTALE}) {
    SCOPED_TRACE(stale);
    RunnelStreamInfo* cached = nullptr;
    ASSERT_EQ(client.OpenStreamAndCache("/s", &cached), 0);
    // Copied now, because the stale close destroys the handle and its inode can no longer be
    // asked.
    const Fid fid = cached->inode()->primaryFid();
    client.CloseStream(cached, stale);  // the only caller's stale close evicts and destroys it
    // A private handle of the same stream is not the cached one: its stale close removes nothing.
    RunnelStreamInfo* privateOne = nullptr;
    // The cache is empty after the eviction, so this open makes a handle of its own, with the
    // caller's single reference and no fid entry.
    ASSERT_EQ(client.OpenStream("/s", false, &privateOne), 0);
    EXPECT_EQ(privateOne->refCount(), 1);
    client.LockOpenStream();
    EXPECT_EQ(client.LookupFidUnlocked(fid), nullptr);
    client.UnlockOpenStream();

    RunnelStreamInfo* recached = nullptr;
    ASSERT_EQ(client.OpenStreamAndCache("/s", &recached), 0);
    EXPECT_NE(recached, privateOne);
    // The cache and this caller; the private handle has a separate count.
    EXPECT_EQ(recached->refCount(), 2);
    client.CloseStream(privateOne, stale);
    EXPECT_EQ(recached->refCount(), 2);
    client.LockOpenStream();
    EXPECT_NE(client.LookupFidUnlocked(fid), nullptr);
    client.UnlockOpenStream();
    // Evicts again, so the round with the other sign also starts with an empty cache.
    client.CloseStream(recached, stale);
  }
}

TEST_F(StreamHandles, OneTableUnderTwoNamesKeepsTheFirstNamesFidEntry) {
  RunnelStreamInfo* first = nullptr;
  RunnelStreamInfo* second = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &first), 0);
  // The cache goes by the name as given, and "//s" is not folded into "/s", so one table gets two
  // handles with the same fid.
  ASSERT_EQ(client.OpenStreamAndCache("//s", &second), 0);
  ASSERT_NE(first, second);
  const Fid fid = first->inode()->primaryFid();
  ASSERT_EQ(second->inode()->primaryFid(), fid);
  // The second name's stale close evicts its own handle, not the first name's fid entry.
  client.CloseStream(second, ESTALE);
  client.LockOpenStream();
  const StringRef* name = client.LookupFidUnlocked(fid);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, StringRef("/s"));
  client.UnlockOpenStream();
  client.CloseStream(first, 0);
}

TEST_F(StreamHandles, WhatIsNoStreamOpensNothing) {
  const std::string otherCluster = "/vekt/c9/s";
  const struct {
    std::string path;
  } kCases[] = {{""}, {"/t"}, {"/missing"}, {otherCluster}, {"/vekt/"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // A pointer that is not null and is not followed, so the null check below shows that a failed
    // open clears the caller's variable.
    RunnelStreamInfo* sinfo = reinterpret_cast<RunnelStreamInfo*>(1);
    EXPECT_EQ(client.OpenStreamAndCache(c.path, &sinfo), EINVAL);
    EXPECT_EQ(sinfo, nullptr);
  }
  // A cluster that could not be reached is tried again.
  RunnelStreamInfo* sinfo = nullptr;
  EXPECT_EQ(client.OpenStreamAndCache(otherCluster, &sinfo), EINVAL);
  EXPECT_EQ(stream_clusters::LookupOrAddCluster("/vekt/c9/s"), nullptr);
}

TEST_F(StreamHandles, ConcurrentOpensLeaveOneCachedHandle) {
  constexpr int kThreads = 8;
  std::vector<RunnelStreamInfo*> handles(kThreads);
  // Starts at -1, so a thread that stored no result would fail the check for 0.
  std::vector<int> errs(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slots, and the vectors have their final size already, so the
    // threads need no lock. The index is captured by value because the loop changes it.
    threads.emplace_back([&, i] { errs[i] = client.OpenStreamAndCache("/s", &handles[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errs[i], 0);
    EXPECT_EQ(handles[i], handles[0]);
  }
  // Eight callers and the cache make 9, even if several threads opened the table before one handle
  // was cached.
  EXPECT_EQ(handles[0]->refCount(), kThreads + 1);
  for (RunnelStreamInfo* handle : handles) client.CloseStream(handle, 0);
  EXPECT_EQ(handles[0]->refCount(), 1);
}

TEST_F(StreamHandles, HeldHandlesOutliveTheClientsClose) {
  RunnelStreamInfo* held = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &held), 0);
  // Drops the cache's reference, so the count falls from 2 to 1 and the caller's handle stays
  // usable.
  client.CloseClient(nullptr);
  EXPECT_EQ(held->refCount(), 1);
  ASSERT_NE(held->inode(), nullptr);
  EXPECT_EQ(held->inode()->name(), "/s");
  client.CloseStream(held, ESTALE);  // nothing left to evict from
}

TEST_F(StreamHandles, DefaultsComeFromTheStreamsAttributes) {
  RunnelStreamInfo* sinfo = nullptr;
  // The starting values differ from the expected ones, so an output that was not written fails its
  // check.
  int family = -1;
  bool autoCreate = false;
  int feeds = 0;
  RunnelTimestampType type = NoTimestampType;
  bool compact = false;
  ASSERT_EQ(client.GetStreamInodeAndDefaults("/s", true, &sinfo, &family, &autoCreate, &feeds,
                                             &type, &compact),
            0);
  // The id of the "topicMeta" family, not of "default", which is 1.
  EXPECT_EQ(family, 2);
  EXPECT_TRUE(autoCreate);
  EXPECT_EQ(feeds, 3);
  EXPECT_EQ(type, LogAppendTime);
  EXPECT_TRUE(compact);
  client.CloseStream(sinfo, 0);

  // Only the open and its checks.
  ASSERT_EQ(client.GetStreamInodeAndDefaults("/s", true, &sinfo), 0);
  client.CloseStream(sinfo, 0);
  // The variable still holds the closed handle here, so the null below comes from this call.
  EXPECT_EQ(client.GetStreamInodeAndDefaults("/t", true, &sinfo), EINVAL);
  EXPECT_EQ(sinfo, nullptr);
}

TEST_F(StreamHandles, StreamPathsNameTheirCluster) {
  const std::string prefix = "/vekt/" + cluster.name();
  const char* name = nullptr;
  uint32_t size = 0;
  stream_clusters::GetDefaultClusterPrefixInfo(&name, &size);
  ASSERT_EQ(std::string(name, size), prefix);
  // A path without a cluster prefix belongs to the default cluster.
  EXPECT_EQ(stream_clusters::GetDefaultVekClient(), stream_clusters::LookupOrAddCluster("/a/b"));

  const struct {
    std::string path;
    std::string normalized;
    // How many characters were cut from the front. Only the default cluster's prefix is cut, and
    // only if more than "/" follows it. A longer cluster name that begins with the same letters,
    // as in prefix + "0/s", is left whole.
    int dropped;
    // Where the path within the cluster begins, for any cluster: "/vekt/c2" has 8 characters, so
    // "/vekt/c2/a/b" gives 8. It is 0 when no slash follows the cluster's name.
    int within;
  } kCases[] = {
      {prefix + "/s", "/s", static_cast<int>(prefix.size()), static_cast<int>(prefix.size())},
      {prefix + "/", prefix + "/", 0, static_cast<int>(prefix.size())},
      {prefix, prefix, 0, 0},
      {prefix + "0/s", prefix + "0/s", 0, static_cast<int>(prefix.size()) + 1},
      {"/vekt/c2/a/b", "/vekt/c2/a/b", 0, 8},
      {"/vekt/c2", "/vekt/c2", 0, 0},
      {"/a/b", "/a/b", 0, 0},
      {"/vekt", "/vekt", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    StringRef normalized;
    EXPECT_EQ(stream_clusters::GetNormalizedStreamName(c.path, &normalized), c.dropped);
    EXPECT_EQ(normalized, StringRef(c.normalized));
    EXPECT_EQ(stream_clusters::GetIndexOfStreamPath(c.path), c.within);
  }
  // Without a Java environment no identity is given, once the cluster is found.
  CapturedUser javaUser;
  EXPECT_EQ(RunnelClient::SetThreadUserInfo(nullptr, nullptr, "/a/b", &javaUser), 0);
  EXPECT_FALSE(javaUser.has_value());
  // The cluster is looked up before the Java environment matters, so an unreachable one fails even
  // without an environment.
  EXPECT_EQ(RunnelClient::SetThreadUserInfo(nullptr, nullptr, "/vekt/c9/s", &javaUser), EINVAL);

  // With one, the Java user's identity comes back for the caller's next call, and the calling
  // thread, which may serve other callers next, stays as it was.
  SetJavaUserResolver([](JNIEnv_*, VekClient*, _jobject*, UserInfo* user) {
    // A fixed identity that does not depend on the arguments.
    user->uid = 4321;
    user->gids = {77};
    return 0;
  });
  // Only its address is used, to give an environment pointer that is not null; the resolver above
  // does not look at it.
  int envStandIn = 0;
  EXPECT_EQ(RunnelClient::SetThreadUserInfo(reinterpret_cast<JNIEnv_*>(&envStandIn), nullptr,
                                            "/a/b", &javaUser),
            0);
  // The resolver is shared by the whole process, so it is removed before later tests run.
  SetJavaUserResolver(nullptr);
  ASSERT_TRUE(javaUser.has_value());
  EXPECT_EQ(javaUser->uid, 4321u);
  EXPECT_EQ(ThreadUser::Get(), nullptr);

  // Two clients share the default cluster's client.
  int otherErr = -1;
  RunnelClient other(nullptr, &otherErr, RunnelMagic::kProducer);
  EXPECT_EQ(otherErr, 0);
  EXPECT_TRUE(other.isProducer());
  EXPECT_FALSE(other.isChangelog());
  // The fixture closes only its own client, so this one is closed here.
  other.CloseClient(nullptr);
}

}  // namespace
}  // namespace vekt::fs

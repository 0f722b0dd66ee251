/*
 * Tests the client's work on volumes and their containers: paths, mounts, links, snapshots,
 * listings of containers and inodes, key-value stores, and commands passed round the nodes. Tests
 * often script the cluster's replies through `On` rules, then check the client's result together
 * with the requests it sent. The volume fixture mounts one volume at /data and skips sleeps, so
 * long retry waits cost no time. Several listings come in pages, and there the tests alter the
 * cookie or next id that leads from one page to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/ip_addr.h"
#include "proto/clustermetrics.pb.h"
#include "proto/container_list.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// Neither known to the system nor given any groups.
constexpr uint32_t kUnknownUid = 3'999'999'999;

class VolumeTest : public testing::Test {
 protected:
  VolumeTest() {
    clock.SkipSleeps();
    cluster.ClearCalls();
  }

  // Goes through the client's own cid cache and may itself send a call, so a test that counts
  // calls should ask for the id before clearing the record.
  uint32_t VolumeId(Fid within) {
    int err = 0;
    return client->GetCidCache().GetVolIdForCid(within.cid, &err);
  }

  NewSnapshot SnapshotNamed(std::string_view name) {
    return {.volumeName = "data", .volId = VolumeId(volume), .rootCid = volume.cid, .name = name};
  }

  // The path, or the error as text.
  std::string PathOf(Fid fid, bool useCache, bool skipFSCall = false) {
    int err = -1;
    const auto path = client->GetMountPath(fid, nullptr, &err, useCache, skipFSCall);
    return path.value_or(std::to_string(err));
  }

  MiniCluster cluster;
  ManualClock clock;
  TestClient client{cluster};
  const Fid root = cluster.Stat("/").fid;
  const Fid volume = cluster.CreateVolume("data", "/data");
};

TEST_F(VolumeTest, APathCrossesVolumesAndIsCachedOnRequest) {
  cluster.MakeDir("/data/a");
  cluster.CreateVolume("second", "/data/a/b");
  cluster.CreateVolume("third", "/data/a/b/c");
  const Fid file = cluster.Put("/data/a/b/c/dir/file", "");

  EXPECT_EQ(PathOf(file, false), "/data/a/b/c/dir/file");
  // The uncached call before stored nothing, and with skipFSCall nothing is fetched: no path, yet
  // no error either.
  EXPECT_EQ(PathOf(file, true, /*skipFSCall=*/true), "0");
  EXPECT_EQ(PathOf(file, true), "/data/a/b/c/dir/file");
  const uint32_t third = VolumeId(file);
  cluster.ClearCalls();
  EXPECT_EQ(PathOf(file, true, /*skipFSCall=*/true), "/data/a/b/c/dir/file");
  EXPECT_EQ(client->GetVolumeName(third, true), "third");
  EXPECT_TRUE(cluster.Calls().empty());
  EXPECT_EQ(client->GetVolumeName(third, false), "third");
  EXPECT_EQ(cluster.Count(zivu::VolumePropertiesLookupProc), 1u);

  const Fid unmounted = cluster.CreateVolume("unmounted");
  EXPECT_EQ(PathOf(unmounted, true), std::to_string(-ENOENT));
  EXPECT_EQ(client->GetVolumeName(VolumeId(unmounted), true), std::nullopt);
}

TEST_F(VolumeTest, APathMustFitAPathBuffer) {
  // A path buffer has 4096 bytes with the closing NUL, so 4095 characters are the longest path
  // that fits. The rules are used up in the order they were added, one for each call below; the
  // longer path is dropped without an error.
  for (const size_t length : {4095, 4096}) {
    cluster.On(GetPathForFidProc).Once().EditReply<GetPathForFidResponse>([length](auto& reply) {
      reply.set_pathname(std::string(length, '/'));
    });
  }
  EXPECT_EQ(PathOf(root, false).size(), 4095u);
  EXPECT_EQ(PathOf(root, false), "0");
}

TEST_F(VolumeTest, AnUnmountForgetsTheVolumesName) {
  const Fid spare = cluster.CreateVolume("spare");
  ASSERT_EQ(client->MountVolume(root, "mnt", "/mnt", "spare", nullptr, 0755), 0);
  EXPECT_EQ(Fid(cluster.Stat("/mnt/.").fid), spare);
  EXPECT_EQ(client->MountVolume(root, "x", "/x", "spare", "no-such-user", 0755), EINVAL);
  EXPECT_EQ(cluster.Count(VolMountProc), 1u);

  // Tells whether the name had to be fetched. The probe itself fills the cache, so the next one
  // reports false unless the entry was dropped in between: a failed unmount must keep it, a
  // successful one must not.
  const auto asksZivu = [&] {
    uint32_t cid = 0;
    bool cached = false;
    EXPECT_EQ(client->GetCidCache().GetCidForVolume({.volname = "spare"}, &cid, &cached), 0);
    return !cached;
  };
  EXPECT_TRUE(asksZivu());
  EXPECT_EQ(client->UnmountVolume(root, "missing", "spare", nullptr), ENOENT);
  EXPECT_FALSE(asksZivu());
  EXPECT_EQ(client->UnmountVolume(root, "mnt", "spare", nullptr), 0);
  EXPECT_TRUE(asksZivu());
  EXPECT_FALSE(cluster.Exists("/mnt"));
}

TEST_F(VolumeTest, ALinkLeadsIntoItsVolume) {
  const Fid file = cluster.Put("/data/file", "");
  ASSERT_EQ(client->createVolLink("data", root, "link", /*writeable=*/true, /*hidden=*/false), 0);
  Fid found;
  EXPECT_EQ(client->LookupFid("/link/file", &found), 0);
  EXPECT_EQ(found, file);
  // The name is taken, so this fails, but the request is still sent and shows how the flags are
  // encoded: not writeable becomes a mirror link.
  EXPECT_EQ(client->createVolLink("data", root, "link", false, true), EEXIST);
  const auto sent = cluster.Requests<VolLinkAddRequest>(VolLinkAddProc);
  EXPECT_EQ(sent[0].sattr().vollinkattr().type(), VolLinkAttrTypeWritable);
  EXPECT_EQ(sent[1].sattr().vollinkattr().type(), VolLinkAttrTypeMirror);
  EXPECT_TRUE(sent[1].sattr().vollinkattr().hidden());

  EXPECT_EQ(client->deleteVolLink(root, "link"), 0);
  EXPECT_FALSE(cluster.Exists("/link"));
  EXPECT_TRUE(cluster.Exists("/data/file"));
}

TEST_F(VolumeTest, ASnapshotKnowsItsOwnLostReply) {
  // The snapshot is made but its reply is lost. The second request finds the name taken, and the
  // client must recognise its own work and report success.
  cluster.On(SnapVolumeV2Proc).Once().DropReply();
  EXPECT_EQ(client->createSnapshot(SnapshotNamed("s"), nullptr), 0);
  EXPECT_EQ(cluster.Count(SnapVolumeV2Proc), 2u);
  // The verifier comes from the wall clock, as the next test shows. A later time makes the next
  // request a new one, not a repeat of the first.
  clock.Advance(1s);
  EXPECT_EQ(client->createSnapshotLite(SnapshotNamed("s"), nullptr, 0), EEXIST);
  EXPECT_EQ(cluster.List("/data/.snapshot"), std::vector<std::string>{"s"});
}

TEST_F(VolumeTest, AnUnfinishedSnapshotIsDeletedAndMadeAgain) {
  const auto leaveUnfinished = [&](int times) {
    cluster.On(SnapVolumeV2Proc).Times(times).EditReply<SnapVolumeResponse>([](auto& reply) {
      reply.set_status(EEXIST);
      reply.mutable_snapshotinfo()->set_snapshotinprogress(true);
    });
  };
  // Each unfinished answer costs one removal and one wait; the twenty-second request succeeds.
  leaveUnfinished(21);
  clock.SetWallTime(1'900'000'000s + 250ms);
  EXPECT_EQ(client->createSnapshot(SnapshotNamed("s"), nullptr), 0);
  EXPECT_EQ(cluster.Count(zivu::SnapshotRemoveProc), 21u);
  EXPECT_EQ(cluster.List("/data/.snapshot"), std::vector<std::string>{"s"});
  for (const auto& request : cluster.Requests<SnapVolumeV2Request>(SnapVolumeV2Proc)) {
    // Seconds shifted left by 31 bits, plus the fraction in units of 100 microseconds: 250 ms
    // gives 2500. Every retry carries the same value.
    EXPECT_EQ(request.verifier(), (uint64_t{1'900'000'000} << 31) + 2500);
  }
  const auto sleeps = clock.SkippedSleeps();
  ASSERT_EQ(sleeps.size(), 21u);
  // The wait grows from 4 s to 80 s at the twentieth try and then starts again at 4 s.
  EXPECT_EQ(sleeps[0], 4s);
  EXPECT_EQ(sleeps[19], 80s);
  EXPECT_EQ(sleeps[20], 4s);

  leaveUnfinished(1);
  // If the removal is refused, the caller gets the EEXIST of the snapshot, not the EACCES of the
  // removal.
  cluster.On(zivu::SnapshotRemoveProc).Fail(EACCES);
  EXPECT_EQ(client->createSnapshot(SnapshotNamed("t"), nullptr), EEXIST);
}

TEST_F(VolumeTest, SnapshotContainersAreListedAndLeadBack) {
  for (int i = 0; i < 9; ++i) cluster.Snapshot("data", "s" + std::to_string(i));
  SnapshotList list;
  ASSERT_EQ(client->GetSnapshotList(volume.cid, &list), 0);
  std::set<uint32_t> cids;
  for (const SnapCidInfo& info : list.snapshotinfo()) {
    int32_t err = -1;
    EXPECT_EQ(client->GetRWContainerId(info.snapcid(), &err), volume.cid);
    EXPECT_EQ(err, 0);
    cids.insert(info.snapcid());
  }
  ASSERT_EQ(list.snapshotinfo_size(), 10);
  EXPECT_EQ(cids.size(), 10u);
  EXPECT_EQ(list.snapshotinfo(9).snapid(), 1u);

  int32_t err = 0;
  // Two neighbouring ids fall on either side of a limit: the first fails with ENOENT and gives 0,
  // the second is returned unchanged.
  EXPECT_EQ(client->GetRWContainerId(2147483600, &err), 0u);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(client->GetRWContainerId(2147483601, &err), 2147483601u);

  cluster.On(GetSnapshotListProc).EditReply<GetSnapshotListResponse>([](auto& reply) {
    reply.clear_cookie();
  });
  // Without a cookie the listing cannot go on, and a short list must not pass for a whole one.
  // What arrived first stays in `list`; the lookup below uses its first entry.
  EXPECT_EQ(client->GetSnapshotList(volume.cid, &list), EIO);

  // A caller who cannot be named is not asked about under another name.
  cluster.ClearCalls();
  // User info belongs to the thread, so a separate one leaves the identity of the main thread as
  // it was.
  std::jthread([&] {
    client->SetThreadLocalUserInfo(kUnknownUid, {});
    EXPECT_EQ(client->GetRWContainerId(list.snapshotinfo(0).snapcid(), &err), 0u);
    EXPECT_EQ(err, EINVAL);
  }).join();
  EXPECT_EQ(cluster.Count(zivu::ContainerLookupProc), 0u);
}

TEST_F(VolumeTest, APageOfContainersNeverOverrunsItsArray) {
  // Each call has room for two ids and starts at 5. `next` becomes the last id taken plus one:
  // after 7 and 9 it is 10. An empty page keeps 5 and reports no more, whatever the server says,
  // so a caller's loop ends. In the last case 11 does not fit and is left for the next page, so
  // hasMore turns true.
  const struct {
    std::vector<int32_t> listed;
    bool serverHasMore;
    std::vector<int32_t> taken;
    int32_t next;
    bool hasMore;
  } kCases[] = {
      {{7, 9}, true, {7, 9}, 10, true},
      {{7}, false, {7}, 8, false},
      {{}, true, {}, 5, false},
      {{7, 9, 11}, false, {7, 9}, 10, true},
  };
  for (const auto& c : kCases) {
    cluster.On(zivu::VolumeContainersMapProc)
        .Once()
        .EditReply<zivu::VolumeContainersMapResponse>([c](auto& reply) {
          reply.clear_containers();
          for (const int32_t cid : c.listed) reply.add_containers()->set_containerid(cid);
          reply.set_hasmorecontainers(c.serverHasMore);
        });
    std::vector<int32_t> cids(2);
    int32_t count = 2, next = 5;
    // Starts as the opposite of what is expected, to show that the call sets it.
    bool hasMore = !c.hasMore;
    ASSERT_EQ(client->GetContainerList(VolumeId(volume), false, cids.data(), &count, nullptr, &next,
                                       &hasMore),
              0);
    cids.resize(count);
    EXPECT_EQ(cids, c.taken);
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(hasMore, c.hasMore);
  }

  // A cluster that is only starting up is waited for, from then on.
  client.SoftMount();
  cluster.On(zivu::VolumeContainersMapProc).Times(5).Fail(ESRCH);
  zivu::ContainersInfo all;
  int32_t count = 1, next = 0;
  bool hasMore = false;
  ASSERT_EQ(
      client->GetContainerList(VolumeId(volume), true, nullptr, &count, &all, &next, &hasMore), 0);
  ASSERT_EQ(all.containers_size(), 1);
  EXPECT_EQ(static_cast<uint32_t>(all.containers(0).containerid()), volume.cid);
  EXPECT_TRUE(client->GetCidCache().isHardMount());
}

TEST_F(VolumeTest, BothInodeListingsFindEveryFileOnce) {
  std::vector<uint32_t> files;
  for (int i = 0; i < 70; ++i)
    files.push_back(cluster.Put("/data/" + std::to_string(i), "").cinum());
  std::ranges::sort(files);

  std::vector<uint32_t> full, light;
  // The full listing is carried on by a cookie, the light one by starting at the last inode number
  // plus one. Light pages hold 30 entries, so 70 files need at least three.
  InodeIteratorCookie cookie;
  for (bool eof = false; !eof;) {
    InodeListMsg page;
    ASSERT_EQ(client->GetInodes(volume.cid, 0, &cookie, &eof, &page), 0);
    for (const auto& inode : page.inodemetadata()) full.push_back(inode.inum());
  }
  for (bool eof = false; !eof;) {
    MiniInodeMsg page[30];
    uint32_t count = std::size(page);
    ASSERT_EQ(client->GetInodesLight(volume.cid, light.empty() ? 0 : light.back() + 1, &count, &eof,
                                     page),
              0);
    for (uint32_t i = 0; i < count; ++i) light.push_back(page[i].cinum());
  }
  EXPECT_EQ(full, light);
  // Inclusion needs both ranges in ascending order, and adjacent_find sees only neighbours, so it
  // too finds every duplicate only in a sorted list.
  EXPECT_TRUE(std::ranges::includes(full, files));
  EXPECT_EQ(std::ranges::adjacent_find(full), full.end());

  cluster.On(ContainerStatProc).EditReply<ContainerStatResponse>([](auto& reply) {
    reply.set_nblocks(10);
  });
  uint64_t size = 0;
  EXPECT_EQ(client->GetNameContainerSize(volume, &size), 0);
  // Ten blocks of 8192 bytes.
  EXPECT_EQ(size, 81920u);
}

// Adds a key-value store to the volume. MakeStore must run before Scan, since it sets `store`, and
// each Scan overwrites `list`.
class KvTest : public VolumeTest {
 protected:
  static KvStoreKey Key(uint32_t number) {
    KvStoreKey key;
    key.set_type(UintKey);
    key.set_intkey(number);
    return key;
  }

  static std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> keys(count);
    std::iota(keys.begin(), keys.end(), first);
    return keys;
  }

  // Stores keys 0 to numKeys - 1, with values such as "v7", in a single request. A failed ASSERT
  // ends this helper only, not the test that called it.
  void MakeStore(uint32_t numKeys) {
    ASSERT_EQ(client->CreateKvStore(volume, "store", {.mode = 0666, .keytype = UintKey}, &store),
              0);
    KvStoreMultiopRequest request;
    ASSERT_EQ(client->AddCredentials(request.mutable_creds()), 0);
    for (uint32_t i = 0; i < numKeys; ++i) {
      KvMutationMsg& mutation = *request.add_kvmutationmsg();
      mutation.set_setop(true);
      store.CopyTo(mutation.mutable_kvsetmsg()->mutable_fid());
      *mutation.mutable_kvsetmsg()->mutable_key() = Key(i);
      mutation.mutable_kvsetmsg()->set_value("v" + std::to_string(i));
    }
    KvStoreMultiopResponse reply;
    ASSERT_EQ(client->SendKVStoreMultiOpRequest(store, request, &reply), 0);
  }

  // A null bound leaves that end open and a maxKeys of 0 sets no limit. The keys are returned
  // after an expected error too, so a test can see how far the scan got.
  std::vector<uint32_t> Scan(const KvStoreKey* from, const KvStoreKey* to, int maxKeys,
                             int expected = 0) {
    EXPECT_EQ(client->ScanKV(store, nullptr, from, to, maxKeys, false, &list), expected);
    std::vector<uint32_t> keys;
    for (const KvMsg& entry : list.entries()) keys.push_back(entry.key().intkey());
    return keys;
  }

  Fid store;
  KvList list;
};

TEST_F(KvTest, AScanSurvivesFullBatchesAndAFailover) {
  MakeStore(10'000);
  const std::string master = cluster.MasterOf(store.cid);
  // The store's master goes down after forty scan calls, in the middle of the listing, and another
  // node must serve the rest.
  cluster.On(KvstoreScanProc).After(40).Once().Before([&](auto&) { cluster.Kill(master); });
  cluster.On(KvstoreScanProc).EditReply<KvstoreScanResponse>([](auto& reply) {
    // A full batch with more to come carries ENOSPC. ScanKV takes it as a sign to go on, while
    // ScanKVBatch below hands it to its caller.
    if (reply.hasmore()) reply.set_status(ENOSPC);
  });
  EXPECT_EQ(Scan(nullptr, nullptr, 0), Range(0, 10'000));
  EXPECT_NE(cluster.Calls(KvstoreScanProc).back().node, master);

  KvstoreScanResponse batch;
  EXPECT_EQ(client->ScanKVBatch(store, Key(7), nullptr, &batch), ENOSPC);
  // The cookie is the first key not yet sent: a batch of 100 from key 7 would end at 106 and give
  // 107.
  EXPECT_EQ(batch.cookie().intkey(), 7u + batch.kvmsg_size());
}

TEST_F(KvTest, AScanKeepsToItsBounds) {
  MakeStore(350);
  const KvStoreKey from = Key(20), to = Key(260);
  // Both bounds are included: 260 - 20 + 1 = 241 keys.
  EXPECT_EQ(Scan(&from, &to, 0), Range(20, 241));
  cluster.ClearCalls();
  // A page holds 100 keys, so 150 take two calls.
  EXPECT_EQ(Scan(&from, nullptr, 150), Range(20, 150));
  EXPECT_EQ(cluster.Count(KvstoreScanProc), 2u);

  KvstoreLookupResponse found;
  EXPECT_EQ(client->LookupKV(store, to, &found), 0);
  EXPECT_EQ(found.value(), "v260");
  EXPECT_EQ(client->LookupKV(store, Key(350), &found), ENOENT);

  cluster.On(KvstoreScanProc).EditReply<KvstoreScanResponse>([](auto& reply) {
    reply.clear_cookie();
  });
  EXPECT_EQ(Scan(nullptr, nullptr, 0, EIO), Range(0, 100));
  // A cookie of a type without its key names no place to go on from either.
  cluster.ClearRules();
  cluster.On(KvstoreScanProc).EditReply<KvstoreScanResponse>([](auto& reply) {
    reply.mutable_cookie()->clear_intkey();
  });
  EXPECT_EQ(Scan(nullptr, nullptr, 250, EIO), Range(0, 100));
  // A cookie whose type the server left out is a key of the range's own type.
  cluster.ClearRules();
  cluster.On(KvstoreScanProc).EditReply<KvstoreScanResponse>([](auto& reply) {
    // The guard matters: mutable_cookie() would put an empty cookie into a last page that has
    // none.
    if (reply.has_cookie()) reply.mutable_cookie()->clear_type();
  });
  EXPECT_EQ(Scan(&from, &to, 0), Range(20, 241));
  // A cookie that names where the page began would bring the same page for ever.
  cluster.ClearRules();
  cluster.ClearCalls();
  cluster.On(KvstoreScanProc)
      .Answer<KvstoreScanRequest, KvstoreScanResponse>([](auto& request, auto& reply) {
        *reply.add_kvmsg()->mutable_key() = request.startkey();
        reply.set_hasmore(true);
        *reply.mutable_cookie() = request.startkey();
      });
  // The page's one key is kept, and the single call shows that the client noticed the standstill
  // at once.
  EXPECT_EQ(Scan(&from, &to, 0, EIO), std::vector<uint32_t>{20});
  EXPECT_EQ(cluster.Count(KvstoreScanProc), 1u);
  // A bare number names no key of a range of variable keys: it would start the range over.
  cluster.ClearRules();
  cluster.ClearCalls();
  cluster.On(KvstoreScanProc)
      .Answer<KvstoreScanRequest, KvstoreScanResponse>([](auto& request, auto& reply) {
        reply.set_hasmore(true);
        reply.mutable_cookie()->set_intkey(request.startkey().varkey().size() + 1);
      });
  KvStoreKey first, last;
  first.set_type(VarKey);
  first.set_varkey("a");
  last.set_type(VarKey);
  last.set_varkey("z");
  EXPECT_EQ(Scan(&first, &last, 0, EIO), std::vector<uint32_t>{});
  EXPECT_EQ(cluster.Count(KvstoreScanProc), 1u);
}

// One peer answers for every loopback address, so the trace tells which node was meant. It holds
// the service's fixed port at every address, this machine's own among them, and so needs a network
// of its own.
TEST(HostCommands, ACommandGoesRoundTheNodesFromTheOneThatServedLast) {
  SKIP_UNLESS_ISOLATED();
  using clustermetrics::ExecuteCommandRequest;
  using clustermetrics::ExecuteCommandResponse;
  const MiniCluster::Proc kExecute(HoststatsProgramId, clustermetrics::ExecuteCommandProc);
  // Declared before the cluster, so that it outlives the reply handler that counts it down.
  std::atomic<int> refusals = 0;
  MiniCluster cluster;
  cluster.StartPeer("hoststats", {HoststatsProgramId}, 1111);
  cluster.On(kExecute).Answer<ExecuteCommandRequest, ExecuteCommandResponse>(
      [&](auto& request, auto& reply) {
        reply.set_status(refusals-- > 0 ? EPERM : 0);
        reply.add_stdoutlines(request.args());
      });
  std::filesystem::create_directories(VektHomePath("/roles"));
  std::ofstream(VektHomePath("/roles/nfs")).close();
  TestClient client(cluster);
  TraceCapture trace;
  GT().SetLevel(Module::Client, TraceLevel::Debug);

  const auto run = [&](int refuse) {
    refusals = refuse;
    return client->executeCommand(clustermetrics::VOLUME_CREATE, "-name v");
  };
  // Finds the fixed text after the address, then the blank before it; what lies between is the
  // node. With no such line the command was served locally.
  const auto servedBy = [&](int refuse) {
    EXPECT_EQ(run(refuse).status(), 0);
    const std::string lines = trace.Take();
    const size_t end = lines.find(":1111 hoststats with args: -name v");
    if (end == lines.npos) return std::string("local");
    const size_t start = lines.rfind(' ', end) + 1;
    return lines.substr(start, end - start);
  };
  const auto nodes = [](uint32_t count) {
    ZivuList list;
    for (uint32_t i = 0; i < count; ++i) list.host.push_back({{IpAddr::FromIpv4(0x7f000003 + i)}});
    return list;
  };

  EXPECT_EQ(servedBy(0), "local");
  // The cluster's own ZIVU node.
  EXPECT_EQ(servedBy(1), IpAddr::FromIpv4(cluster.NodeNamed("zivu1").ip).toString());
  client->updateZivuHoststatsInfo(nodes(3));
  EXPECT_EQ(servedBy(2), "127.0.0.4");
  EXPECT_EQ(servedBy(1), "127.0.0.4");

  cluster.ClearCalls();
  const ExecuteCommandResponse refused = run(100);
  EXPECT_EQ(refused.status(), -1);
  EXPECT_EQ(refused.stdoutlines(0), "-name v");
  // A command that everybody refuses ends after five calls, the local one and four more. The
  // status is -1, but the output of a refusal is kept.
  EXPECT_EQ(cluster.Count(kExecute), 1u + 4u);

  // The list changes between one, two and three nodes while commands run; each command, refused
  // twice, must still find a node that serves.
  std::jthread changes([&] {
    for (uint32_t i = 0; i < 200; ++i) client->updateZivuHoststatsInfo(nodes(1 + i % 3));
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(2).status(), 0);
  changes.join();

  // An administrative command never goes out with an identity that is not the caller's.
  cluster.ClearCalls();
  std::jthread([&] {
    client->SetThreadLocalUserInfo(kUnknownUid, {});
    EXPECT_EQ(run(0).status(), -1);
  }).join();
  EXPECT_EQ(cluster.Count(kExecute), 0u);
}

}  // namespace
}  // namespace vekt::fs

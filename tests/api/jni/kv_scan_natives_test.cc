// The natives that scan a key-value store, run in a real virtual machine against the mini
// cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"
#include "tests/api/jni/java_run.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

KvStoreKey UintKeyOf(uint32_t number) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(number);
  return key;
}

// A store /kv/s of keys 0 to 9 with the values "v0" to "v9", a table /kv/t whose look-ups find
// "three" at key 3 and nothing else, and /out a link out of the cluster. Returns the store's fid.
Fid MakeStores(MiniCluster& cluster) {
  const FidMsg dir = cluster.MakeDir("/kv");
  cluster.Symlink("/out", "/vekt/other/real");
  cluster.CreateTable("/kv/t");
  cluster.On(KvstoreLookupProc)
      .Answer<KvstoreLookupRequest, KvstoreLookupResponse>([](const auto& request, auto& reply) {
        reply.set_status(request.key().intkey() == 3 ? 0 : ENOENT);
        if (reply.status() == 0) reply.set_value("three");
      });
  Fid store;
  TestClient client(cluster);
  EXPECT_EQ(client->CreateKvStore(Fid(dir), "s", {.mode = 0666, .keytype = UintKey}, &store), 0);
  KvStoreMultiopRequest request;
  EXPECT_EQ(client->AddCredentials(request.mutable_creds()), 0);
  for (uint32_t i = 0; i < 10; ++i) {
    KvMutationMsg& mutation = *request.add_kvmutationmsg();
    mutation.set_setop(true);
    store.CopyTo(mutation.mutable_kvsetmsg()->mutable_fid());
    *mutation.mutable_kvsetmsg()->mutable_key() = UintKeyOf(i);
    mutation.mutable_kvsetmsg()->set_value("v" + std::to_string(i));
  }
  KvStoreMultiopResponse reply;
  EXPECT_EQ(client->SendKVStoreMultiOpRequest(store, request, &reply), 0);
  return store;
}

// The scenario's run over the stores of MakeStores.
test::ProgramResult RunScans(MiniCluster& cluster, const Fid& store) {
  FidMsg storeMsg;
  store.CopyTo(&storeMsg);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  return RunJava({"kv-scans", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
                  getVektBuildVersion(), getVektBuildVersionId(), "/kv/s",
                  "/.vekt::fid::" + FidText(storeMsg), HexOf(storeMsg), HexOf(UintKeyOf(3)),
                  HexOf(UintKeyOf(7)), HexOf(UintKeyOf(42)), std::to_string(store.cid)});
}

// The store's entries from `first` on, `count` of them.
KvList Entries(uint32_t first, uint32_t count) {
  KvList list;
  for (uint32_t i = first; i < first + count; ++i) {
    KvMsg& entry = *list.add_entries();
    *entry.mutable_key() = UintKeyOf(i);
    entry.set_value("v" + std::to_string(i));
  }
  return list;
}

TEST(JavaNativesKvScans, RangesLimitsFidPathsAndPages) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const Fid store = MakeStores(cluster);
  // The last page is one cut short, and the sixth scan meets a stale answer once.
  cluster.On(KvstoreScanProc).After(10).Once().EditReply<KvstoreScanResponse>([](auto& reply) {
    reply.set_status(ENOSPC);
  });
  cluster.On(KvstoreScanProc).After(5).Once().Fail(ESTALE);

  const test::ProgramResult result = RunScans(cluster, store);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const auto entries = Entries;
  const auto page = [&](int status, uint32_t first, uint32_t count) {
    KvstoreScanResponse reply;
    reply.set_status(status);
    *reply.mutable_kvmsg() = entries(first, count).entries();
    reply.set_hasmore(false);
    return HexOf(reply);
  };
  const std::string all = HexOf(entries(0, 10));
  std::istringstream lines(Marked(result.output));
  std::string scanned, line;
  for (int i = 0; i < 16 && std::getline(lines, line); ++i) scanned += line + "\n";
  EXPECT_EQ(scanned, "scan " + all + " 0\nscan " + HexOf(entries(0, 3)) + " 0\nscan " +
                         HexOf(entries(0, 1)) + " 0\nscan " + all + " 0\nscan " +
                         HexOf(entries(3, 5)) + " 0\nscan " + all +
                         " 0\nscan null 2\nscan null 22\nscan null 22\nscan null 136 "
                         "/vekt/other/real/x\n"
                         "page " +
                         page(0, 3, 7) + " -5\npage " + page(0, 3, 5) +
                         " -5\npage null 22\npage null 22\npage null 22\npage " +
                         page(ENOSPC, 3, 5) + " -5\n");
  KvstoreLookupResponse found;
  found.set_status(0);
  found.set_value("three");
  std::string looked;
  for (int i = 0; i < 6 && std::getline(lines, line); ++i) looked += line + "\n";
  EXPECT_EQ(looked, "lookup " + HexOf(found) +
                        " 0\nlookup null 2\nlookup null 22\nlookup null 22\nlookup null 2\n"
                        "lookup null 22\n");
  // What ZIVU knows of the store's container, and nothing asked without ids.
  ASSERT_TRUE(std::getline(lines, line));
  std::string hex;
  std::istringstream(line.substr(std::string("containers ").size())) >> hex;
  zivu::ContainerLookupResponse containers;
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ASSERT_TRUE(containers.ParseFromString(bytes)) << line;
  ASSERT_EQ(containers.containers_size(), 1);
  EXPECT_EQ(static_cast<uint32_t>(containers.containers(0).containerid()), store.cid);
  EXPECT_TRUE(line.ends_with(" 0 | null 22")) << line;
  // The stale answer cost one more scan, and the empty end key went as a key without a field (which
  // the server refuses).
  const auto scans = cluster.Requests<KvstoreScanRequest>(KvstoreScanProc);
  ASSERT_EQ(scans.size(), 11u);
  EXPECT_TRUE(scans[9].has_endkey());
  EXPECT_EQ(scans[9].endkey().ByteSizeLong(), 0u);
  EXPECT_FALSE(scans[7].has_endkey());
}

// A scan through a path whose cached fid the store no longer has: the server's ENOENT makes the
// native forget the path and scan once more, which then finds the store's entries.
TEST(JavaNativesKvScans, AScanThroughAStalePathScansOnceMore) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const Fid store = MakeStores(cluster);
  cluster.On(KvstoreScanProc).Once().EditReply<KvstoreScanResponse>([](auto& reply) {
    reply.clear_kvmsg();
    reply.set_status(ENOENT);
  });
  const test::ProgramResult result = RunScans(cluster, store);
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream lines(Marked(result.output));
  std::string first;
  ASSERT_TRUE(std::getline(lines, first));
  EXPECT_EQ(first, "scan " + HexOf(Entries(0, 10)) + " 0");
  const auto scans = cluster.Requests<KvstoreScanRequest>(KvstoreScanProc);
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(Fid(scans[0].fid()), store);
  EXPECT_EQ(Fid(scans[1].fid()), store);
}

}  // namespace
}  // namespace vekt::fs

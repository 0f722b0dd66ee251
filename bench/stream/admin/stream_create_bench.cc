// Stream creation against the same requests issued one after another by hand: the two lookups,
// the pre-split table, its four families, its access expressions and the link. What creation adds
// is the building of the records in between.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/security.pb.h"
#include "proto/streamdesc.pb.h"
#include "stream/admin/runnel_admin.h"
#include "stream/admin/stream_aces.h"
#include "stream/admin/stream_desc.h"
#include "stream/client/stream_clusters.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// Sets the partitions of the descriptor and the number of split keys made by hand, so both
// benchmarks ask for tables of the same shape.
constexpr int kPartitions = 16;

struct World {
  World() {
    // The members are built before this body runs, so err already holds what the admin constructor
    // reported.
    if (err != 0) throw std::runtime_error("no administration client");
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(kPartitions);
    desc.set_produceperms("p");
  }

  // The first cluster of the process is the streams' default for good.
  MiniCluster cluster{{.observe = false}};
  // Must be declared after the cluster and before admin: it starts as a failure, and its
  // initialiser would wipe out the result if it ran after admin's.
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  RunnelStreamDescriptor desc;
  // Shared by both benchmarks, so that no name is used twice in the cluster, even when the library
  // runs a function again.
  int next = 0;
};

World& TheWorld() {
  // Built on first use, so the cluster starts only if one of these benchmarks runs, and before its
  // timed loop.
  static World world;
  return world;
}

void BM_CreateStream(benchmark::State& state) {
  World& world = TheWorld();
  for (auto _ : state) {
    const std::string path = "/s" + std::to_string(world.next++);
    if (world.admin.CreateStream(path, &world.desc, nullptr) != 0) {
      state.SkipWithError("the creation failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same requests with every record made before the clock runs.
void BM_SameRequests(benchmark::State& state) {
  World& world = TheWorld();
  // Comes after TheWorld(), whose cluster has to exist before the default client is asked for.
  VekClient& vek = *stream_clusters::GetDefaultVekClient();
  std::vector<std::string> keys;
  for (int i = 0; i < kPartitions; ++i) keys.push_back(StreamSplitKey(static_cast<uint32_t>(i)));
  // These are views into `keys`, which must stay alive and unchanged while tables are being
  // created.
  const std::vector<std::string_view> splitKeys(keys.begin(), keys.end());
  TableAttr attr;
  FillStreamTableAttr(world.desc, &attr);
  CredentialsMsg creds;
  if (vek.AddCredentials(&creds) != 0) state.SkipWithError("no credentials");
  const char* const kNames[] = {"default", "topicMeta", "cursors", "partitionAssigns"};
  ColumnFamilyAttr families[4];
  for (int i = 0; i < 4; ++i) {
    // The first family, "default", keeps its plain attributes; the other three get a JSON path
    // equal to their name, with compression off.
    if (i > 0) {
      families[i].set_jsonfamilypath(kNames[i]);
      families[i].mutable_schfamily()->set_compression(FCT_OFF);
    }
    AddCfAces(kNames[i], &families[i], world.desc, creds);
  }
  TableAces aces;
  AddTableAces(&aces, world.desc, creds);
  for (auto _ : state) {
    const std::string name = "s" + std::to_string(world.next++);
    Fid fid;
    Fid parent;
    SetattrMsg sattr;
    sattr.set_mode(0755);
    CredentialsMsg own;
    uint64_t version = 0;
    // The first look-up is meant to fail, as the name must still be free, hence != 0; the second
    // finds the parent directory. The table is then created as an orphan, linked from no directory
    // yet.
    bool ok = vek.LookupFid("/" + name, &fid, {.resolveLast = false}) != 0 &&
              vek.LookupFid("", &parent) == 0 && vek.AddCredentials(&own, nullptr, &sattr) == 0 &&
              vek.tableAdmin().CreatePreSplitOrphanTable(name.c_str(), parent, sattr, &attr,
                                                         nullptr, splitKeys, &fid, -1) == 0;
    // Stops at the first family that fails, and is skipped altogether if the table was not
    // created.
    for (int i = 0; ok && i < 4; ++i) {
      ok = vek.tableAdmin().CreateColumnFamily(fid, kNames[i], families[i], nullptr) == 0;
    }
    // The link comes last, so the name appears in the directory only when the table has its
    // families and access expressions.
    ok = ok &&
         vek.tableAdmin().ModifyTableAttr(fid, nullptr, &aces, false, SPOP_NONE, &version, nullptr,
                                          nullptr) == 0 &&
         vek.tableAdmin().DirConnectTable(parent, name.c_str(), fid) == 0;
    if (!ok) {
      state.SkipWithError("a request failed");
      break;
    }
  }
}
BENCHMARK(BM_SameRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

const Comparison kCreate("stream creation of 16 partitions vs its requests by hand",
                         "BM_CreateStream/real_time", "BM_SameRequests/real_time", 1 / 1.1);

}  // namespace
}  // namespace vekt::fs

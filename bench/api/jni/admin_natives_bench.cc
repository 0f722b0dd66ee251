// The administration natives against what they are built on, on one cluster: the tablets of a
// table of 10000 from its cached map, 20 policy ids by their cached names, a recursive add of
// policies that every entry of a tree of 10000 already has, and a round of access-control entries
// against one of an attribute of the same size. The natives are timed by the Java machine that
// runs them.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/check.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "file/namespace/readdir_iter.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

constexpr int kTablets = 10000;
constexpr int kPolicies = 20;
constexpr int kTreeDirs = 100;
constexpr int kFilesPerDir = 99;  // With the directories, 10000 entries.

std::string AdminDotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::string AdminHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string AdminPolicyNames() {
  std::string names;
  for (int i = 0; i < kPolicies; ++i) names += (i > 0 ? ",p" : "p") + std::to_string(i);
  return names;
}

// The cluster of the administration benchmarks, its Java machine, and a client of the same
// cluster for the C++ side.
struct AdminTarget {
  AdminTarget() {
    std::vector<std::string> keys;
    for (int i = 1; i < kTablets; ++i) {
      const std::string digits = std::to_string(i);
      keys.push_back("k" + std::string(5 - digits.size(), '0') + digits);
    }
    cluster.CreateTable("/t", {.splitKeys = keys});
    std::string ids;
    for (int i = 0; i < kPolicies; ++i) {
      const uint32_t id = cluster.CreatePolicy("p" + std::to_string(i));
      if (i < 2) ids += (i > 0 ? "," : "") + std::to_string(id);
    }
    cluster.Put("/a", "");
    cluster.Put("/x", "");
    cluster.MakeDir("/tree");
    for (int d = 0; d < kTreeDirs; ++d) {
      const std::string dir = "/tree/d" + std::to_string(d);
      cluster.MakeDir(dir);
      for (int f = 0; f < kFilesPerDir; ++f) cluster.Put(dir + "/f" + std::to_string(f), "");
    }
    FileACEs aces;
    for (const FSAccessType type : {AceRead, AceWrite, AceExecute}) {
      FileACE& ace = *aces.add_aces();
      ace.set_accesstype(type);
      ace.set_boolexp("u:1000 g:1000 |");
    }
    const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
    java = new test::Subprocess(
        {JAVA_PROGRAM, "-Dvekt.natives=" JNI_NATIVES, "-cp", JNI_HARNESS_JAR,
         "com.vekt.fs.jni.JniHarness", "admin-speed", cluster.name(), AdminDotted(zivu.ip),
         std::to_string(zivu.port), getVektBuildVersion(), getVektBuildVersionId(),
         AdminHex(aces.SerializeAsString()), std::to_string(kPolicies), ids});
    VEKT_CHECK(java->ReadLine() == "ready");
    int err = 0;
    std::string trail;
    table = client->tableOpener().OpenTable("/t", &trail, &err);
    VEKT_CHECK(err == 0 && table.get() != nullptr);
  }

  MiniCluster cluster{{.name = "admin", .servers = 1, .observe = false}};
  TestClient client{cluster};
  test::Subprocess* java = nullptr;  // Ends with the program.
  InodeRef table;
};

AdminTarget& TheAdminTarget() {
  static AdminTarget* target = new AdminTarget;
  return *target;
}

// Each iteration is `count` rounds of one Java loop, timed by the Java machine.
void AdminInJava(benchmark::State& state, const char* loop, int count) {
  test::Subprocess& java = *TheAdminTarget().java;
  const std::string line = std::string(loop) + " " + std::to_string(count) + "\n";
  for (auto _ : state) {
    java.Write(line);
    const std::string nanoseconds = java.ReadLine();
    if (nanoseconds.empty() || std::isdigit(static_cast<unsigned char>(nanoseconds[0])) == 0) {
      std::fprintf(stderr, "%s: %s\n", loop, nanoseconds.c_str());
      abort();
    }
    state.SetIterationTime(std::stod(nanoseconds) * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Real time over `count` rounds of `round`, after as many to warm up, as the Java loops do.
template <typename Round>
void AdminInProcess(benchmark::State& state, int count, Round round) {
  for (int i = 0; i < count; ++i) round();
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) round();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_GetTabletsNative(benchmark::State& state) { AdminInJava(state, "tablets", 20); }

void BM_TabletMapDirect(benchmark::State& state) {
  AdminTarget& target = TheAdminTarget();
  TableState& table = target.client->TableStateOf(*target.table);
  std::string bytes;
  AdminInProcess(state, 20, [&] {
    TabletLookupResponse reply;
    if (table.GetFullTabletMap("", "", &reply) != 0 || reply.desc_size() != kTablets) abort();
    reply.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  });
}

void BM_PolicyIdsNative(benchmark::State& state) { AdminInJava(state, "policy-ids", 2000); }

void BM_PolicyIdsDirect(benchmark::State& state) {
  AdminTarget& target = TheAdminTarget();
  const std::string names = AdminPolicyNames();
  AdminInProcess(state, 2000, [&] {
    std::vector<uint32_t> ids;
    if (target.client->FillSecurityPolicyIds(names, &ids) != 0 || ids.size() != kPolicies) abort();
  });
}

void BM_AddPoliciesNative(benchmark::State& state) { AdminInJava(state, "add-policies", 1); }

// The same tree walked as the recursive add walks it, doing nothing at each entry.
void BM_RecursiveListing(benchmark::State& state) {
  AdminTarget& target = TheAdminTarget();
  AdminInProcess(state, 1, [&] {
    int entries = 0;
    ReaddirIter walk(
        [](DirEntryCtx*, void* arg) {
          ++*static_cast<int*>(arg);
          return 0;
        },
        &entries, true);
    if (walk.ForEachDirEntry(target.client.get(), "/tree") != 0 ||
        entries < kTreeDirs * (kFilesPerDir + 1)) {
      abort();
    }
  });
}

void BM_AceRoundNative(benchmark::State& state) { AdminInJava(state, "aces", 500); }
void BM_XattrRoundNative(benchmark::State& state) { AdminInJava(state, "xattrs", 500); }

BENCHMARK(BM_GetTabletsNative)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TabletMapDirect)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PolicyIdsNative)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PolicyIdsDirect)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AddPoliciesNative)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RecursiveListing)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AceRoundNative)->UseManualTime()->Iterations(5);
BENCHMARK(BM_XattrRoundNative)->UseManualTime()->Iterations(5);

const Comparison kTabletMap("gettablets from the cached map vs GetFullTabletMap and serializing",
                            "BM_GetTabletsNative/iterations:5/manual_time",
                            "BM_TabletMapDirect/iterations:5/real_time", 1 / 1.3);
const Comparison kPolicyIds("getsecuritypolicyids of 20 cached names vs FillSecurityPolicyIds",
                            "BM_PolicyIdsNative/iterations:5/manual_time",
                            "BM_PolicyIdsDirect/iterations:5/real_time", 1 / 1.5);
const Comparison kAddPolicies("recursive addsecuritypolicies of held ids vs a recursive listing",
                              "BM_AddPoliciesNative/iterations:3/manual_time",
                              "BM_RecursiveListing/iterations:3/real_time", 1 / 1.1);
const Comparison kAceRound("setace and getace vs setxattr and getxattr of the same size",
                           "BM_AceRoundNative/iterations:5/manual_time",
                           "BM_XattrRoundNative/iterations:5/manual_time", 1 / 1.2);

}  // namespace
}  // namespace vekt::bench

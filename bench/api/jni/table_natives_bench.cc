// The table natives against the operation layer driven by the C request objects, on one cluster:
// a batched get of 100 keys of one tablet, 100000 buffered puts of 10 cells flushed and waited
// for, and a scan of 32768 rows. The natives are timed by the Java machine that runs them.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/ops/scans.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/request/scan.h"
#include "table/result/result.h"
#include "table/result/result_block.h"
#include "table/scan/scanner.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

constexpr int kGetKeys = 100;
constexpr int kPutRows = 100000;
constexpr int kPutCells = 10;
constexpr int kScanRows = 32768;

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::string Key(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%06d", prefix, i);
  return text;
}

const uint8_t* U(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// One cluster with a table each for gets, puts and scans, filled by the Java machine, which then
// waits for its loops; and a client of the same cluster for the C side. The machine's heap is
// committed and touched at its start: a heap still growing faults in each fresh page that the
// rows' new arrays land on, for some ten seconds of gets, which is the machine's warm-up and not
// the natives' cost (the C side reuses the memory it frees).
struct Target {
  Target() {
    for (const char* path : {"/g", "/p", "/s"}) cluster.CreateTable(path, {});
    const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
    java = new test::Subprocess({JAVA_PROGRAM, "-Xms1g", "-XX:+AlwaysPreTouch",
                                 "-Dvekt.natives=" JNI_NATIVES, "-cp", JNI_HARNESS_JAR,
                                 "com.vekt.fs.jni.JniHarness", "table-speed", cluster.name(),
                                 Dotted(zivu.ip), std::to_string(zivu.port), getVektBuildVersion(),
                                 getVektBuildVersionId(), "/g", "/p", "/s"});
    VEKT_CHECK(java->ReadLine() == "ready");
    for (const char* path : {"/g", "/p", "/s"}) {
      const MiniCluster::Entry entry = cluster.Stat(path);
      inodes.push_back(
          client->GetInodeTable().CreateOrUpdate(Fid(entry.fid), entry.attr, {.isTable = true}));
      VEKT_CHECK(inodes.back().get() != nullptr);
    }
  }

  OpTable Table(int which) {
    Inode& inode = *inodes[static_cast<size_t>(which)];
    return {*client, TableState::Of(inode, *client, *client), &client->putBuffers()};
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  TestClient client{cluster};
  test::Subprocess* java = nullptr;  // Ends with the program.
  std::vector<InodeRef> inodes;
};

Target& TheTarget() {
  static Target* target = new Target;
  return *target;
}

// Each iteration is `count` rounds of one Java loop, timed by the Java machine.
void InJava(benchmark::State& state, const char* loop, int count, int64_t itemsPerRound) {
  test::Subprocess& java = *TheTarget().java;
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
  state.SetItemsProcessed(state.iterations() * count * itemsPerRound);
}

void BM_GetRpc(benchmark::State& state) { InJava(state, "get", 100, kGetKeys); }

// The same 100 rows read in one batched get of C get objects, their arena freed.
void BM_GetCObjects(benchmark::State& state) {
  Target& target = TheTarget();
  OpTable table = target.Table(0);
  std::vector<std::string> keys;
  for (int i = 0; i < kGetKeys; ++i) keys.push_back(Key("g", i));
  const auto round = [&] {
    std::vector<VektCGet> gets(kGetKeys);
    std::vector<ApiCommonGet*> rows;
    for (int i = 0; i < kGetKeys; ++i) {
      gets[static_cast<size_t>(i)].setRow(U(keys[static_cast<size_t>(i)]), keys[0].size());
      gets[static_cast<size_t>(i)].setTable("/g", 2);
      rows.push_back(&gets[static_cast<size_t>(i)]);
    }
    if (apiCommonGet(rows, false, table, nullptr, false, true) != 0 ||
        gets.back().getResult() == nullptr) {
      abort();
    }
    apiCommonFreeArenas(gets.front().getAllocator());
  };
  for (int i = 0; i < 100; ++i) round();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) round();
  }
  state.SetItemsProcessed(state.iterations() * 100 * kGetKeys);
}

void BM_PutRpc(benchmark::State& state) { InJava(state, "put", 1, kPutRows); }

// The same rows as buffered C puts, sent by the put buffers and waited for.
void BM_PutCObjects(benchmark::State& state) {
  Target& target = TheTarget();
  OpTable table = target.Table(1);
  std::vector<std::string> keys;
  std::vector<std::string> columns;
  for (int i = 0; i < kPutRows; ++i) keys.push_back(Key("q", i));
  for (int c = 0; c < kPutCells; ++c) columns.push_back("c" + std::to_string(c));
  const std::string value(10, 'v');
  std::vector<std::unique_ptr<VektCPut>> made;
  for (const std::string& key : keys) {
    auto put = std::make_unique<VektCPut>(U(key), key.size(), TYPE_PUT_ROW_BUFFERED);
    VektCRowConstraint& rc = put->getRowConstraint();
    for (const std::string& column : columns) {
      rc.addColumn("default", 7, U(column), column.size(), true, 1, nullptr, 0);
      VektCKeyValue* cell = rc.findFamily("default", 7)->findQualifier(U(column), column.size());
      cell->setValue(U(value), value.size());
      cell->setTimeStamp(5);
    }
    arrangeForEncoding(rc);
    made.push_back(std::move(put));
  }
  // A flush makes each row a result that the put never frees: the C caller destroys it, as the
  // round does once the rows are in, so that every round makes its results anew.
  const auto round = [&] {
    std::vector<ApiCommonPut*> puts;
    puts.reserve(made.size());
    for (const auto& put : made) puts.push_back(put.get());
    if (apiCommonPutOrDelete(puts, table, true, true, false) != 0) abort();
    for (const auto& put : made) {
      delete put->getResult();
      put->resetResult();
    }
  };
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kPutRows);
}

void BM_ScanNext(benchmark::State& state) { InJava(state, "scan", 1, kScanRows); }

// The same rows scanned into C results, one per row, made as the C scan makes them.
void BM_ScanCObjects(benchmark::State& state) {
  Target& target = TheTarget();
  OpTable table = target.Table(2);
  const auto round = [&] {
    VektCScan scan;
    scan.setTable("/s", 2);
    std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, table));
    if (scanner == nullptr) abort();
    int seen = 0;
    while (seen < kScanRows) {
      // As the C scan makes them: in one block, which each result holds until destroyed.
      ResultBlock* block = ResultBlock::Make(
          kScanRows * (ResultBlock::Room(sizeof(VektCResult)) + ResultBlock::Room(256)));
      std::vector<ApiCommonResult*> results;
      for (int i = 0; i < kScanRows; ++i) {
        auto* result = new (block) VektCResult(nullptr, 0, "/s", 2, nullptr, 0, 0, true, false);
        result->setBlock(block);
        results.push_back(result);
      }
      block->Release();
      int rows = 0;
      if (apiCommonScanNext(results, table, *scanner, &rows) != 0 || rows == 0) abort();
      seen += rows;
      for (ApiCommonResult* result : results) delete result;
    }
    (void)scanner->Close();
  };
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

BENCHMARK(BM_GetRpc)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GetCObjects)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PutRpc)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PutCObjects)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScanNext)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ScanCObjects)->UseRealTime()->Iterations(5);

// A batched get of 100 keys no more than 1.15 times as slow as with C objects; buffered puts at
// least 0.85 of the C rows' rate; a scan at least 0.8 of the C results'.
const Comparison kGets("GetRPC vs apiCommonGet of C gets, 100 keys of one tablet",
                       "BM_GetRpc/iterations:5/manual_time",
                       "BM_GetCObjects/iterations:5/real_time", 1 / 1.15);
const Comparison kPuts("buffered PutOrDeleteRPC vs apiCommonPutOrDelete of C puts, 100000 rows",
                       "BM_PutRpc/iterations:3/manual_time",
                       "BM_PutCObjects/iterations:3/real_time", 0.85);
const Comparison kScans("ScanNext vs apiCommonScanNext into C results, 32768 rows",
                        "BM_ScanNext/iterations:5/manual_time",
                        "BM_ScanCObjects/iterations:5/real_time", 0.8);

}  // namespace
}  // namespace vekt::bench

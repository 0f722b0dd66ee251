// Where a window of 64 offloaded clusters lies: found directly, from the VCD-map table and the
// cloud SDK, against the gateway's answer to GetVcdLocations for the same clusters, on the same
// mini cluster; and the lookup's own steps taken alone, through the calls it makes, so that their
// sum can be held against the whole lookup in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/support/compare.h"
#include "dispatch/work_area/corra_timer.h"
#include "minicluster/control/control.pb.h"
#include "minicluster/model/cells.h"
#include "proto/ferrygateway.pb.h"
#include "table/ops/op_table.h"
#include "table/ops/scans.h"
#include "table/request/scan.h"
#include "table/result/result.h"
#include "table/scan/scanner.h"
#include "tests/support/test_client.h"
#include "tier/direct/direct_locations.h"
#include "tier/direct/vcd_map_entry.h"
#include "tier/volumes/volume_cache.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint64_t kLookupClusters = 64;
constexpr uint64_t kLookupStripelet = 1 << 20;

// A file of 64 clusters offloaded whole to a volume read directly, whose VCD map and SDK object
// describe the VCDs as the gateway does.
struct DirectLookupWorld {
  DirectLookupWorld() {
    const std::string sdk =
        (std::filesystem::path(VEKT_CLOUD_SDK_DIR) / "libVektCloudSdk.so").string();
    std::filesystem::create_directories(VektHomePath("/lib"));
    std::filesystem::remove(VektHomePath("/lib/libVektCloudSdk.so"));
    std::filesystem::create_symlink(sdk, VektHomePath("/lib/libVektCloudSdk.so"));
    cluster.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster.StartGateway("gateway");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    tier.set_tierid(3);
    tier.set_metavolumepath("/meta");
    volId = cluster.SetVolumeTier("cold", tier);
    cluster.MakeDir("/meta/" + std::to_string(volId));
    const FidMsg vcdMap = cluster.CreateTable(VolCache::VcdMapPath("/meta", volId)).front().table();
    SetattrMsg whole;
    whole.set_chunksize(0);
    whole.set_datainprimaryfid(true);
    cluster.SetAttr("/cold", whole);
    CorraTimerInit(*client, true);
    std::string bytes(kLookupClusters * 65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
    fid = cluster.Put("/cold/file", bytes);
    minicluster::OffloadCommand offload;
    auto& range = *offload.add_purge();
    range.set_offset(0);
    range.set_length(bytes.size());
    offload.set_stripeletsize(kLookupStripelet);
    cluster.Offload("/cold/file", offload);
    if (client->clusterScans().GetClusterDesc(fid, 0, kLookupClusters, &reply, true, false) != 0) {
      throw std::runtime_error("no cluster scan");
    }
    request.set_expirytime(reply.vcdtokenexpirytime());
    request.set_vcdlocationtoken(reply.vcdlocationtoken());
    if (client->AddCredentials(request.mutable_creds()) != 0) throw std::runtime_error("creds");
    ferrygateway::GetVcdLocationsResponse gateway_;
    if (Gateway(&gateway_) != 0) throw std::runtime_error("no gateway");
    // The table and the SDK say what the gateway says.
    std::vector<Fid> stripelets;
    int j = 0;
    for (const auto& cluster_ : reply.clusters()) {
      const ferrygateway::VcdLocationInfo& loc = gateway_.vcdlocationinfo(j++);
      const auto index = [&](const FidMsg& f) {
        for (size_t k = 0; k < stripelets.size(); ++k) {
          if (stripelets[k].cinum == f.cinum() && stripelets[k].cid == f.cid()) return k;
        }
        stripelets.push_back(Fid(f));
        return stripelets.size() - 1;
      };
      const uint64_t k = index(loc.firstfrag().fid());
      if (loc.has_lastfrag()) index(loc.lastfrag().fid());
      ferrygateway::ClVcdMapEntryVal val;
      val.mutable_objectid()->set_id(1);
      val.mutable_objectid()->set_cloudid("bench-object");
      val.set_offset(static_cast<uint32_t>(k * kLookupStripelet + loc.firstfrag().offset()));
      val.set_len(loc.firstfrag().length() + loc.lastfrag().length());
      const VcdMapKey key = EncodeVcdidKey(cluster_.lvcdid());
      minicluster::RowRecord row;
      row.set_key(key.data(), key.size());
      row.set_puttime(1000);
      minicluster::FamilyCells cells;
      cells.columns.push_back(
          {.name = "v", .cells = {{.time = 5, .payload = val.SerializeAsString()}}});
      minicluster::StoredFamily& family = *row.add_families();
      family.set_id(1);
      family.set_cells(minicluster::WriteCells(cells));
      cluster.PutRow(vcdMap, row);
    }
    void* library = dlopen(sdk.c_str(), RTLD_NOW | RTLD_NOLOAD);
    reinterpret_cast<void (*)(const char*, uint64_t, const Fid*, int)>(
        dlsym(library, "standInSdkSetObject"))("bench-object", kLookupStripelet, stripelets.data(),
                                               static_cast<int>(stripelets.size()));
  }

  int Gateway(ferrygateway::GetVcdLocationsResponse* out) {
    return client->gatewayRequests().SendReqToFERRYGw(Fid(fid), ferrygateway::GetVcdLocationsProc,
                                                      request, out);
  }

  MiniCluster cluster{{.name = "direct"}};
  TestClient client{cluster};
  uint32_t volId = 0;
  FidMsg fid;
  ScanFileClustersResponse reply;
  ferrygateway::GetVcdLocationsRequest request;
};

DirectLookupWorld& TheDirectLookupWorld() {
  static DirectLookupWorld* const world = new DirectLookupWorld;
  return *world;
}

void BM_DirectVcdLocations(benchmark::State& state) {
  DirectLookupWorld& world = TheDirectLookupWorld();
  for (auto _ : state) {
    ferrygateway::GetVcdLocationsResponse out;
    if (world.client->directLocations()
                .GetVcdLocationsDirect(world.fid, world.volId, world.reply, 0, kLookupClusters,
                                       &out)
                .Wait() != 0 ||
        out.vcdlocationinfo_size() != static_cast<int>(kLookupClusters)) {
      state.SkipWithError("direct lookup failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupClusters);
}
BENCHMARK(BM_DirectVcdLocations)->UseRealTime();

void BM_GatewayVcdLocations(benchmark::State& state) {
  DirectLookupWorld& world = TheDirectLookupWorld();
  for (auto _ : state) {
    ferrygateway::GetVcdLocationsResponse out;
    if (world.Gateway(&out) != 0 ||
        out.vcdlocationinfo_size() != static_cast<int>(kLookupClusters)) {
      state.SkipWithError("gateway lookup failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupClusters);
}
BENCHMARK(BM_GatewayVcdLocations)->UseRealTime();

// The lookup's steps, each as the lookup takes it. The world's first lookup has filled the volume
// cache, so the table is the one the lookup reads.
struct LookupSteps {
  explicit LookupSteps(DirectLookupWorld& world)
      : pair(world.client->GetVolCache().LookupECClientAndVcdMapInode(world.volId)) {
    if (pair == nullptr || pair->vcdMapInode() == nullptr) return;
    table_.emplace(world.client->OpTableOf(*pair->vcdMapInode()));
    // The same run of VCD ids that the lookup scans: the window must plan as one range alone.
    const VcdMapPlan plan = PlanVcdMapLookups(world.reply, 0, kLookupClusters);
    if (plan.ranges.size() != 1 || !plan.singles.empty()) return;
    const auto [first, last] = plan.ranges.front();
    const LocalVcdidMsg& lastId = *plan.offloaded[last].lVcdid;
    startKey = EncodeVcdidKey(*plan.offloaded[first].lVcdid);
    stopKey = EncodeVcdidKey(lastId.cycleid(), lastId.seqnum() + 1);
    rows = static_cast<size_t>(last - first + 1);
    ready = true;
  }

  // A scanner of the range, opened as the lookup's first scanner is, on the caller's thread.
  std::unique_ptr<Scanner> Open() {
    VektCScan request;
    request.setStartRow(startKey.data(), startKey.size());
    request.setStopRow(stopKey.data(), stopKey.size());
    request.rowConstraint().setNumVersions(1);
    request.setMaxRows(kVcdScanMaxRows);
    return std::unique_ptr<Scanner>(apiCommonGetScanner(&request, table()));
  }

  OpTable& table() { return *table_; }

  DirectReadHandle pair;
  std::optional<OpTable> table_;
  VcdMapKey startKey{};
  VcdMapKey stopKey{};
  size_t rows = 0;
  bool ready = false;
};

LookupSteps* TheLookupSteps(benchmark::State& state) {
  DirectLookupWorld& world = TheDirectLookupWorld();
  ferrygateway::GetVcdLocationsResponse out;
  if (world.client->directLocations()
          .GetVcdLocationsDirect(world.fid, world.volId, world.reply, 0, kLookupClusters, &out)
          .Wait() != 0) {
    state.SkipWithError("direct lookup failed");
    return nullptr;
  }
  static LookupSteps* const steps = new LookupSteps(world);
  if (!steps->ready) {
    state.SkipWithError("the window is not one cached range");
    return nullptr;
  }
  return steps;
}

double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// A scanner opened and closed on the map's table, reading nothing. The counters split the two.
void BM_VcdScannerOpenClose(benchmark::State& state) {
  LookupSteps* steps = TheLookupSteps(state);
  if (steps == nullptr) return;
  double openUs = 0;
  double closeUs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Scanner> scanner = steps->Open();
    openUs += MicrosSince(start);
    if (scanner == nullptr) {
      state.SkipWithError("no scanner");
      break;
    }
    const auto closing = std::chrono::steady_clock::now();
    if (scanner->CloseAsync().Wait() != 0) {
      state.SkipWithError("close failed");
      break;
    }
    scanner.reset();
    closeUs += MicrosSince(closing);
  }
  state.counters["open_us"] = benchmark::Counter(openUs, benchmark::Counter::kAvgIterations);
  state.counters["close_us"] = benchmark::Counter(closeUs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VcdScannerOpenClose)->UseRealTime();

// The one batch that brings the window's rows, as the lookup asks for it: into fresh result
// slots, waited for without a thread, from a scanner just opened. Only the batch is timed.
Async OneScanBatch(OpTable& table, Scanner& scanner, std::vector<ApiCommonResult*>* results,
                   ClientScanWA* wa, int* rows) {
  const int err = co_await Completion([&](CallbackFunc* cb, void* arg) {
    apiCommonAsyncScan(results, table, scanner, rows, cb, arg, wa);
  });
  co_return err < 0 ? -err : err;
}

void BM_VcdScanBatch(benchmark::State& state) {
  LookupSteps* steps = TheLookupSteps(state);
  if (steps == nullptr) return;
  ClientScanWA wa;
  std::vector<ApiCommonResult*> results;
  const auto clear = [&] {
    for (ApiCommonResult* result : results) delete result;
    results.clear();
  };
  for (auto _ : state) {
    std::unique_ptr<Scanner> scanner = steps->Open();
    if (scanner == nullptr) {
      state.SkipWithError("no scanner");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < steps->rows; ++i) {
      results.push_back(new VektCResult(nullptr, 0, nullptr, 0, nullptr, 0,
                                        steps->table().schemaVersion(), /*isRowcolCF=*/true,
                                        /*isJson=*/false));
    }
    int rows = 0;
    const int err = OneScanBatch(steps->table(), *scanner, &results, &wa, &rows).Wait();
    state.SetIterationTime(MicrosSince(start) / 1e6);
    clear();
    const bool closed = scanner->CloseAsync().Wait() == 0;
    if (err != 0 || static_cast<size_t>(rows) != steps->rows || !closed) {
      state.SkipWithError("the batch did not bring the window's rows");
      break;
    }
  }
  clear();
  state.SetItemsProcessed(state.iterations() * kLookupClusters);
}
BENCHMARK(BM_VcdScanBatch)->UseManualTime();

// The lookup's last step with nothing in it: handed to a blocking thread and ending there, as the
// lookup ends, then waited for by the caller. (Blocking would go back to a work queue after it.)
Async HandOffNothing() {
  co_return co_await internal::Offload{internal::OffloadTo::kBlocking, [] { return 0; },
                                       /*staysThere=*/true};
}

// The same operation with no step at all: what starting and waiting for the lookup costs.
Async NoStep() { co_return 0; }

void BM_SdkHandOff(benchmark::State& state) {
  if (TheLookupSteps(state) == nullptr) return;
  for (auto _ : state) {
    if (HandOffNothing().Wait() != 0) {
      state.SkipWithError("hand-off failed");
      break;
    }
  }
}
BENCHMARK(BM_SdkHandOff)->UseRealTime();

void BM_LookupNoStep(benchmark::State& state) {
  if (TheLookupSteps(state) == nullptr) return;
  for (auto _ : state) {
    if (NoStep().Wait() != 0) {
      state.SkipWithError("empty operation failed");
      break;
    }
  }
}
BENCHMARK(BM_LookupNoStep)->UseRealTime();

const Comparison kDirectLookup("direct VCD locations of 64 clusters vs the gateway's",
                               "BM_DirectVcdLocations/real_time",
                               "BM_GatewayVcdLocations/real_time", 1.0);
// No targets: what share of the gateway's request each step of the direct lookup would leave.
const Comparison kScanBatchStep("one scan batch of the window vs the gateway's request",
                                "BM_VcdScanBatch/manual_time", "BM_GatewayVcdLocations/real_time",
                                0);
const Comparison kScannerStep("a scanner opened and closed vs the gateway's request",
                              "BM_VcdScannerOpenClose/real_time",
                              "BM_GatewayVcdLocations/real_time", 0);
const Comparison kHandOffStep("the hand-off to a blocking thread vs the gateway's request",
                              "BM_SdkHandOff/real_time", "BM_GatewayVcdLocations/real_time", 0);

}  // namespace
}  // namespace vekt::fs

// Where a window of 64 offloaded clusters lies: found directly, from the VCD-map table and the
// cloud SDK, against the gateway's answer to GetVcdLocations for the same clusters, on the same
// mini cluster.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/support/compare.h"
#include "dispatch/work_area/corra_timer.h"
#include "minicluster/model/cells.h"
#include "tests/support/test_client.h"
#include "tier/direct/direct_locations.h"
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

const Comparison kDirectLookup("direct VCD locations of 64 clusters vs the gateway's",
                               "BM_DirectVcdLocations/real_time",
                               "BM_GatewayVcdLocations/real_time", 1.0);

}  // namespace
}  // namespace vekt::fs

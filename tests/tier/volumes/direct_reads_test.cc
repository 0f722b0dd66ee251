#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "dispatch/work_area/corra_timer.h"
#include "file/inode/inode.h"
#include "proto/zivu.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tier/volumes/cloud_sdk.h"
#include "tier/volumes/volume_cache.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kVolumeTierGateway(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc);
const MiniCluster::Proc kTierLookup(ProgramId::ZIVUServer, zivu::TierLookupProc);
const MiniCluster::Proc kVolumeProperties(ProgramId::ZIVUServer, zivu::VolumePropertiesLookupProc);

std::string SdkPath(const std::string& variant = "") {
  return (std::filesystem::path(VEKT_CLOUD_SDK_DIR) / ("libVektCloudSdk" + variant + ".so"))
      .string();
}

// What the stand-in SDK counts of the EC clients made with it.
struct SdkCounts {
  int creates = 0;
  int deletes = 0;
  int badDeletes = 0;
  int live = 0;
};

template <typename Fn>
Fn StandIn(const char* name) {
  // The same library that the client loaded: dlopen hands its handle out again.
  void* library = dlopen(SdkPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) throw std::runtime_error("stand-in SDK not loaded");
  return reinterpret_cast<Fn>(dlsym(library, name));
}

SdkCounts Counts() {
  SdkCounts counts;
  StandIn<void (*)(int*, int*, int*, int*)>("standInSdkCounts")(&counts.creates, &counts.deletes,
                                                                &counts.badDeletes, &counts.live);
  return counts;
}

TEST(CloudSdk, LoadsOnlyALibraryWithAllFourEntryPoints) {
  const struct {
    std::string path;
    bool loaded;
  } kCases[] = {
      {SdkPath("Without_initECClientGTrace"), false},
      {SdkPath("Without_createECClient"), false},
      {SdkPath("Without_deleteECClient"), false},
      {SdkPath("Without_getECObjectLocationInfo"), false},
      {SdkPath("Missing"), false},
      // Never cut to fit: a shortened path could name another library.
      {std::string(300, '/') + SdkPath(), false},
      {SdkPath(), true},
  };
  CloudSdk& sdk = CloudSdk::Get();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    sdk.ResetForTest();
    sdk.LoadFrom(c.path);
    EXPECT_EQ(sdk.loaded(), c.loaded);
    EXPECT_EQ(sdk.usable(), c.loaded);
    EXPECT_EQ(sdk.createECClient() != nullptr, c.loaded);
    EXPECT_EQ(sdk.deleteECClient() != nullptr, c.loaded);
    EXPECT_EQ(sdk.getObjectLocationInfo() != nullptr, c.loaded);
    // One load per process: a later one changes nothing.
    sdk.LoadFrom(SdkPath(c.loaded ? "Missing" : ""));
    EXPECT_EQ(sdk.loaded(), c.loaded);
  }
  EXPECT_EQ(StandIn<void* (*)()>("standInSdkTrace")(), static_cast<void*>(&GT()));
}

// Embedded, but before (or without) the SDK's load: the volume is read through its gateway.
TEST(CloudSdk, UntilItIsLoadedVolumesAreReadThroughTheirGateways) {
  MiniCluster cluster;
  TestClient client(cluster);
  cluster.CreateVolume("cold", "/cold");
  minicluster::VolumeTierRecord tier;
  tier.set_ectier(true);
  tier.set_stripedepthmb(4);
  const uint32_t volId = cluster.SetVolumeTier("cold", tier);
  g_isCorra = true;
  ASSERT_FALSE(CloudSdk::Get().loaded());
  VolCache& volumes = client->GetVolCache();
  RpcBinding* binding = nullptr;
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(volId, &binding), 0);
  bool eligible = true;
  EXPECT_TRUE(volumes.LookupTierDirectReadEligibility(volId, &eligible));
  EXPECT_FALSE(eligible);
}

// A cluster with a volume on an erasure-coded tier whose VCD map exists, embedded in the
// object-store server, whose housekeeping loaded the stand-in SDK from the install directory.
class DirectReads : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(VektHomePath("/lib"));
    std::filesystem::create_symlink(SdkPath(), VektHomePath("/lib/libVektCloudSdk.so"));
    cluster_.CreateVolume("cold", "/cold");
    minicluster::VolumeTierRecord tier;
    tier.set_ectier(true);
    tier.set_stripedepthmb(4);
    tier.set_tierid(3);
    tier.set_metavolumepath("/meta");
    tier.set_datacolumns(6);
    tier.set_paritycolumns(259);  // Goes to the SDK cut to 8 bits, as its interface takes it.
    volId_ = cluster_.SetVolumeTier("cold", tier);
    cluster_.MakeDir("/meta");
    cluster_.MakeDir("/meta/" + std::to_string(volId_));
    cluster_.CreateTable(VolCache::VcdMapPath("/meta", volId_));
    tier_ = tier;
    CorraTimerInit(*first_, true);
  }

  // Another volume of that tier, with its VCD map.
  uint32_t MakeVolume(const std::string& name) {
    cluster_.CreateVolume(name, "/" + name);
    const uint32_t volId = cluster_.SetVolumeTier(name, tier_);
    cluster_.MakeDir("/meta/" + std::to_string(volId));
    cluster_.CreateTable(VolCache::VcdMapPath("/meta", volId));
    return volId;
  }

  MiniCluster cluster_;
  TestClient first_{cluster_};
  uint32_t volId_ = 0;
  minicluster::VolumeTierRecord tier_;
};

// The SDK was loaded for the first client; every other client of the process reads directly too.
TEST_F(DirectReads, EveryClientOfTheProcessGetsItsVolumesPair) {
  ASSERT_TRUE(CloudSdk::Get().loaded());
  TestClient second(cluster_);
  for (VekClient* client : {first_.get(), second.get()}) {
    VolCache& volumes = client->GetVolCache();
    bool eligible = false;
    ASSERT_EQ(volumes.GetTierDirectReadEligibility(volId_, &eligible), 0);
    EXPECT_TRUE(eligible);
    DirectReadHandle pair;
    ASSERT_EQ(volumes.GetECClientAndVcdMapInode(volId_, &pair), 0);
    ASSERT_NE(pair, nullptr);
    EXPECT_NE(pair->ecClient(), nullptr);
    ASSERT_NE(pair->vcdMapInode(), nullptr);
    uint64_t sdkVolume = 0;
    uint32_t columns = 0, depth = 0;
    StandIn<void (*)(uint64_t*, uint32_t*, uint32_t*)>("standInSdkLastCreate")(&sdkVolume, &columns,
                                                                               &depth);
    EXPECT_EQ(sdkVolume, volId_);
    EXPECT_EQ(columns, 6u | 3u << 8);
    EXPECT_EQ(depth, 4u << 20);
  }
  EXPECT_EQ(Counts().creates, 2);
}

// ZIVU's EAGAIN on the way to a volume's pair: the tier's lookup waits it out in ZIVU's sender, on
// either mount; the volume's properties answer it to the cache, which asks again ten seconds later,
// four times in all on a soft mount and for as long as it lasts on a hard one. A tier that ZIVU
// does not know is an answer at once.
TEST_F(DirectReads, EagainOnTheWayToThePairIsWaitedOutOnAHardMount) {
  ManualClock clock;
  clock.SkipSleeps();
  VolCache& volumes = first_->GetVolCache();
  const int live = Counts().live;
  const struct {
    const char* name;
    MiniCluster::Proc busy;
    int status;  // Its first five answers.
    bool softMount;
    int result;
    size_t tenSecondWaits;
  } kCases[] = {
      {"tier busy, hard mount", kTierLookup, EAGAIN, false, 0, 0},
      {"tier busy, soft mount", kTierLookup, EAGAIN, true, 0, 0},
      {"properties busy, hard mount", kVolumeProperties, EAGAIN, false, 0, 5},
      {"properties busy, soft mount", kVolumeProperties, EAGAIN, true, EAGAIN, 3},
      {"tier unknown", kTierLookup, ENOENT, false, ENOENT, 0},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t volId = MakeVolume("busy" + std::to_string(n++));
    first_->GetCidCache().setHardMount(!c.softMount);
    cluster_.On(c.busy).Times(5).Fail(c.status);
    cluster_.ClearCalls();
    const size_t slept = clock.SkippedSleeps().size();
    DirectReadHandle pair;
    EXPECT_EQ(volumes.GetECClientAndVcdMapInode(volId, &pair), c.result);
    EXPECT_EQ(pair != nullptr, c.result == 0);
    const auto sleeps = clock.SkippedSleeps();
    EXPECT_EQ(std::count(sleeps.begin() + static_cast<ptrdiff_t>(slept), sleeps.end(),
                         std::chrono::microseconds(std::chrono::seconds(10))),
              static_cast<ptrdiff_t>(c.tenSecondWaits));
    if (c.status == ENOENT) {
      EXPECT_EQ(cluster_.Count(kTierLookup), 1u);
    }
    cluster_.ClearRules();
  }
  first_->GetCidCache().setHardMount(true);
  EXPECT_EQ(Counts().live, live + 3);  // Those of the set-ups that failed are gone.
}

// Readers keep what they were handed, whatever becomes of the entry: the EC client is deleted and
// the table's hold dropped by the last of them, once.
TEST_F(DirectReads, AnEvictedPairLastsUntilItsLastReaderLetsGo) {
  VolCache& volumes = first_->GetVolCache();
  DirectReadHandle held;
  ASSERT_EQ(volumes.GetECClientAndVcdMapInode(volId_, &held), 0);
  Inode* const table = held->vcdMapInode();
  const uint32_t holds = table->refCount();

  // 1023 other volumes push it out.
  cluster_.On(kVolumeTierGateway)
      .Answer<zivu::VolumeTierGatewayRequest, zivu::VolumeTierGatewayResponse>(
          [](const auto& request, auto& reply) { reply.set_volumeid(request.volumeid()); });
  for (uint64_t other = 100'000; other < 100'000 + 1023; ++other) {
    RpcBinding* binding = nullptr;
    ASSERT_EQ(volumes.GetVolumeGatewayBinding(other, &binding), 0);
  }
  EXPECT_FALSE(volumes.LookupECClientAndVcdMapInode(volId_));
  EXPECT_EQ(Counts().deletes, 0);
  EXPECT_EQ(table->refCount(), holds);

  // A new entry has a pair of its own; letting go of the old one leaves it alone.
  cluster_.ClearRules();
  DirectReadHandle fresh;
  ASSERT_EQ(volumes.GetECClientAndVcdMapInode(volId_, &fresh), 0);
  EXPECT_NE(fresh->ecClient(), held->ecClient());
  ASSERT_EQ(fresh->vcdMapInode(), table);  // Still held, so the same inode.
  EXPECT_EQ(table->refCount(), holds + 1);
  held.reset();
  const SdkCounts counts = Counts();
  EXPECT_EQ(counts.creates, 2);
  EXPECT_EQ(counts.deletes, 1);
  EXPECT_EQ(counts.badDeletes, 0);
  EXPECT_EQ(counts.live, 1);
  EXPECT_EQ(table->refCount(), holds);
}

// A set-up that fails leaves the volume uncached and no EC client behind; one that finds the
// volume ineligible caches it without a pair.
TEST_F(DirectReads, AFailedSetUpLeavesNothingBehind) {
  VolCache& volumes = first_->GetVolCache();
  cluster_.CreateVolume("lost", "/lost");
  minicluster::VolumeTierRecord tier;
  tier.set_ectier(true);
  tier.set_tierid(4);
  tier.set_metavolumepath("/nowhere");
  const uint32_t lost = cluster_.SetVolumeTier("lost", tier);
  DirectReadHandle pair;
  EXPECT_EQ(volumes.GetECClientAndVcdMapInode(lost, &pair), ENOENT);
  EXPECT_EQ(pair, nullptr);
  EXPECT_EQ(volumes.size(), 0u);
  const SdkCounts counts = Counts();
  EXPECT_EQ(counts.creates, 1);
  EXPECT_EQ(counts.live, 0);

  // A table path that does not fit.
  tier.set_metavolumepath("/" + std::string(4100, 'm'));
  cluster_.SetVolumeTier("lost", tier);
  RpcBinding* binding = nullptr;
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(lost, &binding), ENAMETOOLONG);
  EXPECT_EQ(Counts().live, 0);
  // Nor one that, cut at its NUL, would name another volume's table: the table open refuses it.
  tier.set_metavolumepath(VolCache::VcdMapPath("/meta", volId_) + std::string(1, '\0'));
  cluster_.SetVolumeTier("lost", tier);
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(lost, &binding), EINVAL);
  EXPECT_EQ(Counts().live, 0);

  StandIn<void (*)(bool)>("standInSdkFailCreates")(true);
  EXPECT_EQ(volumes.GetECClientAndVcdMapInode(volId_, &pair), EIO);
  StandIn<void (*)(bool)>("standInSdkFailCreates")(false);

  tier.set_mirror(true);
  cluster_.SetVolumeTier("lost", tier);
  EXPECT_EQ(volumes.GetECClientAndVcdMapInode(lost, &pair), ENOENT);
  bool eligible = true;
  EXPECT_TRUE(volumes.LookupTierDirectReadEligibility(lost, &eligible));
  EXPECT_FALSE(eligible);
  EXPECT_EQ(volumes.size(), 1u);
}

}  // namespace
}  // namespace vekt::fs

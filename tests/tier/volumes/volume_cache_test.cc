#include "tier/volumes/volume_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

const MiniCluster::Proc kTierGateway(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc);

// Answers VolumeTierGateway for any volume id, as a tier that is not erasure-coded and has no
// gateway, so that volumes need not exist.
void AnswerEveryVolume(MiniCluster& cluster) {
  cluster.On(kTierGateway)
      .Answer<zivu::VolumeTierGatewayRequest, zivu::VolumeTierGatewayResponse>(
          [](const auto& request, auto& reply) {
            reply.set_status(0);
            reply.set_volumeid(request.volumeid());
            reply.set_isectier(false);
          });
}

size_t SleepsOf(const ManualClock& clock, std::chrono::microseconds length) {
  const auto sleeps = clock.SkippedSleeps();
  return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), length));
}

// A reference LRU of 1023 volumes run beside the cache over seeded random lookups, ids equal
// modulo 1023 among them: every miss asks ZIVU once and every hit does not.
TEST(VolumeCache, MissesAndEvictionsFollowAnLruOfItsVolumes) {
  MiniCluster cluster;
  TestClient client(cluster);
  AnswerEveryVolume(cluster);
  VolCache& volumes = client->GetVolCache();

  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // 1500 ids in all, a third of them sharing buckets with others.
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 1000; ++i) ids.push_back(i * 7 + 3);
  for (uint64_t i = 0; i < 500; ++i) ids.push_back(ids[i] + 1023 * (1 + i % 3));

  std::list<uint64_t> order;  // Most recent first.
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> model;
  size_t misses = 0;
  for (int step = 0; step < 3000; ++step) {
    // Mostly from a working set a little larger than the cache, so that hits and evictions mix.
    const uint64_t volId = ids[random() % (random() % 4 == 0 ? ids.size() : 1100)];
    const auto found = model.find(volId);
    if (found != model.end()) {
      order.erase(found->second);
    } else {
      ++misses;
      if (model.size() == 1023) {
        model.erase(order.back());
        order.pop_back();
      }
    }
    order.push_front(volId);
    model[volId] = order.begin();

    bool isEc = true;
    uint64_t size = 77;
    ASSERT_EQ(volumes.GetVolumeECProps(volId, &isEc, &size), 0);
    EXPECT_FALSE(isEc);
    EXPECT_EQ(size, 77u);  // Left alone for a tier that is not erasure-coded.
    ASSERT_EQ(cluster.Count(kTierGateway), misses) << "step " << step << " volume " << volId;
  }
  EXPECT_EQ(volumes.size(), 1023u);
  for (const uint64_t volId : ids) {
    bool isEc = false;
    uint64_t size = 0;
    EXPECT_EQ(volumes.LookupVolumeECProps(volId, &isEc, &size), model.contains(volId)) << volId;
  }
}

std::function<bool(const zivu::VolumeTierGatewayRequest&)> IsVolume(uint64_t id) {
  return [id](const auto& request) { return request.volumeid() == static_cast<int32_t>(id); };
}

// ZIVU out of reach for one volume on a soft mount, where its sender gives up with EAGAIN: four
// fills ten seconds apart, then EAGAIN; meanwhile a cached volume answers, and a fill held at ZIVU
// keeps no other volume waiting.
TEST(VolumeCache, EagainIsTriedFourTimesTenSecondsApartAndBlocksNoOtherVolume) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster cluster;
  TestClient client(cluster);
  client.SoftMount();
  VolCache& volumes = client->GetVolCache();
  const auto isVolume = [](int32_t id) { return IsVolume(static_cast<uint64_t>(id)); };
  cluster.On(kTierGateway).If(isVolume(5)).Cut();
  AnswerEveryVolume(cluster);
  RpcBinding* binding = nullptr;
  ASSERT_EQ(volumes.GetVolumeGatewayBinding(6, &binding), 0);

  cluster.ClearCalls();
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(5, &binding), EAGAIN);
  EXPECT_EQ(cluster.Count(kTierGateway), 4u);
  EXPECT_EQ(SleepsOf(clock, 10s), 3u);
  EXPECT_EQ(volumes.size(), 1u);
  // Once and then an answer: one pause.
  cluster.ClearRules();
  cluster.On(kTierGateway).If(isVolume(5)).Once().Cut();
  AnswerEveryVolume(cluster);
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(5, &binding), 0);
  EXPECT_EQ(SleepsOf(clock, 10s), 4u);

  // A fill held at ZIVU, of a volume that the stand-in then serves.
  cluster.ClearRules();
  cluster.CreateVolume("held", "/held");
  const uint32_t heldId = cluster.SetVolumeTier("held", {});
  const MiniCluster::Gate gate =
      cluster.On(kTierGateway).If(isVolume(static_cast<int32_t>(heldId))).Hold();
  auto held = std::async(std::launch::async, [&] {
    RpcBinding* ignored = nullptr;
    return volumes.GetVolumeGatewayBinding(heldId, &ignored);
  });
  gate.WaitFor();
  cluster.ClearCalls();
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(6, &binding), 0);
  AnswerEveryVolume(cluster);
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(8, &binding), 0);
  EXPECT_EQ(cluster.Count(kTierGateway), 1u);  // Volume 8's; 6 was cached.
  // A second miss on the held volume waits for that fill rather than asking again.
  auto second = std::async(std::launch::async, [&] {
    RpcBinding* ignored = nullptr;
    return volumes.GetVolumeGatewayBinding(heldId, &ignored);
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(held.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(gate.arrived(), 1u);
}

// ZIVU's EAGAIN, as it answers while it fails over, is waited out by its sender for as long as it
// lasts, with the back-off of the mount's kind, and the fill or the refresh then goes on. ENOENT is
// an answer at once, on either mount: a volume that ZIVU does not know is not asked for again.
TEST(VolumeCache, ZivusEagainIsWaitedOutAndEnoentIsAnAnswer) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster cluster;
  TestClient client(cluster);
  VolCache& volumes = client->GetVolCache();
  using Waits = std::vector<std::chrono::microseconds>;
  const Waits kGrowing = {1s, 2s, 3s, 4s, 5s, 6s}, kFlat = {1s, 1s, 1s, 1s, 1s, 1s};
  const struct {
    const char* name;
    bool softMount;
    bool refresh;
    int status;  // ZIVU's first six answers.
    int result;
    size_t asked;
    Waits waits;
  } kCases[] = {
      {"busy, hard mount", false, false, EAGAIN, 0, 7, kGrowing},
      {"busy, soft mount", true, false, EAGAIN, 0, 7, kFlat},
      {"busy refresh, hard mount", false, true, EAGAIN, 0, 7, kGrowing},
      {"busy refresh, soft mount", true, true, EAGAIN, 0, 7, kFlat},
      {"unknown volume, hard mount", false, false, ENOENT, ENOENT, 1, {}},
      {"unknown volume, soft mount", true, false, ENOENT, ENOENT, 1, {}},
      {"unknown refresh, hard mount", false, true, ENOENT, ENOENT, 1, {}},
  };
  uint64_t volId = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++volId;
    client->GetCidCache().setHardMount(!c.softMount);
    RpcBinding* binding = nullptr;
    if (c.refresh) {
      AnswerEveryVolume(cluster);
      ASSERT_EQ(volumes.GetVolumeGatewayBinding(volId, &binding), 0);
      cluster.ClearRules();
    }
    cluster.On(kTierGateway).If(IsVolume(volId)).Times(6).Fail(c.status);
    AnswerEveryVolume(cluster);
    cluster.ClearCalls();
    const size_t slept = clock.SkippedSleeps().size();
    EXPECT_EQ(c.refresh ? volumes.RefreshVolumeCacheEntry(volId, &binding)
                        : volumes.GetVolumeGatewayBinding(volId, &binding),
              c.result);
    EXPECT_EQ(cluster.Count(kTierGateway), c.asked);
    const Waits sleeps = clock.SkippedSleeps();
    EXPECT_EQ(Waits(sleeps.begin() + static_cast<ptrdiff_t>(slept), sleeps.end()), c.waits);
    bool isEc = true;
    uint64_t stripelet = 0;
    EXPECT_EQ(volumes.LookupVolumeECProps(volId, &isEc, &stripelet), c.result == 0 || c.refresh);
    cluster.ClearRules();
  }
}

// An erasure-coded tier of 3 MiB stripes behind the gateway `node`.
minicluster::VolumeTierRecord TierAt(const MiniCluster::Node& node) {
  minicluster::VolumeTierRecord tier;
  GatewayInfo& gateway = *tier.mutable_gateway();
  gateway.set_gatewayid(static_cast<int64_t>(node.id));
  IPAddress& ip = *gateway.add_serveraddresses();
  ip.set_host(static_cast<int32_t>(node.ip));
  ip.set_port(node.port);
  gateway.set_port(node.port);
  tier.set_ectier(true);
  tier.set_stripedepthmb(3);
  return tier;
}

// The stand-in ZIVU's answer for a volume tiered to a gateway, and a refresh as the gateway moves.
TEST(VolumeCache, NamesTheVolumesGatewayAndFollowsItWhenItMoves) {
  MiniCluster cluster;
  TestClient client(cluster);
  cluster.CreateVolume("cold", "/cold");
  const MiniCluster::Node first = cluster.StartPeer("gateway1", {ProgramId::FERRYGatewayServer});
  const MiniCluster::Node second = cluster.StartPeer("gateway2", {ProgramId::FERRYGatewayServer});
  const auto tierAt = TierAt;
  const uint32_t volId = cluster.SetVolumeTier("cold", tierAt(first));
  VolCache& volumes = client->GetVolCache();

  RpcBinding* binding = nullptr;
  ASSERT_EQ(volumes.GetVolumeGatewayBinding(volId, &binding), 0);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->port_, first.port);
  bool isEc = false;
  uint64_t stripelet = 0;
  EXPECT_EQ(volumes.GetVolumeECProps(volId, &isEc, &stripelet), 0);
  EXPECT_TRUE(isEc);
  EXPECT_EQ(stripelet, 3u << 20);

  cluster.SetVolumeTier("cold", tierAt(second));
  cluster.ClearCalls();
  RpcBinding* stale = binding;
  ASSERT_EQ(volumes.RefreshVolumeCacheEntry(volId, &binding), 0);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->port_, second.port);
  EXPECT_EQ(cluster.Count(kTierGateway), 1u);
  // A refresh with a binding that another thread has replaced already asks nobody.
  ASSERT_EQ(volumes.RefreshVolumeCacheEntry(volId, &stale), 0);
  EXPECT_EQ(stale, binding);
  EXPECT_EQ(cluster.Count(kTierGateway), 1u);

  // No gateway any more: a null binding and no error, which the cache then keeps.
  cluster.SetVolumeTier("cold", {});
  ASSERT_EQ(volumes.RefreshVolumeCacheEntry(volId, &binding), 0);
  EXPECT_EQ(binding, nullptr);
  RpcBinding* absent = stale;
  EXPECT_EQ(volumes.GetVolumeGatewayBinding(volId, &absent), 0);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(volumes.GetVolumeECProps(volId, &isEc, &stripelet), 0);
  EXPECT_FALSE(isEc);
}

// A reader whose volume is not cached, such as one whose entry was evicted after it took its
// binding, refreshes all the same: one ask of ZIVU, whose answer the cache keeps for the readers
// after it.
TEST(VolumeCache, ARefreshOfAVolumeNotCachedAsksOnceAndKeepsTheAnswer) {
  MiniCluster cluster;
  TestClient client(cluster);
  cluster.CreateVolume("cold", "/cold");
  const MiniCluster::Node gateway = cluster.StartPeer("gateway1", {ProgramId::FERRYGatewayServer});
  const uint32_t volId = cluster.SetVolumeTier("cold", TierAt(gateway));
  VolCache& volumes = client->GetVolCache();
  cluster.ClearCalls();

  RpcBinding* binding = nullptr;
  ASSERT_EQ(volumes.RefreshVolumeCacheEntry(volId, &binding), 0);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->port_, gateway.port);
  RpcBinding* cached = nullptr;
  ASSERT_EQ(volumes.GetVolumeGatewayBinding(volId, &cached), 0);
  EXPECT_EQ(cached, binding);
  EXPECT_EQ(cluster.Count(kTierGateway), 1u);
}

}  // namespace
}  // namespace vekt::fs

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// A record of clusters still on the file servers, usable for an hour.
void FillRecord(uint32_t clusterIdx, uint32_t count, ferrygateway::ClusterAccessInfo* info) {
  for (uint32_t k = 0; k < count; ++k) info->add_clusters()->set_idx(clusterIdx + k);
  info->set_vcdtokenexpirytime(CurrentTimeMillis() + 3'600'000);
  info->set_accesstokenexpirytime(CurrentTimeMillis() + 3'600'000);
}

// Lookups that wait without a thread, and what they were told.
struct AsyncLookups {
  void Start(StripeletTokenCache& cache, uint32_t clusterIdx,
             const StripeletTokenCache::AsyncFill& fill) {
    std::lock_guard lock(mutex);
    tokens.emplace_back(std::make_unique<StripeletTokenParam>());
    StripeletTokenParam* token = tokens.back().get();
    cache.GetStripeletTokenAsync(FidMsg(), 1, clusterIdx, token, 7, fill, [this, token](int err) {
      std::lock_guard lock(mutex);
      results.push_back({err, token->cluster.idx()});
    });
  }

  std::mutex mutex;
  std::vector<std::unique_ptr<StripeletTokenParam>> tokens;
  std::vector<std::pair<int, uint64_t>> results;
};

// Whichever kind of lookup begins a fill, the other kind waiting on it is woken by its end, once,
// and the group is filled once.
TEST(TokenWaiters, BothKindsWaitForAFillOfEitherKind) {
  for (const bool asyncFiller : {false, true}) {
    SCOPED_TRACE(asyncFiller ? "an asynchronous fill" : "a blocking fill");
    StripeletTokenCache cache;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> fills = 0;
    std::function<void(int)> finish;
    std::promise<void> started;
    const StripeletTokenCache::Fill fill = [&](const FidMsg&, uint32_t idx, uint32_t count,
                                               ferrygateway::ClusterAccessInfo* info) {
      ++fills;
      started.set_value();
      open.wait();
      FillRecord(idx, count, info);
      return 0;
    };
    const StripeletTokenCache::AsyncFill asyncFill =
        [&](const FidMsg&, uint32_t idx, uint32_t count, ferrygateway::ClusterAccessInfo* info,
            std::function<void(int)> finished) {
          ++fills;
          FillRecord(idx, count, info);
          finish = std::move(finished);  // Held until the gate opens.
          started.set_value();
        };

    AsyncLookups async;
    std::future<int> blocking;
    if (asyncFiller) {
      async.Start(cache, 3, asyncFill);
      started.get_future().wait();
      blocking = std::async(std::launch::async, [&] {
        StripeletTokenParam token;
        return cache.GetStripeletToken(FidMsg(), 1, 5, &token, 7, fill);
      });
    } else {
      blocking = std::async(std::launch::async, [&] {
        StripeletTokenParam token;
        return cache.GetStripeletToken(FidMsg(), 1, 5, &token, 7, fill);
      });
      started.get_future().wait();
    }
    for (uint32_t c = 10; c < 14; ++c) async.Start(cache, c, asyncFill);
    EXPECT_EQ(blocking.wait_for(50ms), std::future_status::timeout);
    {
      std::lock_guard lock(async.mutex);
      EXPECT_TRUE(async.results.empty());
    }
    gate.set_value();
    if (asyncFiller) std::thread([&] { finish(0); }).join();
    EXPECT_EQ(blocking.get(), 0);
    std::lock_guard lock(async.mutex);
    ASSERT_EQ(async.results.size(), async.tokens.size());
    for (size_t i = 0; i < async.results.size(); ++i) {
      EXPECT_EQ(async.results[i].first, 0);
    }
    EXPECT_EQ(fills, 1);
  }
}

TEST(TokenWaiters, AFailedFillTellsEveryWaiterOnce) {
  StripeletTokenCache cache;
  std::function<void(int)> finish;
  int fills = 0;
  const StripeletTokenCache::AsyncFill failing = [&](const FidMsg&, uint32_t, uint32_t,
                                                     ferrygateway::ClusterAccessInfo*,
                                                     std::function<void(int)> finished) {
    ++fills;
    finish = std::move(finished);
  };
  AsyncLookups async;
  for (uint32_t c = 0; c < 3; ++c) async.Start(cache, c, failing);
  finish(ESTALE);  // Tried again, as a blocking fill is.
  finish(EIO);
  EXPECT_EQ(fills, 2);
  ASSERT_EQ(async.results.size(), 3u);
  for (const auto& [err, idx] : async.results) EXPECT_EQ(err, EIO);
  // Nothing of the failure stays: the next lookup fills afresh.
  async.Start(cache, 0, failing);
  EXPECT_EQ(fills, 3);
}

}  // namespace
}  // namespace vekt::fs

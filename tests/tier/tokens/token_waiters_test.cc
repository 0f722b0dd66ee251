/*
 * Holds cache fills open with callbacks that count themselves, lets further lookups of the same
 * key pile up behind them, then releases the fills and checks what each lookup was told. Blocking
 * fills wait on a shared future, while asynchronous ones hand over a completion function that the
 * test keeps and calls later. Order matters throughout: a fill has to be under way before its
 * waiters arrive, and held completions have to run before the threads that may depend on them are
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "proto/ferrygateway.pb.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// A record of clusters still on the file servers, usable for an hour.
void FillRecord(uint32_t clusterIdx, uint32_t count, ferrygateway::ClusterAccessInfo* info) {
  // Names consecutive clusters: clusterIdx 64 with count 3 gives 64, 65 and 66.
  for (uint32_t k = 0; k < count; ++k) info->add_clusters()->set_idx(clusterIdx + k);
  info->set_vcdtokenexpirytime(CurrentTimeMillis() + 3'600'000);
  info->set_accesstokenexpirytime(CurrentTimeMillis() + 3'600'000);
}

// Lookups that wait without a thread, and what they were told.
struct AsyncLookups {
  void Start(StripeletTokenCache& cache, uint32_t clusterIdx,
             const StripeletTokenCache::AsyncFill& fill) {
    // Still held during the cache call below, whose callback takes the same non-recursive mutex. A
    // lookup must therefore not end inside Start, so the tests hold their fills until it has
    // returned.
    std::lock_guard lock(mutex);
    tokens.emplace_back(std::make_unique<StripeletTokenParam>());
    StripeletTokenParam* token = tokens.back().get();
    cache.GetStripeletTokenAsync(FidMsg(), 1, clusterIdx, token, 7, fill, [this, token](int err) {
      std::lock_guard lock(mutex);
      results.push_back({err, token->cluster.idx()});
    });
  }

  std::mutex mutex;
  // Held by pointer because the cache keeps each token's address after Start returns, and growth
  // of the vector must not move the tokens.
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
      // A promise can be set only once, so a second fill would throw here as well as raise the
      // count.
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
      // Without this wait the blocking lookup could get in first and begin the fill, and the case
      // would test the wrong kind.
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
    // Clusters 3, 5 and 10 to 13 all lie below 64, so they share group 0 and one fill can serve
    // them all.
    for (uint32_t c = 10; c < 14; ++c) async.Start(cache, c, asyncFill);
    EXPECT_EQ(blocking.wait_for(50ms), std::future_status::timeout);
    {
      // The lock is dropped before the fill is released, since the callbacks need it to record
      // their results.
      std::lock_guard lock(async.mutex);
      EXPECT_TRUE(async.results.empty());
    }
    gate.set_value();
    if (asyncFiller) std::thread([&] { finish(0); }).join();
    EXPECT_EQ(blocking.get(), 0);
    std::lock_guard lock(async.mutex);
    // Five results when the filler is asynchronous (clusters 3 and 10 to 13), four otherwise. The
    // count is read without further waiting, so callbacks must have run by the time the filling
    // lookup returns.
    ASSERT_EQ(async.results.size(), async.tokens.size());
    for (size_t i = 0; i < async.results.size(); ++i) {
      EXPECT_EQ(async.results[i].first, 0);
    }
    EXPECT_EQ(fills, 1);
  }
}

// Many keys (group and user), each looked up at once by threads that block and by lookups that do
// not, in a seeded order, while every fill is held: each key is filled once, and every lookup ends
// once, with its own cluster's token.
TEST(TokenWaiters, MixedLookupsOfManyKeysEachShareOneFill) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  StripeletTokenCache cache;
  std::promise<void> gate;
  const std::shared_future<void> open = gate.get_future().share();
  std::mutex mutex;
  std::map<std::pair<uint32_t, uint32_t>, int> fills;  // By group and user.
  std::vector<std::function<void()>> heldAsync;        // Guarded by mutex.
  const auto count = [&](uint32_t idx, uint32_t uid) {
    std::lock_guard lock(mutex);
    // Dividing by 64 gives the same key whichever cluster of the group the fill starts from: 64
    // and 127 both give 1.
    ++fills[{idx / 64, uid}];
  };
  struct Lookup {
    uint32_t clusterIdx;
    uint32_t uid;
    bool async;
  };
  std::vector<Lookup> lookups;
  for (uint32_t group = 0; group < 3; ++group) {
    for (uint32_t uid : {7u, 8u}) {
      for (int k = 0; k < 6; ++k) {
        // Six lookups for each of 3 groups and 2 users make 36, half of them asynchronous because
        // k alternates. The shuffle then decides which kind reaches a key first.
        lookups.push_back({group * 64 + static_cast<uint32_t>(random() % 64), uid, k % 2 == 0});
      }
    }
  }
  std::shuffle(lookups.begin(), lookups.end(), random);
  std::atomic<int> ended = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<StripeletTokenParam>> tokens;
  for (const Lookup& l : lookups) {
    tokens.push_back(std::make_unique<StripeletTokenParam>());
    StripeletTokenParam* token = tokens.back().get();
    // Copies l and token, because the check runs after this loop iteration has ended.
    const auto check = [&, l, token](int err) {
      if (err != 0 || token->cluster.idx() != l.clusterIdx) ++wrong;
      ++ended;
    };
    if (l.async) {
      cache.GetStripeletTokenAsync(
          FidMsg(), 1, l.clusterIdx, token, l.uid,
          [&, uid = l.uid](const FidMsg&, uint32_t idx, uint32_t n,
                           ferrygateway::ClusterAccessInfo* info, std::function<void(int)> done) {
            count(idx, uid);
            FillRecord(idx, n, info);
            std::lock_guard lock(mutex);
            heldAsync.push_back([done = std::move(done)] { done(0); });
          },
          check);
    } else {
      threads.emplace_back([&, l, token, check] {
        check(cache.GetStripeletToken(FidMsg(), 1, l.clusterIdx, token, l.uid,
                                      [&, uid = l.uid](const FidMsg&, uint32_t idx, uint32_t n,
                                                       ferrygateway::ClusterAccessInfo* info) {
                                        count(idx, uid);
                                        open.wait();
                                        FillRecord(idx, n, info);
                                        return 0;
                                      }));
      });
    }
  }
  gate.set_value();
  {
    std::vector<std::function<void()>> release;
    {
      std::lock_guard lock(mutex);
      // Taken out under the lock but run without it, as fills lock the same mutex. The list is
      // drained only once, so every asynchronous fill must have been added by now.
      release.swap(heldAsync);
    }
    std::vector<std::thread> finishers;
    for (auto& finish : release) finishers.emplace_back(finish);
    for (std::thread& t : finishers) t.join();
  }
  // Joined only after the finishers, because a blocking lookup may be waiting on an asynchronous
  // fill that they complete.
  for (std::thread& t : threads) t.join();
  // A lookup told twice would push this above 36, and one never told would leave it short.
  EXPECT_EQ(ended, static_cast<int>(lookups.size()));
  EXPECT_EQ(wrong, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fills.size(), 6u);
  for (const auto& [key, n] : fills) EXPECT_EQ(n, 1) << key.first << " " << key.second;
}

// All three lookups fall in one group, so the first begins the fill and the others wait on it.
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
  // By now finish belongs to the second fill, which the ESTALE retry began through the same
  // callback.
  finish(EIO);
  EXPECT_EQ(fills, 2);
  // Three results rather than six show that ESTALE was reported to no lookup.
  ASSERT_EQ(async.results.size(), 3u);
  for (const auto& [err, idx] : async.results) EXPECT_EQ(err, EIO);
  // Nothing of the failure stays: the next lookup fills afresh.
  async.Start(cache, 0, failing);
  EXPECT_EQ(fills, 3);
}

}  // namespace
}  // namespace vekt::fs

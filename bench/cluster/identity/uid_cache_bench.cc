/*
 * Times a hit in the UidCache beside asking the system for the same user's passwd entry and group
 * list each time. Both ask about the process's own user. WarmCache looks that user up before the
 * timed loop, so the loop should find it already cached, and all threads share the one cache.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bench/support/compare.h"
#include "cluster/identity/accounts.h"
#include "cluster/identity/uid_cache.h"

namespace vekt::fs {
namespace {

// This process's own user, whom every machine knows.
UidCache& WarmCache() {
  static UidCache cache([](uint32_t uid, UserInfo* user) {
    // Any failure of the lookup reaches the cache as the one error EINVAL.
    return GetGidsForUser(nullptr, uid, user) == 0 ? 0 : EINVAL;
  });
  UserInfo user{.uid = getuid()};
  cache.getGroups(&user);
  return cache;
}

void BM_UidCacheHit(benchmark::State& state) {
  UidCache& cache = WarmCache();
  UserInfo user{.uid = getuid()};
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    // Emptied first, so that the check below tests this call and not the one before.
    user.gids.clear();
    cache.getGroups(&user);
    if (user.gids.empty()) state.SkipWithError("no groups");
  }
}

void BM_PasswdAndGroupList(benchmark::State& state) {
  std::vector<char> buffer(16384);
  std::vector<gid_t> groups(256);
  for (auto _ : state) {
    passwd entry;
    passwd* found = nullptr;
    getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // getgrouplist reads the array's capacity from count and writes the number of groups back, so
    // it is set again each time. A user in more than 256 groups makes the call return -1, and the
    // run is reported as failed.
    int count = static_cast<int>(groups.size());
    if (found == nullptr ||
        getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      state.SkipWithError("no such user");
    }
    benchmark::DoNotOptimize(groups.data());
  }
}

BENCHMARK(BM_UidCacheHit)->Threads(1)->Threads(8);
BENCHMARK(BM_PasswdAndGroupList)->Threads(1)->Threads(8);

// What the cache is for; no ratio is promised.
const bench::Comparison kOne("uid cache hit vs passwd and group list", "BM_UidCacheHit/threads:1",
                             "BM_PasswdAndGroupList/threads:1", 0);
const bench::Comparison kEight("uid cache hit vs passwd and group list, 8 threads",
                               "BM_UidCacheHit/threads:8", "BM_PasswdAndGroupList/threads:8", 0);

}  // namespace
}  // namespace vekt::fs

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "file/path/file_caches.h"
#include "file/path/link_target.h"
#include "file/path/lookup_options.h"
#include "file/path/path_text.h"
#include "proto/common.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

constexpr Fid kRoot{1, 16, 2};
constexpr Fid kA{1, 40, 1};
constexpr Fid kB{1, 41, 1};

TEST(FidCache, KeepsWhatOneUserKeepsUsing) {
  ManualClock clock;
  InodeTab inodes;
  FidCache cache(inodes, /*dontCache=*/false);
  Fid fid;
  cache.CreateFidCacheEntry("/a", kA, 7);
  for (const auto idle : {2s, 2s, 3s}) {
    clock.Advance(idle);
    EXPECT_EQ(cache.GetFidFromCache("/a", &fid, 7), idle < 3s);
  }
  cache.CreateFidCacheEntry("/a", kA, 7);
  EXPECT_FALSE(cache.GetFidFromCache("/a", &fid, 8));
  EXPECT_FALSE(cache.GetFidFromCache("/a", &fid, 7));

  for (int i = 0; i <= 16410; ++i) {
    cache.CreateFidCacheEntry(std::to_string(i), kA, 7);
    ASSERT_TRUE(cache.GetFidFromCache("0", &fid, 7));
  }
  EXPECT_FALSE(cache.GetFidFromCache("1", &fid, 7));
  EXPECT_TRUE(cache.GetFidFromCache("2", &fid, 7));
}

// However often a path is used, its entry names the file for no longer than a bound after the
// lookup that stored it: another client may have renamed the file away meanwhile.
TEST(FidCache, AnEntryInUseLivesNoLongerThanItsBoundAfterItWasStored) {
  ManualClock clock;
  InodeTab inodes;
  FidCache cache(inodes, /*dontCache=*/false);
  Fid fid;
  // Looked up every two seconds, up to `most` seconds: for how long it was found.
  const auto secondsFound = [&](uint64_t most) {
    uint64_t seconds = 0;
    for (; seconds < most && cache.GetFidFromCache("/a", &fid, 7); seconds += 2) clock.Advance(2s);
    return seconds;
  };
  cache.CreateFidCacheEntry("/a", kA, 7);
  EXPECT_EQ(secondsFound(100), FidCache::kLongestSeconds);

  // Stored again by a later lookup, it starts its age again, even with the same fid.
  cache.CreateFidCacheEntry("/a", kA, 7);
  ASSERT_EQ(secondsFound(20), 20u);
  cache.CreateFidCacheEntry("/a", kA, 7);
  EXPECT_EQ(secondsFound(100), FidCache::kLongestSeconds);
}

TEST(FidCache, PurgesByPrefixAndInvalidatesTheInodes) {
  ManualClock clock;
  InodeTab inodes;
  FidCache cache(inodes, /*dontCache=*/false);
  AttrMsg table;
  table.set_type(FTKvstore);
  table.set_subtype(FSTKvTable);
  inodes.CreateOrUpdate(kA, table);
  for (const char* path : {"/a", "/a/x", "/ab", "/b"}) cache.CreateFidCacheEntry(path, kA, 7);

  cache.PurgeFidCacheEntries(std::vector<std::string_view>{"/a"});
  for (const char* path : {"/a", "/a/x", "/ab"}) EXPECT_FALSE(cache.DeleteFidCacheEntry(path));
  EXPECT_TRUE(cache.DeleteFidCacheEntry("/b"));
  EXPECT_FALSE(inodes.Find(kA));
}

TEST(NameCaches, ExpireWhenUnusedAndRefuseWhatFitsNoBuffer) {
  ManualClock clock;
  VolumeCache volumes;
  PathCache paths;
  std::string text;
  volumes.CreateVolumeCacheEntry(1, kA, std::string(4096, 'v'), false);
  volumes.CreateVolumeCacheEntry(2, kB, "two", true);
  paths.CreatePathCacheEntry(kA, "/old");
  paths.CreatePathCacheEntry(kA, std::string(4096, 'p'));
  paths.CreatePathCacheEntry(kB, std::string(4095, 'p'));
  EXPECT_FALSE(volumes.GetVolNameFromCache(1, &text));
  EXPECT_FALSE(paths.GetPathFromCache(kA, &text));

  for (const auto idle : {599s, 599s, 899s, 900s}) {
    clock.Advance(idle);
    EXPECT_EQ(volumes.GetVolNameFromCache(2, &text), idle < 600s);
    EXPECT_EQ(paths.GetPathFromCache(kB, &text), idle < 900s);
  }
}

TEST(LookupCache, FollowsOnlyFreshEntriesOfItsUser) {
  const struct {
    LookupCache::DirEnt b;
    std::chrono::milliseconds age;
    std::string_view leftover;
  } kCases[] = {
      {{kB}, 4999ms, "c/"},
      {{kB}, 5000ms, "b//c/"},
      {{.cfid = kB, .uid = 9}, 0ms, "b//c/"},
      {{kB, SYM_LNK}, 0ms, "b//c/"},
      {{kB, VOL_LNK}, 0ms, "b//c/"},
      {{kB, VOL_LNK, true}, 0ms, "c/"},
  };
  ManualClock clock;
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    LookupCache cache(true);
    cache.Insert(kA, "b", c.b);
    clock.Advance(c.age);
    cache.Insert(kRoot, "a", {kA});
    const LookupCache::Prefix prefix = cache.LookupPath(kRoot, "/a/b//c/", 0);
    EXPECT_EQ(prefix.leftover, c.leftover);
    EXPECT_EQ(prefix.fid, c.leftover == "c/" ? kB : kA);
    EXPECT_EQ(prefix.vollinks, c.b.linkResolved);
    cache.RemovePath(kRoot, "/a/b");
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(LookupCache, DoesNotHoardDeadEntries) {
  ManualClock clock;
  LookupCache cache(true);
  for (int i = 0; i < 50'000; ++i) {
    if (i % 1000 == 0) clock.Advance(5s);
    cache.Insert(kRoot, std::to_string(i), {kA});
    ASSERT_LE(cache.size(), 4096u);
  }
  for (int i = 0; i < 17; ++i) cache.ScanStaleEntries();
  EXPECT_EQ(cache.size(), 1000u);
}

// Setting the wall clock, as a time service or an administrator does, neither keeps a name past its
// bound nor drops one before it: every age is counted on the monotonic clock.
TEST(NameCaches, AgeOnTheMonotonicClockWhateverTheWallClockDoes) {
  ManualClock clock;
  for (const std::chrono::seconds step : {-3600s, 3600s, 72 * 3600s}) {
    SCOPED_TRACE(step.count());
    InodeTab inodes;
    FidCache fids(inodes, /*dontCache=*/false);
    PathCache paths;
    VolumeCache volumes;
    LookupCache dirents(true);
    fids.CreateFidCacheEntry("/a", kA, 7);
    paths.CreatePathCacheEntry(kB, "/b");
    volumes.CreateVolumeCacheEntry(2, kB, "two", true);
    dirents.Insert(kRoot, "a", {kA});
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    // Each used every second, for longer than any of their bounds after they were stored.
    Fid fid;
    std::string text;
    for (uint64_t second = 1; second <= FidCache::kLongestSeconds; ++second) {
      clock.Advance(1s);
      EXPECT_EQ(fids.GetFidFromCache("/a", &fid, 7), second < FidCache::kLongestSeconds) << second;
      EXPECT_EQ(dirents.LookupPath(kRoot, "/a", 0).found, second < 5) << second;
      EXPECT_TRUE(paths.GetPathFromCache(kB, &text)) << second;
      EXPECT_TRUE(volumes.GetVolNameFromCache(2, &text)) << second;
    }
  }
}

// Every way of forgetting bars an answer asked for before it, even when the forget found nothing to
// remove: the answer may be for the name it forgot.
TEST(NameCaches, KeepNoAnswerAskedForBeforeAForget) {
  InodeTab inodes;
  FidCache fids(inodes, /*dontCache=*/false);
  const std::function<void()> kFidForgets[] = {
      [&] { fids.DeleteFidCacheEntry("/elsewhere"); },
      [&] { fids.PurgeFidCacheEntries(std::vector<std::string_view>{"/elsewhere"}); },
  };
  for (const auto& forget : kFidForgets) {
    const FidCache::Forgets asked = fids.forgets();
    forget();
    Fid fid;
    fids.CreateFidCacheEntry("/a", kA, 7, asked);
    EXPECT_FALSE(fids.GetFidFromCache("/a", &fid, 7)) << &forget - kFidForgets;
    fids.CreateFidCacheEntry("/a", kA, 7, fids.forgets());
    EXPECT_TRUE(fids.GetFidFromCache("/a", &fid, 7));
    fids.DeleteFidCacheEntry("/a");
  }

  LookupCache names(true);
  const std::function<void()> kNameForgets[] = {
      [&] { names.Remove(kRoot, "elsewhere"); },
      [&] { names.RemovePath(kRoot, "/elsewhere"); },
  };
  for (const auto& forget : kNameForgets) {
    const LookupCache::Forgets asked = names.forgets();
    forget();
    names.Insert(kRoot, "a", {kA}, asked);
    EXPECT_EQ(names.size(), 0u) << &forget - kNameForgets;
    names.Insert(kRoot, "a", {kA}, names.forgets());
    names.Insert(kRoot, "b", {kB});  // Not an answer: always stored.
    EXPECT_EQ(names.size(), 2u);
    names.Remove(kRoot, "a");
    names.Remove(kRoot, "b");
  }
}

// A lookup that takes back a name it was told (a stale volume's root) still stores what it is told
// after that, unless another forget came since it began.
TEST(NameCaches, ALookupsOwnForgetBarsItsAnswersOnlyAfterAnother) {
  LookupCache names(true);
  for (const bool another : {false, true}) {
    LookupCache::Forgets asked = names.forgets();
    if (another) names.Remove(kRoot, "elsewhere");
    names.Remove(kRoot, "stale", &asked);
    names.Insert(kRoot, "a", {kA}, asked);
    EXPECT_EQ(names.size(), another ? 0u : 1u) << another;
    names.Remove(kRoot, "a");
  }
}

// The directory part of a path, which a program that embeds the client stores and forgets through
// these calls: what precedes the last run of slashes, if that is two characters or more. With the
// name caches off, neither call does anything.
TEST(FileCaches, StoreAndForgetTheDirectoryPartOfAPath) {
  MiniCluster cluster;
  TestClient vek{cluster};
  FileCaches& caches = *vek;
  const struct {
    const char* path;
    const char* parent;  // Null: none.
  } kCases[] = {
      {"/a/b", "/a"},   {"/a//b", "/a"},  {"/a/b/", "/a/b"}, {"/a/b/c", "/a/b"}, {"/a", nullptr},
      {"//a", nullptr}, {"a/b", nullptr}, {"/", nullptr},    {"ab/c", "ab"},
  };
  Fid fid;
  const auto storedPrefixes = [&](std::string_view path) {
    std::vector<std::string> stored;
    for (size_t end = 1; end <= path.size(); ++end) {
      if (caches.GetFidFromCache(path.substr(0, end), &fid, 7)) stored.emplace_back(path, 0, end);
    }
    return stored;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    caches.InsertParentFidCache(c.path, kA, 7);
    if (c.parent == nullptr) {
      EXPECT_THAT(storedPrefixes(c.path), testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(storedPrefixes(c.path), testing::ElementsAre(c.parent));
    ASSERT_TRUE(caches.GetFidFromCache(c.parent, &fid, 7));
    EXPECT_EQ(fid, kA);
    caches.RemoveParentFidCache(c.path);
    EXPECT_FALSE(caches.GetFidFromCache(c.parent, &fid, 7));
  }

  caches.CreateFidCacheEntry("/kept", kB, 7);
  caches.StopCachingNames();
  caches.InsertParentFidCache("/a/b", kA, 7);
  EXPECT_FALSE(caches.GetFidFromCache("/a", &fid, 7));
  caches.RemoveParentFidCache("/kept/x");
  EXPECT_TRUE(caches.GetFidFromCache("/kept", &fid, 7));
}

TEST(LinkTarget, RewritesThePathAroundTheLink) {
  const struct {
    const char *walked, *target;
    bool fromRoot;
    int err;
    const char* path;
    bool nowFromRoot;
  } kCases[] = {
      {"a/b/L/", "x", false, 0, "/a/b/x/c/d", false},
      {"a/./b/L", "./../x/../y", true, 0, "/a/x/../y/c/d", true},
      {"a/L", "..", true, 0, "/c/d", true},
      {"a/L", "", true, 0, "/a/c/d", true},
      {"a/../L", "../x", true, 0, "/a/../../x/c/d", true},
      {"a/L", "../../../x", false, 0, "/../../x/c/d", false},
      {"a/L", "../../x", true, 0, "/x/c/d", true},
      {"a/L", "../../../x", true, EINVAL, nullptr, true},
      {"a/L", "/x", false, 0, "/x/c/d", true},
      {"a/L", "/vekt/prod/x", false, 0, "/x/c/d", true},
      {"a/L", "/vekt/prod", false, 0, "/c/d", true},
      {"a/L", "/vekt/prod2/x", true, kErrOtherCluster, "/vekt/prod2/x/c/d", true},
      {"a/L", "reduza://far/x", true, kErrOtherCluster, "reduza://far/x/c/d", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.walked) + " -> " + c.target);
    const auto result = ProcessSymLink({c.walked, "c//d", c.fromRoot}, c.target, "/vekt/prod");
    EXPECT_EQ(result.err, c.err);
    if (c.path == nullptr) continue;
    EXPECT_EQ(result.path, c.path);
    EXPECT_EQ(result.fromRoot, c.nowFromRoot);
  }
}

TEST(PathText, PrependStopsAtTheStartOfTheBuffer) {
  char buffer[] = "...c";
  EXPECT_EQ(prepend(buffer + 3, "/ab/", buffer), nullptr);
  EXPECT_STREQ(prepend(buffer + 3, "/b/", buffer), "/b/c");
}

}  // namespace
}  // namespace vekt::fs

// Lookups of tablets through the table service of a mini cluster node whose answers come from a
// model of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cluster/settings/settings.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_cache.h"
#include "table/tablet/tablet_call.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {
namespace {

// The tablets of a table by start key, and what the table service answers of them.
class TabletModel {
 public:
  // The tablet with the empty start key begins the table. Since no key sorts before it, a key
  // being looked up has a tablet at or before it, which Fill relies on.
  explicit TabletModel(TableRig& rig) : rig_(rig) { tablets_[""] = 100; }

  // Answers lookups from now on. `edit` may spoil a reply.
  void Serve() {
    // The answer is a rule of the mini cluster, so ClearRules removes it and a test that clears
    // the rules has to call Serve again before its next lookup.
    rig_.cluster()
        .On(TableRig::Table(TabletLookupProc))
        .Answer<TabletLookupRequest, TabletLookupResponse>(
            [this](const TabletLookupRequest& request, TabletLookupResponse& reply) {
              // This runs before the lock is taken, so a hook that blocks one reply does not keep
              // Split, Merge, tablets() or another lookup waiting.
              if (before) before();
              // The lock covers both Fill and `edit`. An `edit` that called Split, Merge or
              // tablets() would lock the same mutex a second time and hang. A request without
              // numfids gets one tablet.
              const std::lock_guard lock(mutex_);
              Fill(request.key(), request.has_numfids() ? request.numfids() : 1, &reply);
              if (edit) edit(request, reply);
            });
  }

  // The caller holds the lock. With tablets at "" and "m", key "b" finds "m" as upper bound and
  // steps back to "", giving ["", m). Key "m" itself has its upper bound past "m" and gives [m,
  // end). A page stops early at the table's end, so it may hold fewer than numFids tablets.
  void Fill(const std::string& key, uint32_t numFids, TabletLookupResponse* reply) const {
    auto it = std::prev(tablets_.upper_bound(key));
    for (uint32_t n = 0; n < numFids && it != tablets_.end(); ++n, ++it) {
      TabletDesc* desc = reply->add_desc();
      desc->set_startkey(it->first);
      const auto after = std::next(it);
      // End keys are not stored but read from the next start key, so splits and merges cannot
      // leave gaps or overlaps. The last tablet's end key is empty, which stands for no upper
      // bound.
      desc->set_endkey(after == tablets_.end() ? "" : after->first);
      rig_.Tablet(it->second).CopyTo(desc->mutable_fid());
    }
    reply->set_status(0);
    reply->set_version(version);
    // This is the count for the whole table and not for the page, so it is the same in each reply
    // until a split or merge.
    reply->set_numtotaltablets(static_cast<uint32_t>(tablets_.size()));
  }

  // The tablet that held `at` now ends there without being touched, because its end comes from
  // this new entry. The version stays as it was; a test that needs a new one sets it itself.
  void Split(const std::string& at, uint32_t inode) {
    const std::lock_guard lock(mutex_);
    tablets_[at] = inode;
  }
  // The tablet that starts at `at` is taken in by the one before it.
  void Merge(const std::string& at) {
    // `at` must not be "": without the first tablet, Fill would step back from the beginning of
    // the map for keys below the next start key.
    const std::lock_guard lock(mutex_);
    tablets_.erase(at);
  }
  // Returns a copy made under the lock, so a test can compare against it while lookups go on.
  std::map<std::string, uint32_t, KeyLess> tablets() {
    const std::lock_guard lock(mutex_);
    return tablets_;
  }
  size_t lookups() { return rig_.cluster().Count(TableRig::Table(TabletLookupProc)); }

  // Tests write this field and the two hooks without the lock, so they may do so only while no
  // lookup is being answered.
  uint64_t version = 5;
  std::function<void(const TabletLookupRequest&, TabletLookupResponse&)> edit;
  std::function<void()> before;  // Runs first, and may block the reply.

 private:
  TableRig& rig_;
  std::mutex mutex_;
  std::map<std::string, uint32_t, KeyLess> tablets_;
};

TEST(TabletLookup, AsksOnceForATabletAndAgainOnlyOnceItIsDropped) {
  TableRig t;
  TabletModel model(t);
  model.Split("m", 101);
  model.Serve();
  TabletEntry tablet;
  ASSERT_EQ(t.state->GetTabletEntry("b", &tablet), 0);
  EXPECT_EQ(tablet.fid().cinum, 100u);
  EXPECT_EQ(tablet.endKey(), "m");
  // The empty key lies in ["", m), which the lookup of "b" cached, so this one sends nothing. "zz"
  // lies beyond it and causes the second lookup.
  ASSERT_EQ(t.state->GetTabletEntry("", &tablet), 0);
  ASSERT_EQ(t.state->GetTabletEntry("zz", &tablet), 0);
  EXPECT_EQ(tablet.fid().cinum, 101u);
  EXPECT_EQ(model.lookups(), 2u);
  // The table service has split the tablet; the caller heard ERANGE for "t" and drops it.
  model.Split("s", 102);
  // The cached [m, end) still covers "t", so the old tablet 101 comes back without a call. The
  // cache does not learn of a split by itself; it takes the invalidation below to make the next
  // lookup go out.
  ASSERT_EQ(t.state->GetTabletEntry("t", &tablet), 0);
  EXPECT_EQ(tablet.fid().cinum, 101u);
  t.state->InvalidateTabletEntry(tablet);
  ASSERT_EQ(t.state->GetTabletEntry("t", &tablet), 0);
  EXPECT_EQ(tablet.fid().cinum, 102u);
  EXPECT_EQ(model.lookups(), 3u);
  const TabletLookupRequest sent =
      t.cluster().Requests<TabletLookupRequest>(TableRig::Table(TabletLookupProc)).back();
  EXPECT_EQ(sent.key(), "t");
  EXPECT_EQ(Fid(sent.table()), t.table);
  EXPECT_FALSE(sent.has_numfids());
  // The table's state takes its tablets along when it goes.
  const size_t cached = TabletCache::Process().size();
  t.state.reset();
  EXPECT_EQ(cached, 2u);
  EXPECT_EQ(TabletCache::Process().size(), 0u);
}

// A reply that names no tablet, a malformed one or one that does not hold the key would send the
// caller round for ever: it is an error, and nothing of it is kept.
TEST(TabletLookup, RefusesRepliesThatNameNoTabletOrTheWrongOne) {
  TableRig t;
  TabletModel model(t);
  model.Split("m", 101);
  model.Serve();
  // Key "d" belongs to ["", m). The edits turn that reply into one without a tablet, into [n, m),
  // which starts behind its own end, and into ["", c), which ends before "d".
  const struct {
    const char* name;
    void (*edit)(TabletLookupResponse&);
  } kCases[] = {
      {"no tablet", [](TabletLookupResponse& r) { r.clear_desc(); }},
      {"another's", [](TabletLookupResponse& r) { r.mutable_desc(0)->set_startkey("n"); }},
      {"reversed", [](TabletLookupResponse& r) { r.mutable_desc(0)->set_endkey("c"); }},
  };
  TabletEntry tablet;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model.edit = [&c](const TabletLookupRequest&, TabletLookupResponse& r) { c.edit(r); };
    EXPECT_EQ(t.state->GetTabletEntry("d", &tablet), EIO);
    // The same entry is passed in each round, so a zero inode shows that none of the refused
    // replies so far has reached the caller's entry.
    EXPECT_EQ(tablet.fid().cinum, 0u);
  }
  model.edit = nullptr;
  const size_t before = model.lookups();
  ASSERT_EQ(t.state->GetTabletEntry("d", &tablet), 0);
  // One more lookup proves that the refused replies were not cached; a cached one would have
  // answered "d" without a call or with the wrong range.
  EXPECT_EQ(model.lookups(), before + 1);
}

// The incremental bulk load needs the split keys of every tablet it is given, also of one that a
// plain lookup put into the cache.
TEST(TabletLookup, AnIncrementalLoadGetsSplitKeysFromAHitToo) {
  TableRig t;
  TabletModel model(t);
  model.Serve();
  // The answer below holds this vector by reference, so assigning new keys later in the test
  // changes what the service says next.
  std::vector<std::string> splits = {"d", "k"};
  t.cluster()
      .On(TableRig::Table(GetPartitionSplitsProc))
      .Answer<GetPartitionSplitsRequest, GetPartitionSplitsResponse>(
          [&splits](const GetPartitionSplitsRequest&, GetPartitionSplitsResponse& reply) {
            reply.set_status(0);
            for (const std::string& key : splits) reply.add_startkeys(key);
          });
  TabletEntry plain, incremental;
  ASSERT_EQ(t.state->GetTabletEntry("e", &plain), 0);
  EXPECT_FALSE(plain.hasPartitions());
  // The tablet is a hit, so only its split keys are asked for and the lookup count stays at one.
  // "d" and "k" divide it into ["", d), [d, k) and [k, end), hence "k" as the upper bound for "e"
  // and none for "x".
  ASSERT_EQ(t.state->GetTabletEntry("e", &incremental, /*isIncrBL=*/true), 0);
  EXPECT_EQ(incremental.getPartnMax("e"), "k");
  EXPECT_EQ(incremental.getPartnMax("x"), "");
  EXPECT_EQ(model.lookups(), 1u);
  // Split keys must ascend. The error also shows that the keys are asked for again on this hit and
  // not taken from the previous call.
  splits = {"k", "d"};
  EXPECT_EQ(t.state->GetTabletEntry("e", &incremental, true), EIO);
}

// The range includes its end: a tablet that starts exactly at `end` belongs to it, so Key(999) to
// Key(1001) gives three tablets. The first is the one that holds `start`, even when it begins
// earlier. An empty `end` means up to the table's end.
TabletLookupResponse Expected(const std::map<std::string, uint32_t, KeyLess>& tablets,
                              const TableRig& t, std::string_view start, std::string_view end) {
  TabletLookupResponse expected;
  auto first = tablets.upper_bound(std::string(start));
  if (first != tablets.begin()) --first;
  for (auto it = first; it != tablets.end(); ++it) {
    if (!end.empty() && CompareKeys(it->first, end) > 0) break;
    TabletDesc* desc = expected.add_desc();
    t.Tablet(it->second).CopyTo(desc->mutable_fid());
    desc->set_startkey(it->first);
    desc->set_endkey(std::next(it) == tablets.end() ? "" : std::next(it)->first);
  }
  return expected;
}

// Adding 10000 keeps the keys at five digits for i below 90000, so their byte order is the order
// of the numbers. Without it "k10" would sort before "k9".
std::string Key(int i) { return "k" + std::to_string(10000 + i); }

// Sets the process-wide lifetime of tablet maps for one scope. The destructor puts the old value
// back even when a failed ASSERT leaves the test early, so later tests are not affected.
struct MapTtl {
  explicit MapTtl(uint64_t millis) : saved(g_settings.tabletMapTtlMillis) {
    g_settings.tabletMapTtlMillis = millis;
  }
  ~MapTtl() { g_settings.tabletMapTtlMillis = saved; }
  uint64_t saved;
};

TEST(FullTabletMap, FetchesAllPagesOnceAndAnswersRangesFromThem) {
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 2500; ++i) model.Split(Key(i), 1000 + i);
  model.Serve();
  const auto tablets = model.tablets();
  // The ranges cover the whole table, a single key on a boundary, one across three tablets, a
  // start inside a tablet, the last tablet, and keys before the first and after the last split
  // key.
  const struct {
    std::string start, end;
  } kRanges[] = {
      {"", ""},   {Key(1), Key(1)}, {Key(999), Key(1001)}, {"k10005x", Key(2499)}, {Key(2499), ""},
      {"a", "b"}, {"z", ""},
  };
  for (const auto& range : kRanges) {
    SCOPED_TRACE(range.start + ".." + range.end);
    TabletLookupResponse answer;
    ASSERT_EQ(t.state->GetFullTabletMap(range.start, range.end, &answer), 0);
    const TabletLookupResponse expected = Expected(tablets, t, range.start, range.end);
    ASSERT_EQ(answer.desc_size(), expected.desc_size());
    for (int i = 0; i < answer.desc_size(); ++i) {
      ASSERT_EQ(answer.desc(i).SerializeAsString(), expected.desc(i).SerializeAsString()) << i;
    }
    EXPECT_EQ(answer.numtotaltablets(), 2500u);
    EXPECT_EQ(answer.version(), 5u);
  }
  // Three pages bring the 2500 tablets for the first range, and the other six ranges are answered
  // from the kept map without a call.
  EXPECT_EQ(model.lookups(), 3u);
  // Each split key is six bytes long, so the charge has to exceed the keys alone. The inode
  // table's total must equal it, as this is the only table with a map, and must return to zero
  // when the map is cleared.
  EXPECT_GT(t.state->prefetchTabletMapSize(), 2500u * 6);
  EXPECT_EQ(t.itab.tableCachedInfoSize(), t.state->prefetchTabletMapSize());
  t.state->ClearTabletMap();
  EXPECT_EQ(t.itab.tableCachedInfoSize(), 0u);
}

TEST(FullTabletMap, TwoCallersShareOneFetch) {
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 1500; ++i) model.Split(Key(i), 1000 + i);
  std::latch release(1);
  std::atomic<bool> first = true;
  model.before = [&] {
    // Only the first lookup waits. The exchange lets the second page through, which would
    // otherwise depend on the latch too.
    if (first.exchange(false)) release.wait();
  };
  model.Serve();
  TabletLookupResponse answers[2];
  int results[2] = {-1, -1};
  std::thread fetcher([&] { results[0] = t.state->GetFullTabletMap("", "", &answers[0]); });
  // The first fetch has to be at the service before the second caller starts; otherwise either
  // thread could become the fetcher. The pause after it gives the second caller time to send a
  // lookup of its own, if it were going to.
  t.cluster().WaitForCalls(TableRig::Table(TabletLookupProc), 1);
  std::thread waiter([&] { results[1] = t.state->GetFullTabletMap("", "", &answers[1]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(model.lookups(), 1u);
  // The latch must open before the joins, since the fetcher is stuck in its first page and the
  // waiter depends on it. The 1500 tablets take two pages, so two lookups in all means that the
  // waiter sent none.
  release.count_down();
  fetcher.join();
  waiter.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(answers[0].desc_size(), 1500);
  EXPECT_EQ(answers[1].SerializeAsString(), answers[0].SerializeAsString());
  EXPECT_EQ(model.lookups(), 2u);
}

// Pages that list nothing, would never end, or fail part of the way leave no map and no charge.
TEST(FullTabletMap, BadPagesLeaveTheMapEmpty) {
  ManualClock clock;
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 1500; ++i) model.Split(Key(i), 1000 + i);
  model.Serve();
  const struct {
    const char* name;
    std::function<void(const TabletLookupRequest&, TabletLookupResponse&)> edit;
    int err;
  } kCases[] = {
      {"empty page", [](auto&, auto& r) { r.clear_desc(); }, EIO},
      {"stuck page",
       [](const TabletLookupRequest& q, TabletLookupResponse& r) {
         // The first page is asked with an empty key and stays intact. The second then claims to
         // end where it began, so following its end key would ask for the same page again and
         // again.
         if (!q.key().empty()) r.mutable_desc(r.desc_size() - 1)->set_endkey(q.key());
       },
       EIO},
      {"unordered page",
       [](auto&, TabletLookupResponse& r) { r.mutable_desc()->SwapElements(1, 2); }, EIO},
      {"second page fails",
       [](const TabletLookupRequest& q, TabletLookupResponse& r) {
         // By now the first page has been read without error. The service's own code has to come
         // back, and the tablets already collected must not stay behind as half a map.
         if (!q.key().empty()) r.set_status(ENOENT);
       },
       ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model.edit = c.edit;
    TabletLookupResponse answer;
    EXPECT_EQ(t.state->GetFullTabletMap("", "", &answer), c.err);
    EXPECT_EQ(answer.desc_size(), 0);
    EXPECT_EQ(t.state->prefetchTabletMapSize(), 0u);
    EXPECT_EQ(t.itab.tableCachedInfoSize(), 0u);
  }
  model.edit = nullptr;
  TabletLookupResponse answer;
  EXPECT_EQ(t.state->GetFullTabletMap("", "", &answer), 0);
  EXPECT_EQ(answer.desc_size(), 1500);

  // Over the table caches' cap: nothing is asked, and the expired map goes.
  const MapTtl ttl(0);
  const uint32_t savedMax = g_settings.tableCacheMaxSize;
  // One byte below the current charge puts the caches over the cap. The map fetched just above
  // makes the charge nonzero, so the subtraction does not wrap around. No ASSERT stands between
  // here and the line that restores the cap.
  g_settings.tableCacheMaxSize = t.itab.tableCachedInfoSize() - 1;
  const size_t before = model.lookups();
  // With a lifetime of zero, one millisecond is enough to expire the map. A map still alive would
  // answer without reaching the check of the cap.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(t.state->GetFullTabletMap("", "", &answer), ENOMEM);
  g_settings.tableCacheMaxSize = savedMax;
  EXPECT_EQ(model.lookups(), before);
  EXPECT_EQ(t.itab.tableCachedInfoSize(), 0u);
}

// The map's lifetime is counted on the monotonic clock: setting the wall clock neither ends it nor
// keeps the map past it.
TEST(FullTabletMap, LivesItsLifetimeWhateverTheWallClockDoes) {
  using namespace std::chrono_literals;
  const MapTtl ttl(1000);
  ManualClock clock;
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 10; ++i) model.Split(Key(i), 1000 + i);
  model.Serve();
  TabletLookupResponse answer;
  ASSERT_EQ(t.state->GetFullTabletMap("", "", &answer), 0);
  const size_t fetched = model.lookups();
  // The wall clock goes back an hour and then forward 72 hours from there. Were age taken from it,
  // the first step would make the map younger than new and the second would expire it.
  for (const std::chrono::seconds step : {-3600s, 72 * 3600s}) {
    SCOPED_TRACE(step.count());
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    ASSERT_EQ(t.state->GetFullTabletMap("", "", &answer), 0);
    EXPECT_EQ(answer.desc_size(), 10);
    EXPECT_EQ(model.lookups(), fetched);
  }
  // One millisecond past the lifetime of 1000. The check asks only for more lookups than before,
  // as it does not matter here whether the map is renewed or fetched anew.
  clock.Advance(1001ms);
  ASSERT_EQ(t.state->GetFullTabletMap("", "", &answer), 0);
  EXPECT_GT(model.lookups(), fetched);
}

// An expired map is kept when the first page says its version is the table's. Version 0, which a
// map without entries records, never says so.
TEST(FullTabletMap, AnUnchangedVersionRenewsTheMapWithOnePage) {
  const MapTtl ttl(0);
  ManualClock clock;
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 1500; ++i) model.Split(Key(i), 1000 + i);
  model.Serve();
  for (const uint64_t version : {uint64_t{0}, uint64_t{7}}) {
    SCOPED_TRACE(version);
    model.version = version;
    TabletLookupResponse answer;
    // Expires what the previous round left. That map carries version 0, which never matches, so
    // the round with version 7 also begins by fetching the whole map.
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_EQ(t.state->GetFullTabletMap("", "", &answer), 0);
    const size_t before = model.lookups();
    const uint32_t charge = t.state->prefetchTabletMapSize();
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_EQ(t.state->GetFullTabletMap(Key(3), Key(4), &answer), 0);
    // With version 0 both pages of the 1500 tablets are read again; with version 7 the first page
    // settles it. The range is answered from the full map either way, and the charge must neither
    // double nor vanish.
    EXPECT_EQ(model.lookups() - before, version == 0 ? 2u : 1u);
    EXPECT_EQ(answer.desc_size(), 2);
    EXPECT_EQ(t.state->prefetchTabletMapSize(), charge);
    EXPECT_EQ(t.itab.tableCachedInfoSize(), charge);
  }
}

TEST(TabletCounts, CountTheTabletsOfARangeByPages) {
  TableRig t;
  TabletModel model(t);
  for (int i = 1; i < 2100; ++i) model.Split(Key(i), 1000 + i);
  model.Serve();
  // An end below the start, such as Key(5) to "a", counts nothing. Key(1500) to the end counts
  // 1500 through 2099, which is 600. In the last case the start lies one zero byte past the end,
  // yet its tablet begins at Key(7), which is not past the end, so it counts.
  const struct {
    std::string start, end;
    int count;
  } kCases[] = {
      {"", "", 2100},   {"", Key(1), 2},      {Key(5), Key(5), 1},
      {Key(5), "a", 0}, {Key(1500), "", 600}, {std::string(Key(7) + '\0'), Key(7), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    int count = -1;
    EXPECT_EQ(t.state->GetNumTabletsInRange(c.start, c.end, &count), 0);
    EXPECT_EQ(count, c.count);
  }
}

TEST(TabletCounts, EstimatesShareTheTablesFiguresOut) {
  InodeTab itab;
  InodeRef held = itab.CreateOrUpdate({3001, 16, 1}, TableRig::TableAttrs(), {.isTable = true});
  TableState state(*held, nullptr, nullptr);
  TableBasicStats stats;
  stats.set_numrows(1000);
  // This is 327780 bytes. Over 4 tablets it is 81945 bytes each, or 10 whole blocks of 8192; over
  // 3 it is 109260, or 13. The 1000 rows give 250 and 333. Fractions are dropped.
  stats.set_size(10 * 8192 * 4 + 100);
  state.UpdateTableStats(stats);
  const struct {
    uint32_t total;
    int64_t rows, blocks;
    bool set;
  } kCases[] = {{4, 250, 10, true}, {3, 333, 13, true}, {0, 0, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.total);
    TabletLookupResponse reply;
    reply.add_desc();
    reply.add_desc()->mutable_spaceusage()->set_numspills(3);
    // A total of zero gives nothing to divide by, so the figures must stay unset. The second
    // tablet's spill count was there before and has to survive in each case: the shares are added
    // to its usage and do not replace it.
    reply.set_numtotaltablets(c.total);
    state.PopulateTabletStats(&reply);
    for (const TabletDesc& desc : reply.desc()) {
      EXPECT_EQ(desc.has_spaceusage() && desc.spaceusage().has_numrows(), c.set);
      EXPECT_EQ(desc.spaceusage().numrows(), c.rows);
      EXPECT_EQ(desc.spaceusage().numlogicalblocks(), c.blocks);
    }
    EXPECT_EQ(reply.desc(1).spaceusage().numspills(), 3);
  }
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// An append as the call layer wants it: one instance is bound to one tablet, so following a moved
// tablet means building another. The key is only a view, and its bytes must outlive the call.
struct AppendOp {
  using Request = AppendRequest;
  using Reply = AppendResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(AppendProc);
  static constexpr bool kCheckServerAlive = false;

  Fid tablet;
  std::string_view key;

  Fid Target() const { return tablet; }
  void Fill(Request& request) const {
    tablet.CopyTo(request.mutable_tablet());
    request.set_key(key.data(), key.size());
  }
  // Statuses that call for a fresh tablet end the call to this one, so that the code around it can
  // look the key up again before anything is resent.
  bool EndsAt(int status) const { return NeedsTabletMapRefresh(status); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "AppendProc %u", tablet.cinum); }
};

// A call follows its tablet when the table service says it moved, and backs off while the service
// says the key lies elsewhere; a tablet that is stale and has not moved ends the call.
TEST(TabletCall, FollowsTheTabletAsTheTableServiceMovesIt) {
  ManualClock clock;
  clock.SkipSleeps();
  TableRig t;
  TabletModel model(t);
  model.Split("m", 101);
  model.Serve();
  const MiniCluster::Proc append = TableRig::Table(AppendProc);
  const auto sentTo = [&] {
    std::vector<uint32_t> inodes;
    for (const auto& request : t.cluster().Requests<AppendRequest>(append)) {
      inodes.push_back(request.tablet().cinum());
    }
    return inodes;
  };
  // The lambda is run for each tablet the key resolves to, so a resend carries the new tablet's
  // fid and not the first one's.
  const auto run = [&](std::string_view key) {
    return RunOnTablet(*t.state, t.calls(), key, [key](const TabletEntry& tablet) {
      return AppendOp{tablet.fid(), key};
    });
  };
  // Puts [m, end) with inode 101 into the cache before the split, so that the first append goes to
  // a tablet that is out of date.
  ASSERT_EQ(t.state->GetTabletEntry("p", &*std::make_unique<TabletEntry>()), 0);

  // The tablet split: the old one is stale, and the new one holds the key.
  model.Split("o", 102);
  // The single failure is used up first and the rule after it answers the rest with status 0,
  // which is success.
  t.cluster().On(append).Once().Fail(ESTALE);
  t.cluster().On(append).Fail(0);
  EXPECT_EQ(run("p"), 0);
  EXPECT_EQ(sentTo(), (std::vector<uint32_t>{101, 102}));

  // ERANGE twice: backs off 100 and 200 ms, looking the tablet up again before each resend.
  t.cluster().ClearRules();
  t.cluster().ClearCalls();
  model.Serve();
  t.cluster().On(append).Times(2).Fail(ERANGE);
  t.cluster().On(append).Fail(0);
  EXPECT_EQ(run("p"), 0);
  EXPECT_EQ(sentTo().size(), 3u);
  EXPECT_EQ(model.lookups(), 2u);
  const auto sleeps = clock.SkippedSleeps();
  ASSERT_GE(sleeps.size(), 2u);
  // Looks at the last two sleeps only, since others may have been recorded earlier on the same
  // clock.
  EXPECT_EQ(sleeps[sleeps.size() - 2], std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(200));

  // Stale, and the service names the same tablet again.
  t.cluster().ClearRules();
  t.cluster().ClearCalls();
  model.Serve();
  t.cluster().On(append).Fail(ESTALE);
  EXPECT_EQ(run("p"), ESTALE);
  EXPECT_EQ(sentTo().size(), 1u);

  // The same on a work queue.
  t.cluster().ClearRules();
  t.cluster().ClearCalls();
  model.Serve();
  // The split happens before the call, so a fresh lookup would name 103 at once. That the first
  // append goes to 102 shows that it used the tablet the previous step left in the cache.
  model.Split("p", 103);
  t.cluster().On(append).Once().Fail(ESTALE);
  t.cluster().On(append).Fail(0);
  Completions completions;
  EXPECT_EQ(completions.RunWithoutTime(RunOnTabletAsync(*t.rig.core, *t.state, "p",
                                                        [](const TabletEntry& tablet) {
                                                          return AppendOp{tablet.fid(), "p"};
                                                        })),
            0);
  EXPECT_EQ(sentTo(), (std::vector<uint32_t>{102, 103}));
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST(TabletStats, AreAskedOfTheTabletsServer) {
  TableRig t;
  const MiniCluster::Proc stat = TableRig::Table(TabletStatProc);
  t.cluster().On(stat).Answer<TabletStatRequest, TabletStatResponse>(
      [](const TabletStatRequest& request, TabletStatResponse& reply) {
        // The reply carries a row count even with the error. The caller's usage must still keep
        // its 9 spills after ENOENT, while a success replaces the message as a whole and so clears
        // them.
        reply.set_status(request.tablet().cinum() == 17 ? 0 : ENOENT);
        reply.mutable_usage()->set_numrows(42);
      });
  SpaceUsage usage;
  usage.set_numspills(9);
  EXPECT_EQ(t.state->GetTabletEntrySpaceUsage(t.Tablet(18), &usage), ENOENT);
  EXPECT_EQ(usage.numspills(), 9);
  ASSERT_EQ(t.state->GetTabletEntrySpaceUsage(t.Tablet(17), &usage), 0);
  EXPECT_EQ(usage.numrows(), 42);
  EXPECT_FALSE(usage.has_numspills());
}

// The call's tablet [m,t) widens to [m,) by a merge, and a lookup meanwhile caches the widened
// copy; then [,m) takes it in. The stale answer must drop the widened copy too, or the lookup
// finds the gone tablet again and the call ends with ESTALE.
void FollowAMergeThatAnotherLookupCachedMeanwhile(bool async) {
  TableRig t;
  TabletModel model(t);
  model.Split("m", 101);
  model.Split("t", 102);
  model.Serve();
  const MiniCluster::Proc append = TableRig::Table(AppendProc);
  t.cluster().On(append).Once().Fail(ESTALE);
  t.cluster().On(append).Fail(0);
  bool merged = false;
  const auto makeOp = [&](const TabletEntry& tablet) {
    // The builder runs again for the tablet found after the ESTALE, and the merges must happen
    // only once, between the first lookup and the first append.
    if (!merged) {
      merged = true;
      model.Merge("t");
      TabletEntry widened;
      // "u" lies outside the cached [m, t), so this lookup has to go to the service and brings
      // back [m, end) with the same fid. The call itself still holds the narrower copy.
      EXPECT_EQ(t.state->GetTabletEntry("u", &widened), 0);
      EXPECT_EQ(widened.fid(), t.Tablet(101));
      model.Merge("m");
    }
    return AppendOp{tablet.fid(), "p"};
  };
  if (async) {
    Completions completions;
    EXPECT_EQ(completions.RunWithoutTime(RunOnTabletAsync(*t.rig.core, *t.state, "p", makeOp)), 0);
  } else {
    EXPECT_EQ(RunOnTablet(*t.state, t.calls(), "p", makeOp), 0);
  }
  std::vector<uint32_t> sentTo;
  for (const auto& request : t.cluster().Requests<AppendRequest>(append)) {
    sentTo.push_back(request.tablet().cinum());
  }
  // The first append goes to the tablet that was merged away, the second to 100, which now spans
  // the whole table.
  EXPECT_EQ(sentTo, (std::vector<uint32_t>{101, 100}));
}

TEST(TabletCall, FollowsAMergeThatAnotherLookupCachedMeanwhile) {
  FollowAMergeThatAnotherLookupCachedMeanwhile(/*async=*/false);
}

TEST(TabletCall, FollowsAMergeThatAnotherLookupCachedMeanwhileOnAWorkQueue) {
  FollowAMergeThatAnotherLookupCachedMeanwhile(/*async=*/true);
}

}  // namespace
}  // namespace vekt::fs

/*
 * Exercises an InodeTab on its own, with no server: tests create inodes through table_, keep or
 * drop InodeRefs, and check what the table still finds, counts or answers. The fixture is also the
 * table's unlinker, so an unlink asked for by a last release ends up in unlinked_. Writes and
 * Tablets supply the buffered writes and table information an inode carries. Some threaded tests
 * hold one thread inside such a hook with a Pause, act from another and then resume it. Tests of
 * age move a clock instead of sleeping.
 */
#include "file/inode/inode_tab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "proto/common.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr Fid kFile{2049, 40, 7};
constexpr Fid kOther{2049, 41, 7};
constexpr Fid kDir{2049, 16, 2};

AttrMsg File(uint64_t size = 0) {
  AttrMsg attr;
  attr.set_type(FTRegular);
  attr.set_size(size);
  return attr;
}

AttrMsg Table() {
  AttrMsg attr;
  attr.set_type(FTKvstore);
  attr.set_subtype(FSTKvTable);
  return attr;
}

// Holds one thread inside a hook until the test lets it go.
struct Pause {
  // Serves one call: a second count_down would take entered below zero, which std::latch forbids.
  // Waiting on entered tells the test that the thread is inside the hook.
  void Stay() {
    entered.count_down();
    resume.wait();
  }
  std::latch entered{1};
  std::latch resume{1};
};

// Pending from construction, so creating one is enough to give an inode unwritten data. The flush
// clears pending after the pause, so the inode stays dirty while a test holds it there.
struct Writes : BufferedWrites {
  int FlushBuffers(uint64_t, bool) override {
    if (pause != nullptr) pause->Stay();
    pending = false;
    return 0;
  }
  bool HasPendingBuffers() const override { return pending; }

  std::atomic<bool> pending = true;
  Pause* pause = nullptr;
};

struct Tablets : InodeTableState {
  explicit Tablets(InodeTab& owner) : table(owner) { table.IncreaseTableCacheSize(bytes); }
  int FlushPutBuffers() override { return 0; }
  void ResetTable() override { ClearTableInfo(); }
  bool hasTableInfoCached() const override { return bytes != 0; }
  // std::exchange leaves 0 behind, so clearing twice takes the 100 bytes off the table's total
  // once.
  void ClearTableInfo() override { table.DecreaseTableCacheSize(std::exchange(bytes, 0)); }

  InodeTab& table;
  uint32_t bytes = 100;
};

class Inodes : public testing::Test, DeferredUnlinker {
 protected:
  using Entries = std::vector<std::pair<Fid, std::string>>;

  Inodes() { table_.SetUnlinker(this); }

  // Pauses before it records, so unlinked_ does not show the name while a thread is held here.
  // unlinked_ has no lock: threaded tests read it while the releasing thread is paused or after
  // joining it.
  int UnlinkDeferred(const Fid& parent, std::string_view name) override {
    if (unlinkPause_ != nullptr) unlinkPause_->Stay();
    unlinked_.emplace_back(parent, name);
    return 0;
  }

  // Leaves an open file whose name was removed: marked for deletion in kDir, then renamed to
  // hiddenName. The result is its sole reference, and dropping it makes the table ask for
  // hiddenName to be unlinked from kDir.
  InodeRef OpenAndHide(const std::string& hiddenName) {
    InodeRef inode = table_.AllocateInode(kFile, File(), "created");
    EXPECT_TRUE(table_.MarkDelete(kFile, kDir));
    EXPECT_TRUE(table_.NoteRenamed(kFile, kDir, hiddenName));
    return inode;
  }

  InodeTab table_;
  Entries unlinked_;
  Pause* unlinkPause_ = nullptr;
};

TEST_F(Inodes, AreBoundedUnlessHeld) {
  // Each reference is dropped at once. Odd numbers are tables and stay cached after release, up to
  // the limit: the newest, 99,999, is found and the oldest, 1, has been evicted. 99,998 is a
  // regular file and is gone although it is recent.
  for (uint32_t i = 0; i < 100'000; ++i) table_.CreateOrUpdate({1, i, 1}, i % 2 ? Table() : File());
  EXPECT_EQ(table_.counts().inodes, InodeTab::MaxInodeCount);
  EXPECT_TRUE(table_.Find({1, 99'999, 1}));
  EXPECT_FALSE(table_.Find({1, 99'998, 1}));
  EXPECT_FALSE(table_.Find({1, 1, 1}));

  std::vector<InodeRef> held;
  // Goes one past the limit with all references kept: held inodes are not evicted, so the table
  // outgrows its limit. Size i shows that none was reused for another file.
  for (uint32_t i = 0; i <= InodeTab::MaxInodeCount; ++i) {
    held.push_back(table_.CreateOrUpdate({2, i, 1}, File(i)));
  }
  for (uint32_t i = 0; i < held.size(); ++i) ASSERT_EQ(table_.Find({2, i, 1})->fileSize(), i);
  EXPECT_EQ(table_.counts().held, InodeTab::MaxInodeCount + 1);
}

TEST_F(Inodes, ReleasedTablesKeepTheirInformationUntilItIsEvicted) {
  const auto open = [&](const Fid& fid) {
    InodeRef inode = table_.CreateOrUpdate(fid, Table());
    inode->tableState.GetOrCreate<Tablets>(table_);
    return inode;
  };
  const InodeRef held = open(kDir);
  open(kFile);
  open(kOther);
  EXPECT_EQ(table_.tableCachedInfoSize(), 300u);

  // kDir came first but is held, so the victim is kFile, the first one released. Its inode stays
  // in the table.
  EXPECT_TRUE(table_.EvictTableInfo());
  EXPECT_FALSE(table_.Find(kFile)->hasTableInfoCached());
  EXPECT_TRUE(table_.Find(kOther)->hasTableInfoCached());
  table_.Invalidate(kOther);
  // Invalidating kOther dropped its 100 bytes, and the 100 left belong to kDir, which is held, so
  // nothing can be evicted.
  EXPECT_FALSE(table_.EvictTableInfo());
  EXPECT_EQ(table_.tableCachedInfoSize(), 100u);
}

TEST_F(Inodes, OnlyForceInvalidatesAHeldOne) {
  const InodeRef first = table_.CreateOrUpdate(kFile, File());
  table_.Invalidate(kFile);
  EXPECT_EQ(table_.Find(kFile).get(), first.get());
  table_.Invalidate(kFile, /*force=*/true);
  EXPECT_FALSE(first->valid());
  EXPECT_NE(table_.CreateOrUpdate(kFile, File()).get(), first.get());
}

TEST_F(Inodes, TheLastReleaseUnlinksTheHiddenName) {
  const std::string hidden(255, 'h');
  EXPECT_FALSE(table_.MarkDelete(kFile, kDir));
  for (const bool primary : {false, true}) {
    InodeRef first = OpenAndHide(hidden);
    first->primary = primary;
    table_.CacheThisInode(kFile, VekClntFileAttr());
    InodeRef second = table_.CreateOrUpdate(kFile, File());
    second->set_name("/opened/again");
    EXPECT_TRUE(table_.IsMarkedForDelete(kFile));

    EXPECT_TRUE(first.TryReset());
    // Without primary the last release has nothing to unlink and TryReset succeeds. With it
    // TryReset refuses and keeps the reference, and second's destructor does the unlink at the end
    // of the turn. The two turns therefore leave one entry.
    EXPECT_EQ(second.TryReset(), !primary);
    EXPECT_EQ(unlinked_, Entries());
  }
  EXPECT_EQ(unlinked_, (Entries{{kDir, hidden}}));
}

TEST_F(Inodes, ABlockedUnlinkHoldsNobodyElseUp) {
  Pause pause;
  unlinkPause_ = &pause;
  // The result is dropped inside the lambda, so closer makes the last release and stops in
  // UnlinkDeferred. If the table were locked meanwhile, the AllocateInode below would hang, as
  // resume comes after it.
  std::thread closer([&] { OpenAndHide("hidden"); });
  pause.entered.wait();
  EXPECT_TRUE(table_.AllocateInode(kOther, File(), "reuses the inode"));
  pause.resume.count_down();
  closer.join();
  EXPECT_EQ(unlinked_, (Entries{{kDir, "hidden"}}));
}

TEST_F(Inodes, AFlushThatOutlastsTheLastHolderRunsTheLastRelease) {
  Pause pause;
  InodeRef inode = OpenAndHide("hidden");
  inode->writeState.GetOrCreate<Writes>().pause = &pause;
  std::thread flusher([&] { EXPECT_EQ(table_.FlushBuffers(kFile), 0); });
  pause.entered.wait();
  // The flush under way has its own hold on the inode, so this returns at once and unlinks
  // nothing. The flusher makes the last release when it finishes.
  inode.reset();
  EXPECT_EQ(unlinked_, Entries());
  pause.resume.count_down();
  flusher.join();
  EXPECT_EQ(unlinked_, (Entries{{kDir, "hidden"}}));
  EXPECT_EQ(table_.counts().held, 0);
}

TEST_F(Inodes, TheLastReleaseWaitsForReadAheadWithoutTheTable) {
  InodeRef inode = table_.CreateOrUpdate(kFile, File());
  // A plain reference, as inode is reset on the other thread. It stays usable until DecActiveRA,
  // because the release waits for the read-ahead; after that the inode may be gone.
  Inode& running = *inode;
  running.IncActiveRA();
  EXPECT_FALSE(inode.TryReset());
  std::thread closer([&] { inode.reset(); });
  // Once exiting() is true, closer is in the last release. RefCount returning 1 then shows that
  // the reference still counts and that the wait does not block the table.
  ASSERT_TRUE(test::Eventually([&] { return running.exiting(); }));
  EXPECT_EQ(table_.RefCount(kFile), 1u);
  running.DecActiveRA();
  closer.join();
  EXPECT_EQ(table_.counts().held, 0);
}

TEST_F(Inodes, OnlyATruncateLowersTheSizeOverBufferedWrites) {
  const InodeRef inode = table_.CreateOrUpdate(kFile, File(10));
  inode->writeState.GetOrCreate<Writes>();
  // While writes are pending, neither a reported 10 nor attributes without a size may lower 500,
  // but a larger 600 is taken.
  inode->set_filesize(500);
  table_.CacheThisInode(kFile, File(10));
  table_.CreateOrUpdate(kFile, VekClntFileAttr());
  EXPECT_EQ(inode->fattr().fileSize, 500u);
  table_.CacheThisInode(kFile, File(600));
  EXPECT_EQ(inode->fileSize(), 600u);

  EXPECT_TRUE(table_.FlushBuffersOnTruncate(kFile, 20));
  EXPECT_EQ(inode->fileSize(), 20u);
  table_.CacheThisInode(kFile, File(10));
  EXPECT_EQ(inode->fileSize(), 10u);
}

// A reply may have been on its way while this client changed the size: it says nothing of the size
// since, whether it is larger or smaller.
TEST_F(Inodes, AttributesAskedForBeforeALocalChangeLeaveTheSize) {
  const InodeRef inode = table_.CreateOrUpdate(kFile, File(300));
  // Stamped before the truncate, so the 300 in the reply is older than the local 0 and is ignored.
  const QueryTime beforeTruncate = table_.BeginQuery();
  table_.NoteTruncated(kFile, 0);
  table_.CacheThisInode(kFile, File(300), {.asked = beforeTruncate});
  EXPECT_EQ(inode->fileSize(), 0u);

  const QueryTime beforeWrite = table_.BeginQuery();
  inode->set_filesize(500);
  table_.CacheThisInode(kFile, File(100), {.asked = beforeWrite});
  EXPECT_EQ(inode->fileSize(), 500u);

  table_.CacheThisInode(kFile, File(400), {.asked = table_.BeginQuery()});
  EXPECT_EQ(inode->fileSize(), 400u);
}

TEST_F(Inodes, AnswerGetattrByAgeHolderAndKind) {
  AttrMsg stripelet = File();
  stripelet.set_subtype(FSTRegStripelet);
  // A FUSE caller gets a regular file's attributes at 2 s but not at 3 s, while another caller
  // gets a held one's at any age. A released regular file is gone at once, a released stripelet
  // answers while fresh, and tables answer even at 999 s.
  const struct {
    AttrMsg attr;
    int age;
    bool held, fuse, answers;
  } kCases[] = {
      {File(), 2, true, true, true},     {File(), 3, true, true, false},
      {File(), 999, true, false, true},  {File(), 0, false, false, false},
      {stripelet, 2, false, true, true}, {stripelet, 3, false, false, false},
      {Table(), 999, false, true, true}, {Table(), 999, true, true, true},
  };
  ManualClock clock;
  uint32_t number = 0;
  for (const auto& c : kCases) {
    const Fid fid{1, ++number, 1};
    SCOPED_TRACE(number);
    InodeRef inode = table_.CreateOrUpdate(fid, c.attr, {.touch = true});
    if (!c.held) inode.reset();
    clock.Advance(std::chrono::seconds(c.age));
    VekClntFileAttr fattr;
    EXPECT_EQ(table_.FillFattrFromInodeCache(fid, &fattr, c.fuse), c.answers);
    EXPECT_EQ(fattr.fid, c.answers ? fid : Fid());
    // A released inode that cannot answer is not kept: the stripelet at 3 s is no longer found.
    EXPECT_EQ(static_cast<bool>(table_.Find(fid)), c.held || c.answers);
  }
}

// Freshness is counted on the monotonic clock: setting the wall clock neither keeps attributes
// past their two seconds nor ends them early.
TEST_F(Inodes, AttributesStayFreshTwoSecondsWhateverTheWallClockDoes) {
  using std::chrono::seconds;
  const struct {
    seconds wallStep, advance;
    bool answers;
  } kSteps[] = {
      {seconds(-3600), seconds(3), false},
      {seconds(3600), seconds(2), true},
      {seconds(72 * 3600), seconds(0), true},
      {seconds(-3600), seconds(1), true},
  };
  ManualClock clock;
  uint32_t number = 0;
  for (const auto& step : kSteps) {
    const Fid fid{4, ++number, 1};
    SCOPED_TRACE(number);
    const InodeRef inode = table_.CreateOrUpdate(fid, File(), {.touch = true});
    // The steps share one clock, so wall changes add up, but each step confirms a new inode and
    // measures from there. By the wall clock the first step's age would be about minus an hour and
    // would pass for fresh.
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step.wallStep);
    clock.Advance(step.advance);
    EXPECT_EQ(table_.FillFattrFromInodeCache(fid, nullptr, /*isFuse=*/true), step.answers);
  }
}

// A stat of an open file reads its held inode without the table: it answers exactly when the
// table would, and never once the table has let the inode go, even while it is fresh.
TEST_F(Inodes, AHeldInodeAnswersAsTheTableWould) {
  const struct {
    int age;
    bool fuse, forgotten;
  } kCases[] = {
      {2, true, false}, {3, true, false}, {999, false, false}, {0, false, true}, {0, true, true},
  };
  ManualClock clock;
  uint32_t number = 0;
  for (const auto& c : kCases) {
    const Fid fid{3, ++number, 1};
    SCOPED_TRACE(number);
    const InodeRef inode = table_.CreateOrUpdate(fid, File(100 + number), {.touch = true});
    if (c.forgotten) table_.Invalidate(fid, /*force=*/true);
    clock.Advance(std::chrono::seconds(c.age));
    const bool answers = table_.FillFattrFromInodeCache(fid, nullptr, c.fuse);
    InodeTab::StatCounts counts;
    EXPECT_EQ(InodeTab::FillCountsFromHeldInode(*inode, &counts, c.fuse), answers);
    EXPECT_EQ(counts.fileSize, answers ? 100 + number : 0);
    EXPECT_EQ(answers, !c.forgotten && (c.age <= 2 || !c.fuse));
  }
}

// The system's clock, but a monotonic reading that starts at 0 and moves only when told, as in a
// machine or a time namespace just started. Never freed, as a library thread may wait through it
// after the test.
class YoungClock final : public Clock {
 public:
  // Built on the first call; later calls set its reading back to 0 and install it again, so each
  // case begins at the clock's start.
  static YoungClock& Installed() {
    SetClock(nullptr);  // Wraps the system's clock, never another test's.
    static YoungClock* const clock = new YoungClock(GetClock());
    clock->age_ = 0;
    SetClock(clock);
    return *clock;
  }

  void Advance(std::chrono::seconds duration) {
    age_ += std::chrono::microseconds(duration).count();
  }

  uint64_t WallMicros() override { return system_.WallMicros(); }
  uint64_t MonotonicMicros() override { return age_; }
  // The deadline is in this clock's readings, so the time left is moved onto the system's clock:
  // at age 2,000,000 a deadline of 5,000,000 waits up to 3 real seconds. A deadline already passed
  // gives 0 instead of wrapping round. An Advance during the wait does not shorten it.
  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    const uint64_t now = age_;
    return system_.Wait(cond, lock,
                        system_.MonotonicMicros() + (deadline > now ? deadline - now : 0), done);
  }
  int PollTimeoutMillis(int millis) override { return system_.PollTimeoutMillis(millis); }

 private:
  explicit YoungClock(Clock& system) : system_(system) {}

  Clock& system_;
  std::atomic<uint64_t> age_ = 0;
};

// Attributes never confirmed, or dropped, are stale however young the monotonic clock; those
// confirmed in its first second are fresh, and age as any others.
TEST_F(Inodes, FreshnessHoldsAtTheMonotonicClocksStart) {
  const struct {
    const char* name;
    bool touch, dropped;
    int age;
    bool answers;
  } kCases[] = {
      {"never confirmed", false, false, 0, false},  {"dropped", true, true, 0, false},
      {"confirmed", true, false, 0, true},          {"confirmed, 2 s on", true, false, 2, true},
      {"confirmed, 4 s on", true, false, 4, false},
  };
  const ScopeExit restore([] { SetClock(nullptr); });
  uint32_t number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // At reading 0, a stored time of 0 could pass for confirmed just now; the first two cases
    // check that it does not.
    YoungClock& clock = YoungClock::Installed();
    const Fid fid{5, ++number, 1};
    const InodeRef inode = table_.CreateOrUpdate(fid, File(), {.touch = c.touch});
    if (c.dropped) inode->InvalidateAttrs();
    clock.Advance(std::chrono::seconds(c.age));
    EXPECT_EQ(table_.FillFattrFromInodeCache(fid, nullptr, /*isFuse=*/true), c.answers);
  }
}

TEST_F(Inodes, SurviveRandomUseFromManyThreads) {
  const auto work = [&](unsigned seed) {
    std::mt19937 random(seed);
    InodeRef held[3];
    for (int i = 0; i < 4000; ++i) {
      // Five files for 16 threads, so that creations, releases and invalidations of the same inode
      // overlap.
      const Fid fid{1, static_cast<uint32_t>(random() % 5), 1};
      const AttrMsg attr = fid.cinum % 2 ? Table() : File(fid.cinum);
      InodeRef& slot = held[random() % 3];
      VekClntFileAttr fattr;
      switch (random() % 7) {
        case 0:
          slot = table_.CreateOrUpdate(fid, attr);
          // An inode reused for another file while being handed out would show a different Fid
          // here.
          ASSERT_EQ(slot->primaryFid(), fid);
          break;
        case 1:
          slot = held[0] ? InodeRef::Share(*held[0]) : InodeRef();
          break;
        case 2:
          table_.Invalidate(fid, random() % 4 == 0);
          break;
        case 3:
          table_.CacheThisInode(fid, attr);
          break;
        case 4:
          table_.FlushBuffersOnTruncate(fid, attr.size());
          break;
        case 5:
          ASSERT_TRUE(!table_.FillFattrFromInodeCache(fid, &fattr, false) || fattr.fid == fid);
          break;
        default:
          slot.reset();
      }
    }
  };
  {
    // The threads join at the end of this block, and each worker's references are dropped as it
    // returns, so the count below must be 0.
    std::vector<std::jthread> threads;
    for (unsigned seed = 0; seed < 16; ++seed) threads.emplace_back(work, seed);
  }
  EXPECT_EQ(table_.counts().held, 0);
}

}  // namespace
}  // namespace vekt::fs

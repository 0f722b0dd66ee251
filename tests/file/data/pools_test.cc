#include <grp.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "base/files.h"
#include "file/data/large_page_pool.h"
#include "file/data/page_batch.h"
#include "file/data/recycler.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "tests/support/failing_allocations/failing_allocations.h"

namespace vekt::fs {
namespace {

TEST(Shmem, HandsOutEveryPageOnceAndAllOrNothing) {
  Shmem segment;
  ASSERT_EQ(segment.Init(4, 2, 0), 0);
  uint8_t* const first = segment.AllocRAPage();
  EXPECT_EQ(segment.GetPageIndex(first), 3);
  EXPECT_NE(segment.AllocRAPage(), nullptr);
  EXPECT_EQ(segment.AllocRAPage(), nullptr) << "the read-ahead share is used up";
  segment.FreeRAPage(first);

  std::array<iovec, 4> iov = {};
  EXPECT_FALSE(segment.AllocIov(iov));
  ASSERT_TRUE(segment.AllocIov(std::span(iov).first(3)));
  EXPECT_EQ(segment.AllocPage(), nullptr);
  segment.FreeIov(iov);
  EXPECT_EQ(segment.GetNumAvailPages(), 3);

  EXPECT_TRUE(segment.Contains(segment.GetShmBase() + BlockSize, 3 * BlockSize));
  EXPECT_FALSE(segment.Contains(segment.GetShmBase() + BlockSize, 3 * BlockSize + 1));
  EXPECT_FALSE(segment.Contains(&iov));
}

TEST(Shmem, IsOpenToTheDaemonGroupAndGoesWithTheProcess) {
  std::filesystem::create_directories(VektHomePath("/conf"));
  std::ofstream(VektHomePath("/conf/daemon.conf"))
      << "\nvekt.daemon.user=x\nvekt.daemon.group=" << getgrgid(getgid())->gr_name << "\n";
  EXPECT_EQ(GetVektGid(), getgid());

  Shmem segment;
  ASSERT_EQ(segment.Init(300'000, 0, 0), 0);
  shmid_ds description;
  ASSERT_EQ(shmctl(segment.GetShmid(), IPC_STAT, &description), 0);
  EXPECT_EQ(description.shm_perm.mode, 0660 | SHM_DEST);
  EXPECT_EQ(description.shm_perm.gid, getgid());
  EXPECT_LT(description.shm_segsz, uint64_t{1} << 31);
}

TEST(LargePagePool, LiesAboveThePagesAndGrantsWhatItHas) {
  Shmem segment;
  ASSERT_EQ(segment.Init(10 + 3 * 16 + 5, 0, 3 * 16 + 5), 0);
  LargePagePool pool;
  pool.Init(segment);
  uint64_t base, size;
  pool.GetInfo(&base, &size);
  EXPECT_EQ(base, reinterpret_cast<uintptr_t>(segment.GetShmBase()) + 10 * BlockSize);
  EXPECT_EQ(size, 3 * 131072);

  uint64_t pages[5];
  int granted = 0, status = -1;
  const auto keep = [](void* arg, int err) { *static_cast<int*>(arg) = err; };
  pool.BulkAlloc(5, pages, &granted, keep, &status);
  EXPECT_EQ(std::pair(status, granted), std::pair(0, 3));
  EXPECT_EQ(pages[0], base + 2 * 131072);
  pool.BulkAlloc(1, pages + 3, &granted, keep, &status);
  EXPECT_EQ(status, ENOMEM);
  pool.BulkFree(2, pages);
  pool.BulkAlloc(5, pages, &granted, keep, &status);
  EXPECT_EQ(std::pair(status, granted), std::pair(0, 2));
}

// A server hands pages back by address: anything but a page it holds must never be handed out.
TEST(LargePagePool, IgnoresWhatIsNotAPageItHandedOut) {
  Shmem segment;
  ASSERT_EQ(segment.Init(10 + 3 * 16, 0, 3 * 16), 0);
  LargePagePool pool;
  pool.Init(segment);
  uint64_t base, size;
  pool.GetInfo(&base, &size);
  uint64_t pages[4];
  int granted = 0, status = -1;
  const auto keep = [](void* arg, int err) { *static_cast<int*>(arg) = err; };
  pool.BulkAlloc(1, pages, &granted, keep, &status);
  ASSERT_EQ(granted, 1);
  EXPECT_TRUE(pool.IsHeld(pages[0]));
  const uint64_t strays[] = {base + 1, base + size, base - 131072, 0, base + 131072 + 8192};
  pool.BulkFree(5, strays);
  pool.BulkFree(1, pages);
  pool.BulkFree(1, pages);  // Free already.
  EXPECT_FALSE(pool.IsHeld(pages[0]));
  pool.BulkAlloc(4, pages, &granted, keep, &status);
  EXPECT_EQ(std::pair(status, granted), std::pair(0, 3));
  for (int i = 0; i < granted; ++i) EXPECT_EQ((pages[i] - base) % 131072, 0);
}

TEST(RegularPages, KeepsABoundedNumberAndAnswersForItsBudget) {
  RegularPagePool pool;
  std::vector<iovec> iov(RegularPagePool::kMaxKept + 100);
  pool.Alloc(iov);
  pool.set_maxCachedPages(iov.size() + 1);
  EXPECT_TRUE(pool.CanAlloc(1));
  EXPECT_FALSE(pool.CanAlloc(2));
  pool.Free(iov);
  EXPECT_EQ(pool.PagesInUse(), 0);

  pool.set_maxCachedPages(0);
  EXPECT_TRUE(pool.CanAlloc(RegularPagePool::kMaxKept));
  EXPECT_FALSE(pool.CanAlloc(RegularPagePool::kMaxKept + 1));
  EXPECT_FALSE(pool.CanAlloc(-1));
}

TEST(PageBatch, SpillsToTheHeapAndReturnsEachPageToItsPool) {
  ASSERT_EQ(shmem().Init(4, 0, 0), 0);
  PageBatch batch;
  batch.Reserve(3);
  EXPECT_TRUE(batch.shared());
  batch.Reserve(6);
  EXPECT_FALSE(batch.shared());
  EXPECT_EQ(regularPages().PagesInUse(), 3);
  batch.Release(2);
  EXPECT_TRUE(batch.shared());
  EXPECT_EQ(shmem().GetNumAvailPages(), 2);

  batch.ReserveRegular(3);
  batch.Abandon();
  EXPECT_EQ(shmem().GetNumAvailPages(), 2);
  EXPECT_EQ(regularPages().PagesInUse(), 0);
}

// A batch that runs out of memory as it grows holds what it held, and the pool counts no page
// that it did not hand out.
TEST(PageBatch, AGrowthThatRunsOutOfMemoryHoldsWhatItHeld) {
  PageBatch batch;
  batch.ReserveRegular(2);
  int failures = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    FailAllocationAfter(spared, /*aligned=*/true);
    bool threw = false;
    try {
      batch.ReserveRegular(6);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!StopFailingAllocations()) break;
    ASSERT_TRUE(threw);
    ++failures;
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(regularPages().PagesInUse(), 2);
  }
  EXPECT_GT(failures, 1);
  ASSERT_EQ(batch.size(), 6u);
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_NE(batch[i], nullptr) << i;
  batch.Release();
  EXPECT_EQ(regularPages().PagesInUse(), 0);
}

// Pages given back without the memory to list them are deleted, and the giver hears nothing: it
// may be a destructor, or a path that ran out of memory already. The pool counts them no more.
TEST(RegularPagePool, PagesThatCannotBeKeptAreDeleted) {
  RegularPagePool pool;  // Its list has no room yet.
  int failures = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    std::array<iovec, 3> pages;
    pool.Alloc(pages);
    FailAllocationAfter(spared);
    pool.Free(pages);
    const bool failed = StopFailingAllocations();
    for (const iovec& page : pages) EXPECT_EQ(page.iov_base, nullptr);
    EXPECT_EQ(pool.PagesInUse(), 0);
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0);
  std::array<iovec, 4> again;  // What is kept is handed out again, and more made.
  pool.Alloc(again);
  EXPECT_EQ(pool.PagesInUse(), 4);
  for (const iovec& page : again) EXPECT_NE(page.iov_base, nullptr);
  pool.Free(again);
}

// An allocation that runs out of memory part way leaves every entry without a page, those taken
// from the kept ones included: the caller's entries, given back as it unwinds, hold nothing that
// the pool has already taken back.
TEST(RegularPagePool, AnAllocationThatRunsOutOfMemoryLeavesNoPageInItsEntries) {
  RegularPagePool pool;
  {
    std::array<iovec, 2> kept{};
    pool.Alloc(kept);
    pool.Free(kept);
  }
  int failures = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    std::array<iovec, 5> pages{};
    FailAllocationAfter(spared, /*aligned=*/true);
    bool threw = false;
    try {
      pool.Alloc(pages);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!StopFailingAllocations()) {
      pool.Free(pages);
      break;
    }
    ASSERT_TRUE(threw);
    ++failures;
    for (const iovec& page : pages) ASSERT_EQ(page.iov_base, nullptr);
    pool.Free(pages);
    EXPECT_EQ(pool.PagesInUse(), 0);
  }
  EXPECT_GT(failures, 1);
  // Each kept page is handed out once.
  std::array<iovec, 2> again{};
  pool.Alloc(again);
  EXPECT_NE(again[0].iov_base, again[1].iov_base);
  pool.Free(again);
}

// An object given back without the memory to keep it is destroyed, and the giver hears nothing:
// it may be ending the object's use because memory ran out.
TEST(Recycler, AnObjectThatCannotBeKeptIsDestroyed) {
  struct Counted {
    explicit Counted(int& alive) : alive(alive) { ++alive; }
    ~Counted() { --alive; }
    int& alive;
  };
  int alive = 0;
  Recycler<Counted> recycler;
  std::unique_ptr<Counted> object = recycler.Take(alive);
  ASSERT_EQ(alive, 1);
  FailAllocationAfter(0);
  recycler.Give(std::move(object));
  EXPECT_TRUE(StopFailingAllocations());
  EXPECT_EQ(alive, 0);
  object = recycler.Take(alive);  // Made afresh, and kept once given back.
  recycler.Give(std::move(object));
  EXPECT_EQ(alive, 1);
}

}  // namespace
}  // namespace vekt::fs

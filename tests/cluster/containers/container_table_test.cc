/*
 * Fills a ContainerTable to its fixed capacity and checks what happens when one more id needs a
 * record: the least recently used one is recycled, or the caller blocks while all are still being
 * filled. Every access goes through a Locked, and a record taken with AllocateEntry stays in the
 * being-filled state until Publish or Drop.
 */
#include "cluster/containers/container_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/clock.h"
#include "base/coarse_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCids = ContainerTable::NumCacheEntries;

void Fill(ContainerTable::Locked& table, uint32_t cid) {
  CidCacheEntry* entry = table.AllocateEntry(cid);
  ASSERT_FALSE(entry->valid);
  entry->numServers = 1;
  entry->addedTime = CoarseMonotonicSeconds();
  table.Publish(entry);
}

// Ids one bucket count apart share a chain.
TEST(ContainerTable, RecyclesTheLeastRecentlyUsedRecordButSparesOneUsedSince) {
  ContainerTable records;
  ContainerTable::Locked table(records);
  for (uint32_t cid = 1; cid <= kCids; ++cid) Fill(table, cid * 8191);
  // Use refreshes the record's age while Peek does not, so id 1 * 8191 is now the newest and the
  // next two misses take 2 * 8191 and 3 * 8191.
  ASSERT_NE(table.Use(1 * 8191), nullptr);

  Fill(table, 9);
  EXPECT_NE(table.Peek(1 * 8191), nullptr);
  EXPECT_EQ(table.Peek(2 * 8191), nullptr);
  Fill(table, 10);
  EXPECT_EQ(table.Peek(3 * 8191), nullptr);

  // A dropped record is the next to be taken, and the others stay where they were in their chain.
  table.Drop(table.Peek(kCids / 2 * 8191));
  Fill(table, 11);
  for (const uint32_t cid : {1u, 4u, kCids / 2 - 1, kCids / 2 + 1, kCids}) {
    EXPECT_NE(table.Peek(cid * 8191), nullptr) << cid;
  }
  EXPECT_NE(table.Peek(9), nullptr);
  EXPECT_NE(table.Peek(11), nullptr);
}

TEST(ContainerTable, AMissWaitsWhileEveryRecordIsBeingFilled) {
  ContainerTable records;
  {
    ContainerTable::Locked table(records);
    for (uint32_t cid = 1; cid <= kCids; ++cid) ASSERT_FALSE(table.AllocateEntry(cid)->valid);
  }
  auto waiter = std::async(std::launch::async, [&] {
    ContainerTable::Locked table(records);
    // The wait has to let go of the table's lock, because the Drop below is made through another
    // Locked while this one still exists.
    return table.AllocateEntry(kCids + 1)->cid;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  {
    ContainerTable::Locked table(records);
    table.Drop(table.Peek(7));
  }
  EXPECT_EQ(waiter.get(), kCids + 1);
}

}  // namespace
}  // namespace vekt::fs

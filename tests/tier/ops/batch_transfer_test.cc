/*
 * Hands fids to BatchTransfer and takes them back in batches, checking which fids travel together,
 * when a taker waits and what the printer writes. newPendingFids feeds the list and getNextBatch
 * drains it; once a set is marked as the last, an empty list gives a count of 0 where it would
 * otherwise block. The printer runs on the test's own thread, with its sleeps skipped.
 */
#include "tier/ops/batch_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

TEST(BatchTransfer, BatchesTakeFidsOfTheFirstOnesContainerInOrder) {
  BatchTransfer batch;
  const Fid fids[] = {{5, 1, 1}, {7, 2, 1}, {5, 3, 1}, {5, 4, 1}, {5, 5, 1}, {5, 6, 1}};
  batch.newPendingFids(fids, 6, /*lastSetOfFids=*/true, false);
  Fid taken[BatchTransfer::kMaxBatch];
  int count = 0;
  // Container 5 leads, so the first batch passes over {7, 2} and stops at four fids, leaving 6
  // behind. Fid 2 then leads alone and 6 follows; after that the drained list gives 0 on repeated
  // calls.
  const struct {
    int count;
    uint32_t cinums[4];
  } kBatches[] = {{4, {1, 3, 4, 5}}, {1, {2}}, {1, {6}}, {0, {}}, {0, {}}};
  for (const auto& expected : kBatches) {
    batch.getNextBatch(taken, &count);
    ASSERT_EQ(count, expected.count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(taken[i].cinum, expected.cinums[i]);
  }
}

TEST(BatchTransfer, AnEmptyListWaitsUntilFidsOrTheEndArrive) {
  BatchTransfer batch;
  Fid taken[BatchTransfer::kMaxBatch];
  int counts[2] = {-1, -1};
  std::thread first([&] { batch.getNextBatch(taken, &counts[0]); });
  std::thread second([&] {
    Fid own[BatchTransfer::kMaxBatch];
    batch.getNextBatch(own, &counts[1]);
  });
  const Fid fid{9, 1, 1};
  batch.newPendingFids(&fid, 1, false, false);
  // The last set, though empty, wakes whoever still waits.
  batch.newPendingFids(nullptr, 0, true, false);
  first.join();
  second.join();
  // One thread gets the single fid and the other gets 0; which is which depends on scheduling, so
  // only the sum is checked.
  EXPECT_EQ(counts[0] + counts[1], 1);
}

TEST(BatchTransfer, PrinterShowsProgressUntilStopped) {
  ManualClock clock;
  clock.SkipSleeps();
  BatchTransfer batch;
  batch.newPendingFids(nullptr, 0, false, /*stopPrinter=*/true);
  testing::internal::CaptureStdout();
  batch.printerThread();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing before any fid";

  Fid fids[10];
  for (uint32_t i = 0; i < 10; ++i) fids[i] = {1, i + 1, 1};
  batch.newPendingFids(fids, 10, false, false);
  Fid taken[BatchTransfer::kMaxBatch];
  int count = 0;
  // Two batches take 4 + 4 of the ten fids and one more is added: 10 - 8 + 1 = 3 pending, of 11
  // handed in.
  batch.getNextBatch(taken, &count);
  batch.getNextBatch(taken, &count);
  batch.newPendingFids(&fids[0], 1, false, false);
  batch.newCompletedFidCount(5);
  batch.numChunks_ = 42;
  int completed = 0, total = 0, pending = 0;
  bool stop = true;
  batch.getFileTransferStats(&completed, &total, &pending, &stop);
  EXPECT_FALSE(stop) << "a later call clears the stop";
  EXPECT_EQ(total, 11);
  EXPECT_EQ(pending, 3);

  // The stop is set beforehand because the printer runs on this thread and has to return. The
  // total it prints is numChunks_, 42, not the 11 fids.
  batch.newPendingFids(nullptr, 0, false, /*stopPrinter=*/true);
  batch.MakeCurrent();
  testing::internal::CaptureStdout();
  EXPECT_EQ(BatchTransfer::printerThreadStatic(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "5 completed/3 queued/42 total\n");
  EXPECT_EQ(clock.SkippedSleeps().back(), 1s);
}

}  // namespace
}  // namespace vekt::fs

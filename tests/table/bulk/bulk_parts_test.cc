// The parts of a bulk load that decide without I/O: the parameters taken from the memory budget,
// what an import's reply asks of each spill it carried, and the lock of AppendRow's callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/bulk/bulk_params.h"
#include "table/bulk/import_verdict.h"
#include "table/bulk/row_lock.h"

namespace vekt::fs {
namespace {

TEST(BulkLoadParams, FollowTheBudgetWithinTheThreadSlots) {
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    uint64_t queueSize;
    bool incremental;
    BulkLoadParams want;
  } kCases[] = {
      {128 * kMiB, false, {2097152, 16, 32, 2}},
      {128 * kMiB, true, {33554432, 1, 2, 1}},
      {256 * kMiB, false, {2097152, 16, 64, 4}},
      {256 * kMiB, true, {33554432, 1, 4, 2}},
      // Too small for a worker or a pending spill: one of each, so that a load still ends.
      {1 * kMiB, false, {2097152, 16, 1, 1}},
      {1 * kMiB, true, {33554432, 1, 1, 1}},
      // The saturated setting of blQueueSizeMB 4096 and more: every thread slot, no more.
      {UINT32_MAX, false, {2097152, 16, 1023, 32}},
      {UINT32_MAX, true, {33554432, 1, 63, 31}},
      {64 * 1024 * kMiB, false, {2097152, 16, 16384, 32}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.queueSize << (c.incremental ? " incremental" : " full"));
    const BulkLoadParams got = DeriveBulkLoadParams(c.queueSize, c.incremental);
    EXPECT_EQ(got.flushSize, c.want.flushSize);
    EXPECT_EQ(got.numSpillsToLoad, c.want.numSpillsToLoad);
    EXPECT_EQ(got.maxFlushPending, c.want.maxFlushPending);
    EXPECT_EQ(got.numWorkerThreads, c.want.numWorkerThreads);
  }
}

ImportSegmentResponse SegmentReply(int status, std::vector<int> statuses) {
  ImportSegmentResponse reply;
  reply.set_status(status);
  for (const int s : statuses) reply.add_segments()->set_status(s);
  return reply;
}

TEST(ImportVerdict, EverySpillSentGetsAStatusOrTheImportFails) {
  const struct {
    const char* name;
    bool incremental;
    int err;
    ImportSegmentResponse segment;
    int bucketStatus;
    size_t sent;
    int fatal;
    int result;
    std::vector<int> statuses;
  } kCases[] = {
      {"segments answered", false, 0, SegmentReply(0, {0, ERANGE, 0}), 0, 3, 0, 0, {0, ERANGE, 0}},
      {"too few statuses", false, 0, SegmentReply(0, {0, 0}), 0, 3, EPROTO, 0, {}},
      {"too many statuses", false, 0, SegmentReply(0, {0, 0, 0, 0}), 0, 3, EPROTO, 0, {}},
      // A whole-request ESTALE stands for every spill, however many entries came back.
      {"stale request", false, ESTALE, SegmentReply(ESTALE, {}), 0, 2, 0, ESTALE, {ESTALE, ESTALE}},
      {"segment failure", false, EBUSY, SegmentReply(EBUSY, {}), 0, 2, EBUSY, 0, {}},
      {"no binding", false, ENODEV, SegmentReply(0, {}), 0, 1, ENODEV, 0, {}},
      {"bucket imported", true, 0, {}, 0, 1, 0, 0, {0}},
      {"bucket busy", true, EBUSY, {}, 0, 1, 0, 0, {EBUSY}},
      {"bucket busy, status disagrees", true, EBUSY, {}, ERANGE, 1, 0, 0, {EBUSY}},
      {"bucket split", true, EBADFD, {}, EBADFD, 1, 0, 0, {EBADFD}},
      {"bucket failure", true, EACCES, {}, EACCES, 1, EACCES, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImportBucketResponse bucket;
    bucket.set_status(c.bucketStatus);
    const ImportVerdict verdict = JudgeImportReply(c.incremental, c.err, c.segment, bucket, c.sent);
    EXPECT_EQ(verdict.fatal, c.fatal);
    EXPECT_EQ(verdict.result, c.result);
    if (c.fatal == 0) {
      EXPECT_EQ(verdict.statuses, c.statuses);
    }
  }
}

// Takers that find the lock held sleep on it and are woken: every increment under it is kept, no
// two takers are ever inside at once, and all of them finish. Holders yield inside now and then,
// so that others find it taken.
TEST(RowLock, KeepsOutEveryOtherTakerAndWakesThoseAsleep) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20'000;
  RowLock lock;
  int counter = 0;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          const std::lock_guard guard(lock);
          if (inside.fetch_add(1) != 0) ++overlaps;
          ++counter;
          if (i % 64 == 0) std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace vekt::fs

/*
 * Steps the two read planners by hand, with no server or gateway behind them. A ChunkReadPlan is
 * handed made-up results of fetches, reads and processing and answers each with its next action; a
 * TieredReadPlan cuts a file range into pieces and adds up what each one gave. PaddedRange comes
 * first, since the pads it works out decide how many bytes a chunk read may report. A plan's
 * result is read once it has answered kExit, or once Next has returned false.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tier/read/chunk_read.h"
#include "tier/read/tiered_reader.h"

namespace vekt::fs {
namespace {

using Action = ChunkReadPlan::Action;

// Blocks are 8 KiB and clusters 64 KiB. For 60000+10000 the start falls to 57344 (pad 2656) and
// the end, 70000, rises to 73728 (pad 3728); the 16384 bytes between them cross 65536, so two
// clusters count. An edge that lies on a block already gets no pad.
TEST(PaddedRange, WidensToBlocksAndCountsClusters) {
  const struct {
    uint64_t off;
    uint32_t length;
    uint32_t startPad, endPad, padLength;
    int numToken;
  } kCases[] = {
      {100, 50, 100, 8042, 8192, 1},           {8000, 400, 8000, 7984, 16384, 1},
      {60000, 10000, 2656, 3728, 16384, 2},    {8192, 8192, 0, 0, 8192, 1},
      {65536 - 8192, 8193, 0, 8191, 16384, 2}, {0, 32 << 20, 0, 0, 32 << 20, 512},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.length));
    const PaddedRange r = PaddedRange::Of(c.off, c.length);
    EXPECT_EQ(r.startPadLen, c.startPad);
    EXPECT_EQ(r.endPadLen, c.endPad);
    EXPECT_EQ(r.padLength, c.padLength);
    EXPECT_EQ(r.padStartOff, c.off - c.startPad);
    EXPECT_EQ(r.padEndOff, r.padStartOff + r.padLength);
    EXPECT_EQ(r.numToken, c.numToken);
  }
}

// Runs a plan through the outcomes given, one per read or fetch it asks for, and records the
// strategy of each read.
struct PlanRun {
  std::vector<ReadState> reads;
  int fetches = 0;
  int backoffs = 0;
  std::vector<int> backoffTries;
  int result = 0;
};

// Fetches succeed here every time, so a failing one has to be tested by stepping a plan directly.
// A read that has no error left in the list counts as having brought the whole padded length, and
// processErr then says how its processing went.
PlanRun Drive(ChunkReadPlan plan, const std::vector<int>& readErrors, int processErr = -EIO) {
  PlanRun run;
  size_t next = 0;
  for (Action action = plan.Start(); action != Action::kExit;) {
    if (action == Action::kFetchTokens) {
      ++run.fetches;
      action = plan.Fetched(0);
      continue;
    }
    // There is no continue here: the plan's state already names the read that follows the wait, so
    // the same turn goes on to record it.
    if (action == Action::kBackOff) {
      ++run.backoffs;
      run.backoffTries.push_back(plan.backoffTries());
    }
    run.reads.push_back(plan.state());
    const int err = next < readErrors.size() ? readErrors[next++] : 0;
    action = err != 0 ? plan.ReadFailed(err)
                      : plan.Processed(processErr, static_cast<int>(plan.range().padLength));
    // Ends the loop for a plan that would never exit, so that a wrong plan fails the test and does
    // not hang it.
    if (run.reads.size() > 100) break;
  }
  run.result = plan.result();
  return run;
}

constexpr ReadState kClean = ReadState::kClean, kCrc = ReadState::kBackendCrc, kGw = ReadState::kGW,
                    kGwCrc = ReadState::kGWCrc;

// On the soft mount, kGw fails with -10033 and the plan backs off to kCrc; that happens twice, and
// the third -10033 moves on to kGwCrc, whose failed processing gives -EIO.
TEST(ChunkReadPlan, TriesTheStrategiesInTurn) {
  const struct {
    const char* name;
    bool isECTier;
    bool hardMount;
    std::vector<int> errors;  // Of the reads in turn; past the list the processing fails.
    std::vector<ReadState> reads;
    int result;
    int backoffs = 0;
  } kCases[] = {
      {"every processing fails", true, false, {}, {kClean, kCrc, kGw, kGwCrc}, -EIO},
      {"not erasure coded: no object reads", false, false, {}, {kClean, kCrc, kGwCrc}, -EIO},
      {"offline backend: straight to the gateway",
       true,
       false,
       {-ENODEV},
       {kClean, kGw, kGwCrc},
       -EIO},
      {"offline later is an ordinary error",
       true,
       false,
       {-EIO, -ENODEV},
       {kClean, kCrc, kGw, kGwCrc},
       -EIO},
      {"layout changed", true, false, {-EIO, -EFAULT}, {kClean, kCrc}, -EFAULT},
      {"no rebuild on a soft mount: two retries",
       true,
       false,
       {-EIO, -EIO, -10033, -EIO, -10033, -EIO, -10033},
       {kClean, kCrc, kGw, kCrc, kGw, kCrc, kGw, kGwCrc},
       -EIO,
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PlanRun run =
        Drive(ChunkReadPlan(100, 50, c.isECTier, c.hardMount, ChunkReadLines::kBlocking), c.errors);
    EXPECT_EQ(run.reads, c.reads);
    EXPECT_EQ(run.result, c.result);
    // One fetch serves the whole run: neither a change of strategy nor a back-off asks for tokens
    // again, and no case here has a refusal.
    EXPECT_EQ(run.fetches, 1);
    EXPECT_EQ(run.backoffs, c.backoffs);
  }
}

// The padded range is 16384 bytes; less the pads of 8000 and 7984 that leaves the 400 asked for.
TEST(ChunkReadPlan, SucceedsWithThePieceBetweenThePads) {
  const PlanRun run =
      Drive(ChunkReadPlan(8000, 400, true, false, ChunkReadLines::kBlocking), {-EIO}, 0);
  EXPECT_EQ(run.reads, (std::vector<ReadState>{kClean, kCrc}));
  EXPECT_EQ(run.result, 400);
  // Fewer bytes than the pads is no data at all.
  ChunkReadPlan plan(8000, 400, true, false, ChunkReadLines::kBlocking);
  ASSERT_EQ(plan.Start(), Action::kFetchTokens);
  ASSERT_EQ(plan.Fetched(0), Action::kRead);
  // 8192 bytes cannot cover pads of 15984 in all, and the plan exits at once without trying the
  // next strategy.
  EXPECT_EQ(plan.Processed(0, 8192), Action::kExit);
  EXPECT_EQ(plan.result(), -EIO);
}

TEST(ChunkReadPlan, RefetchesRefusedTokensAtMostTwoMoreTimesThanClusters) {
  // Two clusters: four fetches in all, then each refusal moves on.
  std::vector<int> refusals(20, -EACCES);
  // The first three refusals each lead to a fetch and another kClean read; the fourth uses up the
  // limit of 2 + 2 and is treated as an ordinary failure.
  const PlanRun run =
      Drive(ChunkReadPlan(60000, 10000, true, false, ChunkReadLines::kBlocking), refusals);
  EXPECT_EQ(run.fetches, 4);
  EXPECT_EQ(run.reads, (std::vector<ReadState>{kClean, kClean, kClean, kClean, kCrc, kGw, kGwCrc}));
  EXPECT_EQ(run.result, -EIO);

  ChunkReadPlan plan(100, 50, true, false, ChunkReadLines::kBlocking);
  plan.Start();
  plan.Fetched(0);
  EXPECT_EQ(plan.ReadFailed(-EACCES), Action::kFetchTokens);
  EXPECT_TRUE(plan.invalidateTokens());
  // A fetch's error is passed as a positive errno and a read's as a negative one, while the result
  // is negative for both.
  EXPECT_EQ(plan.Fetched(EACCES), Action::kExit);
  EXPECT_EQ(plan.result(), -EACCES);
}

// Each pair of errors is one round: -10033 from kGw backs off, then kCrc fails and leads to kGw
// again. Twelve rounds give twelve waits, where a soft mount stops after two, and the try count
// stays at 9 once it gets there.
TEST(ChunkReadPlan, BacksOffWithoutEndOnAHardMount) {
  std::vector<int> errors = {-EIO, -EIO};
  for (int i = 0; i < 12; ++i) errors.insert(errors.end(), {-10033, -EIO});
  const PlanRun run = Drive(ChunkReadPlan(0, 8192, true, true, ChunkReadLines::kBlocking), errors);
  EXPECT_EQ(run.backoffTries, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}));
}

// Index 0 is the file's first 64 KiB and index n from 1 on is chunk n - 1, so 300 MiB lies in
// index 2. With a chunk size of 0 nothing is cut.
TEST(TieredReadPlan, CutsAtTheFirst64KiBAndAtChunks) {
  constexpr uint64_t kChunk = 256 << 20;
  EXPECT_EQ(TieredChunkIndex(kChunk, 65535), 0u);
  EXPECT_EQ(TieredChunkIndex(kChunk, 65536), 1u);
  EXPECT_EQ(TieredChunkIndex(kChunk, kChunk), 2u);
  EXPECT_EQ(TieredChunkIndex(kChunk, 300ull << 20), 2u);
  EXPECT_EQ(TieredChunkIndex(0, 300ull << 20), 0u);

  TieredReadPlan plan(1ull << 30, kChunk, 0, 100000);
  TieredPiece piece;
  ASSERT_TRUE(plan.Next(&piece));
  EXPECT_EQ(piece.chunkIdx, 0u);
  EXPECT_EQ(piece.length, 65536u);
  plan.Done(65536);
  ASSERT_TRUE(plan.Next(&piece));
  EXPECT_EQ(piece.chunkIdx, 1u);
  // Counted from the chunk's start, not the piece's: index 1 is the rest of the chunk that index 0
  // began.
  EXPECT_EQ(piece.chunkOff, 65536u);
  EXPECT_EQ(piece.length, 34464u);
  plan.Done(34464);
  EXPECT_FALSE(plan.Next(&piece));
  EXPECT_EQ(plan.result(), 100000);

  TieredReadPlan far(1ull << 30, kChunk, 300ull << 20, 10);
  ASSERT_TRUE(far.Next(&piece));
  EXPECT_EQ(piece.chunkOff, 44ull << 20);
  TieredReadPlan whole(1ull << 30, 0, 5, 200000);
  ASSERT_TRUE(whole.Next(&piece));
  EXPECT_EQ(piece.length, 200000u);
}

// An error replaces the bytes counted before it, while the end of the file keeps them. A piece of
// 0 bytes ends the read short if something came before it, and is -EIO if nothing did.
TEST(TieredReadPlan, ReportsFailuresAndTheEndOfTheFile) {
  TieredReadPlan past(1000, 0, 1000, 10);
  EXPECT_TRUE(past.pastEnd());
  TieredPiece piece;
  TieredReadPlan crossing(1000, 0, 900, 500);
  ASSERT_TRUE(crossing.Next(&piece));
  EXPECT_EQ(piece.length, 100u);

  const struct {
    const char* name;
    std::vector<int> outcomes;  // -1000: the fid map's end of file.
    int result;
  } kCases[] = {
      {"a failure after bytes", {65536, -EIO}, -EIO},
      {"the end of the file after bytes", {65536, -1000}, 65536},
      {"a piece that gives nothing after bytes", {65536, 0}, 65536},
      {"a piece that gives nothing at once", {0}, -EIO},
      {"the end of the file at once", {-1000}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TieredReadPlan plan(1 << 20, 256 << 20, 0, 200000);
    for (const int outcome : c.outcomes) {
      ASSERT_TRUE(plan.Next(&piece));
      if (outcome == -1000) {
        plan.EndOfFile();
      } else {
        plan.Done(outcome);
      }
    }
    EXPECT_FALSE(plan.Next(&piece));
    EXPECT_EQ(plan.result(), c.result);
  }
}

}  // namespace
}  // namespace vekt::fs

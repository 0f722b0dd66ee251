#include "table/data/index_sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vekt::fs {
namespace {

TEST(IndexSync, CaughtUpOnlyWhenAllStandTogetherAtOrPastTheLastPut) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t maxPutTs;
    std::vector<int64_t> replicated;
    bool caughtUp;
    int64_t waitMillis;
  } kCases[] = {
      {100, {}, true, 0},
      {100, {100, 100}, true, 0},
      {100, {100, 90}, false, 10},
      {100, {120, 120}, true, 0},
      // Both are past the put, but not at one point.
      {100, {120, 110}, false, 10},
      {100, {90}, false, 10},
      {100, {150}, true, 0},
      // Times from a server that has lost its mind give a wait, never an overflow.
      {100, {kMin, kMax}, false, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.replicated));
    const IndexSyncState state = JudgeIndexSync(c.maxPutTs, c.replicated);
    EXPECT_EQ(state.caughtUp, c.caughtUp);
    EXPECT_EQ(state.waitMillis, c.waitMillis);
  }
}

}  // namespace
}  // namespace vekt::fs

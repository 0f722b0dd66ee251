/*
 * Shows that VEKT_CHECK evaluates its condition once, and that a false one ends the process by
 * SIGABRT after printing where it stands.
 */
#include "base/check.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vekt::fs {
namespace {

TEST(CheckDeathTest, ABrokenInvariantNamesItselfAndAborts) {
  int evaluated = 0;
  VEKT_CHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EXIT(VEKT_CHECK(evaluated == 2), testing::KilledBySignal(SIGABRT),
              "check_test\\.cc:[0-9]+: Assertion `evaluated == 2' failed\\.");
}

}  // namespace
}  // namespace vekt::fs

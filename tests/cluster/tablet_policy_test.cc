/*
 * Checks the choice of what to do with a call or a row after an error from a tablet, and the waits
 * between attempts. The two decisions differ only for EAGAIN and ENODEV, which end a call but make
 * a row be sent again.
 */
#include "cluster/call/tablet_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace vekt::fs {
namespace {

TEST(TabletPolicy, OnlyTheTabletsOwnErrorsSendACallAgain) {
  const struct {
    int result;
    TabletAction call, row;
  } kCases[] = {
      {0, TabletAction::kDone, TabletAction::kDone},
      {ESTALE, TabletAction::kLookUpAgain, TabletAction::kLookUpAgain},
      {ERANGE, TabletAction::kBackOffLookUp, TabletAction::kBackOffLookUp},
      // The reply policy has retried these as far as the mount allows.
      {EAGAIN, TabletAction::kDone, TabletAction::kBackOffResend},
      {ENODEV, TabletAction::kDone, TabletAction::kBackOffResend},
      {-ENODEV, TabletAction::kDone, TabletAction::kDone},
      {EEXIST, TabletAction::kDone, TabletAction::kDone},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TabletActionFor(c.result), c.call) << c.result;
    EXPECT_EQ(TabletActionForRow(c.result), c.row) << c.result;
  }
  // A difference in the last number alone counts as a move.
  EXPECT_TRUE(TabletMoved({1, 2, 3}, {1, 2, 4}));
  EXPECT_FALSE(TabletMoved({1, 2, 3}, {1, 2, 3}));
}

TEST(TabletPolicy, BacksOffByATenthOfASecondMoreUpToOne) {
  // The object remembers its last wait. Next counts in microseconds, hence the division by 1000,
  // and stays at one second from the tenth call on.
  TabletBackoff backoff;
  std::vector<long> millis;
  for (int i = 0; i < 12; ++i) millis.push_back(backoff.Next().count() / 1000);
  EXPECT_EQ(millis,
            (std::vector<long>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000}));
}

}  // namespace
}  // namespace vekt::fs

/*
 * Checks that two ends which learn the same keys in opposite orders settle on one of them, after
 * handshakes and after proposals alike.
 */
#include "rpc/secure/session_keys.h"

#include <gtest/gtest.h>

namespace vekt::fs {
namespace {

TEST(SessionKeys, OfTwoHandshakesTheKeyThatOrdersFirstWins) {
  // A shorter key orders first, so "zz" precedes "aaa"; keys of equal length compare as unsigned
  // bytes, so \x01 precedes \xff.
  const std::pair<std::string, std::string> kFirstAndSecond[] = {
      {"zz", "aaa"}, {"a\x01", "a\xff"}, {"same", "same"}};
  for (const auto& [first, second] : kFirstAndSecond) {
    SessionKeys a, b;
    a.SetSessionKey(first, 0), a.SetSessionKey(second, 9);
    b.SetSessionKey(second, 0), b.SetSessionKey(first, 9);
    EXPECT_EQ(*a.GetSessionKey(), first);
    EXPECT_EQ(*b.GetSessionKey(), first);
    EXPECT_FALSE(b.SessionKeyNeedsRenewal(32'999));
    EXPECT_TRUE(b.SessionKeyNeedsRenewal(33'000));
  }
}

TEST(SessionKeys, CrossingProposalsConvergeAndRepeatsAreIgnored) {
  SessionKeys a, b;
  a.SetSessionKey("old", 0), b.SetSessionKey("old", 0);
  const std::string fromA = a.Proposal(), fromB = b.Proposal();
  // Exactly one end takes the other's proposal.
  EXPECT_NE(a.SetNextSessionKey(fromB, 0), b.SetNextSessionKey(fromA, 0));
  a.ChangeSessionKey(5), b.ChangeSessionKey(5);
  EXPECT_EQ(*a.GetSessionKey(), *b.GetSessionKey());

  // An old key number and a key already in use are both ignored, so the next change finds nothing
  // to switch to and the previous key remains "old".
  EXPECT_FALSE(a.SetNextSessionKey("stale", 0));
  EXPECT_FALSE(a.SetNextSessionKey(*b.GetSessionKey(), 7));
  a.ChangeSessionKey(6);
  EXPECT_EQ(*a.GetPrevSessionKey(), "old");
}

}  // namespace
}  // namespace vekt::fs

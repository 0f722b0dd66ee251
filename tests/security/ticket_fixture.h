/*
 * Gives ticket tests a server key, a stopped clock and short ways to issue, open and blacklist
 * tickets for one user. The constructor stores a new random key as ServerKey in the Security
 * object, so that what Issue seals with key_ can be decrypted by Open. The object comes from
 * GetSecurityInstance and is not owned by the fixture.
 */
#pragma once

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/security.pb.h"
#include "security/security.h"
#include "tests/security/bytes.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {

// A server with a `ServerKey`, at a time that stands still.
class TicketFixture : public testing::Test {
 protected:
  static constexpr uint32_t kUid = 54321;

  TicketFixture() {
    Security::GenerateRandomKey(&key_);
    EXPECT_EQ(security_.SetKey(ServerKey, key_), 0);
  }

  TicketAndKey Issue(const TicketTimes& times, const TicketOptionalParams& params = {},
                     ServerKeyType type = ServerKey) {
    TicketAndKey issued;
    EXPECT_EQ(security_.GenerateTicketAndKeyUsingServerKey(type, key_, {"ada", kUid, {7, 8}}, times,
                                                           params, &issued),
              0);
    return issued;
  }

  int Open(const std::string& sealed, Ticket* ticket, const IpAddr* client = nullptr) {
    const Bytes exact(sealed.begin(), sealed.end());  // Lets a sanitizer see any overrun.
    return security_.DecryptTicketAwait(exact.data(), exact.size(), ticket, client);
  }

  void BlacklistAt(uint64_t millis) { security_.UpdateBlacklistedAe(&kUid, &millis, 1, false); }

  // Declared before now_, because members are initialised in this order and now_ has to read the
  // stopped clock.
  ManualClock clock_;
  const uint64_t now_ = CurrentTimeSeconds();
  Security& security_ = *Security::GetSecurityInstance();
  Key key_;
};

inline IpAddr Address(const char* text) {
  IpAddr address;
  EXPECT_TRUE(address.parseString(text));
  return address;
}

}  // namespace vekt::fs

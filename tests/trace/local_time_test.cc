/*
 * Checks how millisecond timestamps split into a day number and a time of day in a given zone, and
 * how cached time stamps are formatted. The zone of the process comes from TZ, which the fixture
 * sets anew for each test.
 */
#include "trace/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "trace/time_stamp.h"

namespace vekt::fs {
namespace {

// Los Angeles, as a rule that needs no zone files.
constexpr char kPacific[] = "PST8PDT,M3.2.0,M11.1.0";
// In this notation the sign counts westwards, so -1 means one hour ahead of UTC.
constexpr char kOneHourAhead[] = "CET-1";

class LocalTimeTest : public ::testing::Test {
 protected:
  LocalTimeTest() {
    setenv("TZ", kPacific, 1);
    tzset();
  }
};

// Shows a named zone before vekt_localtime_init has run, so this test has to come before the next
// one when both share a process.
TEST_F(LocalTimeTest, UtcNeedsNoSetUp) {
  EXPECT_EQ(timestamp_to_time(86'399'999, "UTC"), 86'399'999);
  EXPECT_EQ(timestamp_to_date(86'399'999, "UTC"), 0);
  EXPECT_EQ(timestamp_to_date(86'400'000, "UTC"), 1);
  tm second = {.tm_mday = 2, .tm_year = 70};
  EXPECT_EQ(vekt_mktime("UTC", &second), 86'400);
  EXPECT_EQ(timestamp_to_time(0, kOneHourAhead), 16 * 3'600'000) << "still the process's zone";
  EXPECT_STREQ(getenv("TZ"), kPacific);
}

TEST_F(LocalTimeTest, NamedZonesLeaveTheHostsZoneAlone) {
  vekt_localtime_init();
  EXPECT_EQ(timestamp_to_time(3'600'000, kOneHourAhead), 7'200'000);
  // 82,800,000 ms is 23:00 UTC, already midnight of day 1 one hour ahead.
  EXPECT_EQ(timestamp_to_date(82'800'000, kOneHourAhead), 1);
  tm second = {.tm_mday = 2, .tm_year = 70};
  EXPECT_EQ(vekt_mktime(kOneHourAhead, &second), 82'800);
  EXPECT_STREQ(getenv("TZ"), kPacific);
  EXPECT_EQ(timestamp_to_time(0, nullptr), 16 * 3'600'000);

  unsetenv("TZ");
  EXPECT_EQ(timestamp_to_time(0, kOneHourAhead), 3'600'000);
  EXPECT_EQ(getenv("TZ"), nullptr);
}

TEST_F(LocalTimeTest, CachedStampsAgreeWithStrftimeAcrossADaylightSavingChange) {
  constexpr time_t kSpringForward = 1'710'064'800;
  std::mt19937 random(1);
  TimeStampCache stamps;
  for (int i = 0; i < 2000; ++i) {
    // Seconds jump back and forth within two hours of the change, so a stale cached hour or offset
    // would show.
    const time_t second = kSpringForward - 7200 + random() % 14'400;
    tm local;
    char expected[32];
    strftime(expected, sizeof(expected), "%F %T,0001", localtime_r(&second, &local));
    ASSERT_EQ(stamps.FormatTime({second, 199}), expected);
  }
  EXPECT_EQ(stamps.FormatShortTime({kSpringForward + 7200, 0}), "05:00:00 ");
  // The same second as the call before, so the stamp is left out.
  EXPECT_EQ(stamps.FormatShortTime({kSpringForward + 7200, 500'000}), "");
}

}  // namespace
}  // namespace vekt::fs

/*
 * Checks the plain log: the prefix and wholeness of lines, the stream a thread's lines go to, and
 * the throttling of repeated messages. Error texts and the escaping of unprintable bytes are
 * tested here too. The log tests share a fixture that sends server 0's lines to a captured stream
 * and runs on a manual clock.
 */
#include "trace/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/cpu_queue.h"
#include "base/log_sink.h"
#include "base/strings.h"
#include "tests/support/manual_clock.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  LogTest() { SetServerLogStream(0, stream_.file()); }
  // Runs before stream_ is destroyed, so the log is not left pointing at a closed stream.
  ~LogTest() override { SetServerLogStream(0, nullptr); }

  ManualClock clock_;
  CapturedStream stream_;
};

TEST_F(LogTest, LinesAreWholeAndPrefixed) {
  setenv("TZ", "UTC", 1);
  tzset();
  clock_.SetWallTime(1'709'647'629s + 123'456us);
  const std::string stamp = "2024-03-05 14:07:09,1234 ";
  const std::string uncut(5000, 'u');

  // Holds the number of the line right below, so nothing may be put between the two.
  constexpr int kLine = __LINE__ + 1;
  VEKT_LOG("%s %s %lld\n", uncut, uncut.c_str(), -1);
  EXPECT_EQ(stream_.Take(), stamp + StringPrintf(":%4d ", kLine) + uncut + " " + uncut + " -1\n");
  VEKT_LOG_STAMPED(stream_.file(), "no newline");
  EXPECT_EQ(stream_.Take(), stamp + "no newline\n");
  LogToSink("from base 100%s\n");
  EXPECT_THAT(stream_.Take(), MatchesRegex(stamp + ": +[0-9]+ from base 100%s\n"));
}

// The expected server is four times the instance plus the RPC queue's number, with CpuQ_FS
// counting as 0: CpuQ_Rpc3 of instance 1 is 4 + 3 = 7.
TEST_F(LogTest, ThreadsLogToTheirServersStream) {
  const struct {
    CpuQid qid;
    int instance, server;
  } kCases[] = {{CpuQ_Rpc3, 1, 7}, {CpuQ_FS, 1, 4}, {CpuQ_Rpc1, 0, 1}, {CpuQ_Rpc3, 31, 127}};
  for (const auto& c : kCases) {
    std::jthread([&] {
      SetMyCpuQid(c.qid, c.instance);
      SetServerLogStream(c.server, stdout);
      EXPECT_EQ(CurrentLogStream(), stdout) << c.server;
      SetServerLogStream(c.server, nullptr);
      EXPECT_EQ(CurrentLogStream(), stderr) << c.server;
    });
  }
}

TEST_F(LogTest, ThrottleSummarisesByCountAndByTime) {
  const auto hit = [this](int times) {
    // One call site serves the whole test, so its count carries over from one hit() to the next.
    for (int i = 0; i < times; ++i) VEKT_LOG_THROTTLED("Accept error %d\n", 24);
    return stream_.Take();
  };
  EXPECT_THAT(hit(1), EndsWith(" Accept error 24\n"));
  EXPECT_EQ(hit(100), "");
  EXPECT_THAT(hit(1), EndsWith(" Accept error 24 hit 101 times\n"));
  clock_.Advance(60s);
  EXPECT_EQ(hit(1), "");
  clock_.Advance(1ms);
  // The count covers the calls since the last printed line, this one included: one silent call at
  // exactly 60 s plus this one make 2.
  EXPECT_THAT(hit(1), EndsWith(" Accept error 24 hit 2 times\n"));
  // The quiet minute is counted on the monotonic clock, whatever the wall clock does.
  for (const auto step : {-1h, 1h, 72h}) {
    clock_.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    EXPECT_EQ(hit(1), "");
  }
  clock_.Advance(60s + 1ms);
  EXPECT_THAT(hit(1), EndsWith(" Accept error 24 hit 4 times\n"));
}

TEST(ErrorText, KnowsOurNumbersInEitherSign) {
  EXPECT_STREQ(STRERROR(0), "Success");
  EXPECT_STREQ(STRERROR(-116), "Stale File handle");
  EXPECT_STREQ(STRERROR(33001), "ZSIErrStart");
  for (const int err : {ENOENT, 33010}) EXPECT_STREQ(STRERROR(-err), strerror(err));
  // INT_MIN has no positive counterpart in an int, so it cannot simply be negated.
  EXPECT_STREQ(STRERROR(INT_MIN), strerror(INT_MIN));
  // The codes that the library itself gives callers, which the C library does not know.
  for (const int err : {20020, 20021, 20025}) EXPECT_STRNE(STRERROR(err), strerror(err)) << err;
}

// An escape takes four characters and is written whole or not at all: "a\b" needs 6 bytes with its
// terminator, so a room of 5 keeps just "a". The "(nil)" for empty input may be cut anywhere.
TEST(Printable, NeverCutsAnEscape) {
  const struct {
    std::string_view bytes;
    size_t room;
    const char* expected;
  } kCases[] = {
      {"a\\\n", 16, "a\\x5c\\x0a"},
      {"a\\\n", 6, "a\\x5c"},
      {"a\\b", 5, "a"},
      {"\xff", 5, "\\xff"},
      {"", 6, "(nil)"},
      {"", 3, "(n"},
      {"a", 1, ""},
  };
  for (const auto& c : kCases) {
    std::vector<char> exact(c.room);
    EXPECT_STREQ(DumpPrintableString(c.bytes, exact.data(), c.room), c.expected);
  }
}

}  // namespace
}  // namespace vekt::fs

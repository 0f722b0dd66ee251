/*
 * Checks the trace macros from call to printed line: which arguments they take, how values are
 * formatted and cut, which records are filtered out, and what the prefix says. A typical test
 * writes one record, and TakeMessage strips the prefix from it for comparison. A throttled call
 * site, source file registration and the compile-time format check are covered at the end.
 */
#include "trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/ip_addr.h"
#include "base/string_ref.h"
#include "base/strings.h"
#include "proto/common.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The message of the one record held, which Print and Dump must agree on.
std::string TakeMessage(TraceCapture& capture) {
  char fetched[4096];
  // Print comes first because it leaves the record in place, while Take removes it.
  const int length = GT().Print(fetched, sizeof(fetched));
  const std::string line = capture.Take();
  EXPECT_EQ(std::string(fetched, length), line);
  const std::string id = StringPrintf("Thread: %d ", gettid());
  // Works for records that carry the calling thread's id; one written with another id has no such
  // text to find.
  const size_t start = line.find(id) + id.size();
  return line.substr(start, line.size() - start - 1);
}

// Expands to two statements and expects a TraceCapture named capture in scope, so it must not be
// the body of an unbraced if or loop.
#define EXPECT_TRACES(expected, ...)    \
  VEKT_TRACE(Client, Err, __VA_ARGS__); \
  EXPECT_EQ(TakeMessage(capture), expected)

// The arguments are evaluated twice, once for the expected text and once for the trace, so they
// must have no side effects.
#define EXPECT_TRACES_LIKE_PRINTF(...) EXPECT_TRACES(StringPrintf(__VA_ARGS__), __VA_ARGS__)

TEST(Trace, PrintsWhatPrintfPrints) {
  TraceCapture capture;
  EXPECT_TRACES_LIKE_PRINTF("%d %u %x %X %o %i 100%%", -1, -1, -1, 255, 8, INT32_MIN);
  EXPECT_TRACES_LIKE_PRINTF("%ld %lu %lx %zu", INT64_MIN, UINT64_MAX, UINT64_MAX, size_t{7});
  // The values do not fit the narrow types on purpose: 200 as %hhd reads -56, and 40000 as %hd
  // reads -25536.
  EXPECT_TRACES_LIKE_PRINTF("%hhd %hhu %hd %hx %c", 200, -1, 40000, -1, 'q');
  EXPECT_TRACES_LIKE_PRINTF("[%5d][%-5d][%05d][%+d][%#x][%.3u][%100d]", 1, 2, -3, 4, 5, 6, 7);
  EXPECT_TRACES_LIKE_PRINTF("%p %p %.2f %g", &capture, static_cast<void*>(nullptr), 2.125, 1.5F);
  EXPECT_TRACES_LIKE_PRINTF("[%6s][%-6s][%.2s]", "a", "b", "cdef");
  EXPECT_TRACES_LIKE_PRINTF("%s %s %s %s", "a", "b", "c", "d");
  EXPECT_TRACES_LIKE_PRINTF("%d %s", 1, "a");
  EXPECT_TRACES_LIKE_PRINTF("%d %d %s %s", 1, 2, "a", "b");
  EXPECT_TRACES_LIKE_PRINTF("%s %d %s %d %s %s %s %d", "a", 1, "b", 2, "c", "d", "e", 3);
  EXPECT_TRACES_LIKE_PRINTF("%s %s %d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", "a", "b", 1, 2, 3, 4, 5, 6,
                            7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
}

// Counts how often it is formatted. TakeMessage prints a record twice, so "call 1" shows that the
// text is made when the record is written, not when it is printed.
struct Counted {
  int* calls;
  friend size_t FormatForTrace(const Counted& value, char* buffer, size_t size) {
    return snprintf(buffer, size, "call %d", ++*value.calls);
  }
};

struct Named {
  std::string toString() const { return std::string(300, 'n'); }
};

TEST(Trace, TakesWhatPrintfCannot) {
  TraceCapture capture;
  enum class Colour : int8_t { kDark = -2 };
  const std::atomic<uint16_t> counter = 9;
  const struct { unsigned bits : 3; } packed = {5};
  const char* const null = nullptr;
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(16);
  fid.set_uniq(UINT32_MAX);
  int calls = 0;

  // With no arguments the text is not treated as a format, so both percent signs stay.
  EXPECT_TRACES("100%% 5%", "100%% 5%");
  EXPECT_TRACES("-5 4294967295", "%lld %lld", -5, UINT32_MAX);
  EXPECT_TRACES("-2 9 1 5", "%lld %d %d %d", Colour::kDark, counter, true, packed.bits);
  // A null char pointer reads "(nil)", while an empty view reads as nothing. The view of two
  // characters must stop at "vi" although its memory goes on.
  EXPECT_TRACES("(nil) own vi ", "%s %s %s %s", null, std::string("own"),
                std::string_view("view", 2), std::string_view());
  EXPECT_TRACES(std::string(63, 'x'), "%s", std::string(63, 'x'));
  // One character too many: a string keeps 63 characters by default, and the 64th is dropped.
  EXPECT_TRACES(std::string(63, 'x'), "%s", std::string(64, 'x').c_str());
  EXPECT_TRACES("2049.16.4294967295 call 1", "%s %s", fid, Counted{&calls});
  EXPECT_TRACES("10.1.2.3 ref", "%s %s", IpAddr::FromIpv4(0x0A010203), StringRef("refs", 3));
  EXPECT_TRACES(std::string(63, 'n'), "%s", Named());
  EXPECT_TRACES("k\\x00", "%s", Printable(std::string("k\0", 2)));
}

TEST(Trace, WideSlotsNeverOverflowARecord) {
  TraceCapture capture({.buffer = {.size = 0, .maxstrlen = 100'000}});
  const std::string wide(600, 'w');
  const std::string slot(503, 'w');
  EXPECT_TRACES(slot + slot + slot + slot, "%s%s%s%s", wide, wide, wide, wide);
  // Six strings of 503 characters would need 3018, more than the record grants them, so they are
  // cut further. The number behind them must survive that.
  VEKT_TRACE(Client, Err, "%s%s%s%s%s%s %d", wide, wide, wide, wide, wide, wide, 42);
  EXPECT_THAT(TakeMessage(capture), MatchesRegex("w{1500,} 42"));
}

// The counter sits in the arguments of the filtered macros, so a zero at the end shows that a
// filtered trace costs no evaluation.
TEST(Trace, FiltersByModuleAndEvaluatesNothingWhenFiltered) {
  VEKT_TRACE(Client, Fatal, "before the set-up");
  TraceCapture capture;
  int evaluated = 0;
  VEKT_TRACE(Client, Warn, "%d", ++evaluated);
  VEKT_TRACE_ID(Global, Debug, ++evaluated, "filtered");
  VEKT_TRACE_THROTTLED(Client, Info, "%d", ++evaluated);
  Gtrace({FileId::Fuse, 1, Module::Fuse, TraceLevel::Warn}, 0, "filtered");
  Gtrace({FileId::Fuse, 1, 200, TraceLevel::Err}, 0, "no such module");
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(capture.Take(), "");

  GT().SetLevel(Module::Client, TraceLevel::Warn);
  errno = EBADE;
  VEKT_TRACE(Client, Warn, "%d", ++evaluated);
  // Tracing must leave errno alone, so that it can stand between a failing call and the check of
  // its error.
  EXPECT_EQ(errno, EBADE);
  EXPECT_EQ(TakeMessage(capture), "1");

  GT().SetLevel(Module::Client, TraceLevel::Total);
  // Setting Total puts the module back to where it started, with Err on and Warn off.
  EXPECT_FALSE(VEKT_TRACE_ON(Client, Warn));
  EXPECT_TRUE(VEKT_TRACE_ON(Client, Err));
}

TEST(Trace, LinesNameTheirSourceAndId) {
  TraceCapture capture;
  // Holds the number of the line right below, so the two must stay together.
  constexpr int kLine = __LINE__ + 1;
  VEKT_TRACE_ID(ClntProfileRpc, Info, 1234, "m");
  EXPECT_THAT(capture.Take(),
              MatchesRegex(StringPrintf("[-0-9]{10} [:0-9]{8},[0-9]{4} INFO ProfileRpc "
                                        "tests/trace/trace_test.cc:%d Thread: 1234 m\n",
                                        kLine)));
  // The id packs a port and an address: 0x1F90 is 8080 and 0x0A000001 is 10.0.0.1. The same low
  // bits under a leading 0xC, tried next, print no id.
  VEKT_TRACE_ID(Global, Err, 0x4000'1F90'0A00'0001, "m");
  EXPECT_THAT(capture.Take(), EndsWith(" 10.0.0.1:8080 m\n"));
  VEKT_TRACE_ID(Global, Err, 0xC000'1F90'0A00'0001, "m");
  EXPECT_THAT(capture.Take(), MatchesRegex(".*cc:[0-9]+ m\n"));
  // For NFSD the address is in the upper half and the lower half is printed in hex.
  VEKT_TRACE_ID(NFSD, Err, 0x0A00'0001'0000'00FF, "m");
  EXPECT_THAT(capture.Take(), EndsWith(" 10.0.0.1:0xff m\n"));
  Gtrace({FileId::FuseMain, 7, Module::FuseMain, TraceLevel::Err}, 3, "%s", "m");
  EXPECT_THAT(capture.Take(), EndsWith(" FuseMain fs/client/fuse/cc/fuse_main:7 Thread: 3 m\n"));
}

TEST(Trace, AForkedChildTracesUnderItsOwnThreadId) {
  // Asks for the id before the fork, so that a value remembered from the parent would show up as
  // wrong in the child.
  ASSERT_EQ(GetMyThreadId(), static_cast<uint64_t>(gettid()));
  const pid_t child = fork();
  if (child == 0) _exit(GetMyThreadId() == static_cast<uint64_t>(gettid()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

TEST(Trace, ThrottledSummaryCarriesArgumentsAndCount) {
  ManualClock clock;
  TraceCapture capture;
  // The first pass prints plainly and passes 2 to 102 make 101 hits. The summary shows the
  // arguments of the call that triggers it, hence "disk 102", and the two call sites count
  // separately.
  for (int i = 1; i <= 102; ++i) {
    VEKT_TRACE_THROTTLED(Client, Err, "busy %s %d", "disk", i);
    VEKT_TRACE_THROTTLED(Client, Err, "bare");
  }
  EXPECT_THAT(capture.Take(), MatchesRegex("[^\n]* busy disk 1\n[^\n]* bare\n"
                                           "[^\n]* busy disk 102 hit 101 times\n"
                                           "[^\n]* bare hit 101 times\n"));
}

TEST(SourceFiles, RegistrationSkipsFixedIdsAndSurvivesRunningOut) {
  for (int i = 0; i < 2000; ++i) {
    const uint16_t id = RegisterSourceFile("new.cc");
    // Once the ids run out, registration returns Unknown instead of reusing one.
    ASSERT_STREQ(FileIdInfo(id), id == FileId::Unknown ? "unknown" : "new.cc");
  }
  EXPECT_THAT(FileIdInfo(VEKT_FILE_ID), HasSubstr("trace_test.cc"));
  // Fixed ids must still name their own entries after the registrations above.
  EXPECT_STREQ(FileIdInfo(1026), "fs/client/nfs/cc/export");
  EXPECT_STREQ(FileIdInfo(1065), "Total");
}

// Turns a failed format check into false instead of a build error, so the asserts below can also
// cover formats that must be refused.
template <trace_internal::FileName kFormat, typename... Args>
constexpr bool kCompiles = requires {
  typename std::bool_constant<(
      trace_internal::CheckFormat(kFormat.text, trace_internal::kSignature<Args...>), true)>;
};

static_assert(kCompiles<"%s %lld", std::string, char>);
// Conversions whose argument has the wrong type.
static_assert(!kCompiles<"%s", int> && !kCompiles<"%d", const char*> && !kCompiles<"%d", double>);
// Too few arguments, then too many.
static_assert(!kCompiles<"%d"> && !kCompiles<"%d %d", int> && !kCompiles<"%d", int, int>);
// %n and a precision taken from an argument are refused even when the types match.
static_assert(!kCompiles<"%n", int*> && !kCompiles<"%.*s", int, const char*>);

}  // namespace
}  // namespace vekt::fs

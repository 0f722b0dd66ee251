// The transport's trace call: a text line on standard error when start-up asked for one, filtered
// by the transport's own level; an ordinary trace record otherwise.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "rdma/trace/rdma_trace.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// Sends one message through the trace call at different levels, in the text form and the binary
// form, and checks whether it reaches standard error, the trace record or neither. The form and
// the text level are globals of the process, so each test sets them back when it is done. The %%
// in the message must come out as a single %, which shows that the text form formats it once.
constexpr char kMessage[] = "bind of %s failed, errno %d, %%";

struct TextCase {
  const char* name;
  bool useStdErr;
  TraceLevel::Value level;
  bool printed;
};

class TraceText : public ::testing::TestWithParam<TextCase> {
 protected:
  void TearDown() override {
    g_UseStdErrForTrace = false;
    g_TraceLevel = 0;
  }
};

TEST_P(TraceText, PrintsALineOnlyInTheTextFormAndUpToItsLevel) {
  const TextCase& c = GetParam();
  TraceCapture trace;
  g_UseStdErrForTrace = c.useStdErr;
  // 2 is the level of Warn: a warning is still printed, a debug message is not.
  g_TraceLevel = c.useStdErr ? 2 : 0;  // The binary form does not look at it.

  ::testing::internal::CaptureStderr();
  int line = 0;
  // The macro takes the bare name of a level, not a value, so each level needs a call of its own.
  switch (c.level) {
    case TraceLevel::Err:
      RdmaTrace(Err, kMessage, "mlx0", 98);
      // The printed line number is that of the trace call, so this has to stay directly below it.
      line = __LINE__ - 1;
      break;
    case TraceLevel::Warn:
      RdmaTrace(Warn, kMessage, "mlx0", 98);
      line = __LINE__ - 1;
      break;
    default:
      RdmaTrace(Debug, kMessage, "mlx0", 98);
      line = __LINE__ - 1;
      break;
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string recorded = trace.Take();

  if (c.printed) {
    const std::regex shape(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{4} :[ \d]{4} bind of mlx0 failed, errno 98, %\n)");
    EXPECT_TRUE(std::regex_match(printed, shape)) << printed;
    char where[16];
    snprintf(where, sizeof(where), " :%4d ", line);
    EXPECT_NE(printed.find(where), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed, "");
  }
  // The text form replaces the record; the binary form writes one at the module's level.
  const bool shouldRecord = !c.useStdErr && TraceEnabled(Module::RDMA, c.level);
  EXPECT_EQ(recorded.find("bind of mlx0 failed, errno 98") != std::string::npos, shouldRecord)
      << recorded;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TraceText,
    ::testing::Values(TextCase{"TextError", true, TraceLevel::Err, true},
                      TextCase{"TextWarnAtTheLevel", true, TraceLevel::Warn, true},
                      TextCase{"TextDebugAboveTheLevel", true, TraceLevel::Debug, false},
                      TextCase{"BinaryError", false, TraceLevel::Err, false},
                      TextCase{"BinaryDebug", false, TraceLevel::Debug, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TraceTextGuard, FollowsTheFormInUse) {
  g_UseStdErrForTrace = true;
  g_TraceLevel = 2;
  EXPECT_TRUE(RdmaTraceOn(Warn));
  EXPECT_FALSE(RdmaTraceOn(Debug));
  g_UseStdErrForTrace = false;
  g_TraceLevel = 0;
  // In the binary form the guard must give the same answer as the module's own level, whatever
  // that is.
  EXPECT_EQ(RdmaTraceOn(Debug), TraceEnabled(Module::RDMA, TraceLevel::Debug));
}

}  // namespace
}  // namespace vekt::fs

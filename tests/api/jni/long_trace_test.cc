// The long lines of the Java natives: cut into numbered pieces, and made only at their level.

#include "api/jni/runtime/long_trace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/trace_capture.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

// The text of each JniCommon record, after the thread id.
std::vector<std::string> Records(const std::string& output) {
  std::vector<std::string> records;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" INFO JniCommon ") == std::string::npos) continue;
    const size_t thread = line.find("Thread: ");
    records.push_back(line.substr(line.find(' ', thread + 8) + 1));
  }
  return records;
}

class LongTrace : public testing::Test {
 protected:
  ~LongTrace() override { GTrace::SetLevel(Module::JniCommon, TraceLevel::Err); }
  TraceCapture capture;
};

TEST_F(LongTrace, ALineGoesOutInPiecesThatEachCarryItsCallId) {
  GTrace::SetLevel(Module::JniCommon, TraceLevel::Debug);
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += std::to_string(i % 10);
  JniLongTrace(TraceLevel::Debug, "enter %s", text.c_str());
  const uint64_t id = LastJniCallId();
  const std::vector<std::string> records = Records(capture.Take());

  // At most 21 pieces of 189 characters: the rest of the line is lost.
  ASSERT_EQ(records.size(), 21u);
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "%llx:", static_cast<unsigned long long>(id));
  std::string joined;
  for (const std::string& record : records) {
    ASSERT_EQ(record.rfind(prefix, 0), 0u) << record;
    const std::string piece = record.substr(std::string(prefix).size());
    EXPECT_EQ(piece.size(), 189u);
    joined += piece;
  }
  EXPECT_EQ(joined, ("enter " + text).substr(0, 21 * 189));

  // A short line is one piece, with the next call id.
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI x -- %s", "/a");
  EXPECT_EQ(LastJniCallId(), id + 1);
  std::snprintf(prefix, sizeof(prefix), "%llx:", static_cast<unsigned long long>(id + 1));
  EXPECT_EQ(Records(capture.Take()),
            std::vector<std::string>{std::string(prefix) + " -- Exit JNI x -- /a"});
}

TEST_F(LongTrace, LinesAreMadeAtTheirLevelAndWrittenOnlyAtInfo) {
  GTrace::SetLevel(Module::JniCommon, TraceLevel::Err);
  const uint64_t before = LastJniCallId();
  JniLongTrace(TraceLevel::Debug, "enter %s", "/a");
  EXPECT_EQ(LastJniCallId(), before);  // Not made.
  JniLongTrace(TraceLevel::Err, "failed %s", "/a");
  EXPECT_EQ(LastJniCallId(), before + 1);  // Made, but not written below INFO.
  EXPECT_TRUE(Records(capture.Take()).empty());

  GTrace::SetLevel(Module::JniCommon, TraceLevel::Info);
  JniLongTrace(TraceLevel::Err, "failed %s", "/b");
  const std::vector<std::string> records = Records(capture.Take());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(":failed /b"), std::string::npos) << records[0];
}

}  // namespace
}  // namespace vekt::fs

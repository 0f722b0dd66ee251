// The table soak plain and secure, for a few seconds with a fixed seed; the environment says what
// it says to the soak (soak_test.cc), and `./dev soak` runs its rounds between the file soak's.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/jni/java_run.h"
#include "tests/integration/modes.h"
#include "tests/integration/soak.h"

namespace vekt::soak {
namespace {

class TableSoak : public testing::TestWithParam<Mode> {};

TEST_P(TableSoak, KeepsWhatItAcknowledgedAndReadsNothingWrong) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunTableSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Tables, TableSoak,
                         testing::Values(Mode{"table_plain", false, false, false, 21},
                                         Mode{"table_secure", true, false, false, 22}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A put whose rows the servers drop while they answer that they took them, so that its flush
// reports success, is what the soak exists to find; a plant that did not take fails on its own.
TEST(TableSoakPlant, FindsARowThatAFlushDropped) {
  SoakOptions options = OptionsOf({"table_plant", false, false, false, 23});
  options.plantDroppedRow = true;
  const SoakResult result = RunTableSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("differs from the model") != std::string::npos;
    EXPECT_EQ(failure.find("planted row"), std::string::npos) << failure << "\n" << result.summary;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures) << "\n" << result.summary;
}

using fs::kSanitized;

class JavaTableSoak : public testing::TestWithParam<Mode> {};

// The virtual machine is not run under the thread sanitizer, which cannot follow it.
TEST_P(JavaTableSoak, WhatJavaPutsTheCApiGetsBack) {
  SKIP_IF_SANITIZED();
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunJavaTableSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Java, JavaTableSoak,
                         testing::Values(Mode{"java_plain", false, false, false, 24}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A put of the harness that the servers answer as stored and drop: the C gets must miss its row.
TEST(JavaTableSoakPlant, FindsAJavaPutAnsweredAsStoredAndDropped) {
  SKIP_IF_SANITIZED();
  SoakOptions options = OptionsOf({"java_plant", false, false, false, 25});
  options.plantDroppedRow = true;
  const SoakResult result = RunJavaTableSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |=
        failure.find("the row j/plant, put by the harness and acknowledged at 1, is missing") !=
        std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures) << "\n" << result.summary;
}

}  // namespace
}  // namespace vekt::soak

// The library starts once per process and never stops, so every test gets a process and a sandbox
// of its own, whether ctest or a person runs the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

bool RunInChild(const std::string& name) {
  const ProgramResult result =
      RunProgram({"/proc/self/exe", "--gtest_brief=1", "--gtest_filter=" + name});
  const bool skipped = result.output.find("[  SKIPPED ]") != std::string::npos;
  if (result.status != 0) fputs(result.output.c_str(), stdout);
  printf("%-7s %s\n", result.status != 0 ? "FAILED" : skipped ? "skipped" : "ok", name.c_str());
  fflush(stdout);
  return result.status == 0;
}

class OneProcessPerTest : public testing::EmptyTestEventListener {
  // The filter has been applied by now. A repeated run repeats the children, since a test cannot
  // run twice in one process; a negative count repeats until a round fails.
  void OnTestProgramStart(const testing::UnitTest& all) override {
    const int repeat = GTEST_FLAG_GET(repeat);
    if (all.test_to_run_count() <= 1 && repeat == 1) return EnterSandbox();
    int failed = 0, ran = 0;
    for (int round = 0; repeat < 0 ? failed == 0 : round < repeat; ++round) {
      for (int s = 0; s < all.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *all.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
          const testing::TestInfo& test = *suite.GetTestInfo(t);
          if (!test.should_run()) continue;
          failed += !RunInChild(std::string(suite.name()) + "." + test.name());
          ++ran;
        }
      }
    }
    printf("%d of %d tests failed\n", failed, ran);
    fflush(stdout);
    _exit(failed != 0);
  }
};

}  // namespace
}  // namespace vekt::test

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  // A death test's child gets no events, and is inside its parent's sandbox already.
  testing::UnitTest::GetInstance()->listeners().Append(new vekt::test::OneProcessPerTest);
  return RUN_ALL_TESTS();
}

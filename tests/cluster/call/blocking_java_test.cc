#include <gmock/gmock.h>

#include <string>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace {

// A blocking thread that ran a step in Java and then ended, idle, left the virtual machine: one
// that ends attached stays a live Java thread for as long as the machine runs.
TEST(BlockingThreads, ThatRanJavaLeaveTheMachineWhenTheyEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot follow a virtual machine";
#endif
  // The machine takes faults on purpose, which no sanitizer may take for a crash.
  const auto result = vekt::test::RunProgram(
      {"sh", "-c", "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:handle_segv=0 \"$0\" 2>&1",
       vekt::test::BuildDir() + "/bin/blocking_java"});
  EXPECT_THAT(result.output, testing::HasSubstr("ran in java: yes\n"));
  EXPECT_THAT(result.output, testing::HasSubstr("alive after its end: no\n"));
  EXPECT_EQ(result.status, 0);
}

}  // namespace

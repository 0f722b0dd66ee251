/*
 * Checks that child programs see the files a test puts under its home directory, and that an
 * isolated test runs as root with its own mounts and network address.
 */
#include "tests/support/sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

TEST(Sandbox, ChildrenShareTheInstallDirectory) {
  PutFile(HomeDir() + "/conf/mark", "here");
  // The child's shell expands the variable, so it must reach the child's environment.
  EXPECT_EQ(RunProgram({"sh", "-c", "cat $VEKT_HOME/conf/mark"}).output, "here");
}

TEST(Sandbox, HasItsOwnTmpAndNetworkAndStillSeesTheCheckout) {
  SKIP_UNLESS_ISOLATED();
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_THAT(GetFile("/proc/self/mounts"), testing::HasSubstr("tmpfs /tmp "));
  EXPECT_THAT(GetFile("/proc/net/fib_trie"), testing::HasSubstr(kLocalAddress));
  EXPECT_EQ(access((SourceDir() + "/CMakeLists.txt").c_str(), R_OK), 0);
}

}  // namespace
}  // namespace vekt::test

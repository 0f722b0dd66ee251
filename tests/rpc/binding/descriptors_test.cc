#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// A daemon closes its standard descriptors once it has connected. No descriptor of the library may
// take their numbers: what the process writes to standard error, the library's own trace lines
// among them, would go to a file server as frames, or into a file of ours.
TEST(Descriptors, NoneOfTheLibrarysIsStandardWhenADaemonHasClosedThem) {
  const std::string log = test::MakeTempDir() + "/cluster.log";
  std::optional<MiniCluster> cluster;
  {
    // The cluster's processes name on their standard error each frame that they refuse.
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(file, 0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
    cluster.emplace();
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    close(file);
  }
  cluster->MakeDir("/daemon");
  for (const char* mode : {"stderr", "all"}) {
    SCOPED_TRACE(mode);
    const test::ProgramResult result =
        test::RunProgram({"env", "VEKT_CLIENT_DEBUG_LEVEL=DEBUG", "VEKT_RPCTRACE=9",
                          test::BuildDir() + "/bin/rpc_daemon_program", mode});
    EXPECT_EQ(result.output, "ok\n");
    EXPECT_EQ(result.status, 0);
  }
  std::istringstream said(test::GetFile(log));
  size_t refused = 0;
  std::string first;
  for (std::string line; std::getline(said, line);) {
    for (const char* refusal : {"totalLen bad", "hdrlen bad", "lengths all wrong"}) {
      if (line.find(refusal) == line.npos) continue;
      if (refused++ == 0) first = line;
    }
  }
  EXPECT_EQ(refused, 0u) << "frames the cluster refused, the first: " << first;
}

}  // namespace
}  // namespace vekt::fs

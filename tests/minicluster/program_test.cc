#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <list>
#include <regex>
#include <thread>

#include "base/unique_fd.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

using testing::ContainsRegex;
using testing::MatchesRegex;
using testing::Not;

std::string Program() { return BuildDir() + "/bin/vekt-minicluster"; }

// Runs a shell script in which $0 is the program, with both its outputs captured.
ProgramResult Shell(const std::string& script) {
  return RunProgram({"sh", "-c", "exec 2>&1; " + script, Program()});
}

struct RunningCluster {
  explicit RunningCluster(const std::string& temp) : process({Program()}, {"TMPDIR=" + temp}) {}

  std::vector<pid_t> NodePids() {
    const std::string status = Shell(process.ReadLine() + "; $0 status").output;
    const std::regex pid("pid ([0-9]+)");
    std::vector<pid_t> pids;
    for (std::sregex_iterator it(status.begin(), status.end(), pid), end; it != end; ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }

  Subprocess process;
};

// An orphan may wait a while to be reaped, but has lost its program by then.
bool Runs(pid_t pid) {
  std::error_code error;
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe", error);
}

TEST(Program, RunsACommandThatCanControlTheNodesAndReturnsItsStatus) {
  const ProgramResult result = Shell(R"($0 --zivu 2 --servers 1 --local -- sh -c '
      cat $VEKT_HOME/conf/vekt-clusters.conf
      $0 kill fsrv1 && $0 status | grep fsrv1 && $0 start fsrv1 && $0 status | grep fsrv1
      $0 kill fsrv2
      exit 7' $0)");
  EXPECT_EQ(result.status, 7);
  // The ZIVU nodes at the cluster's own address, the file servers at the one of shared memory.
  EXPECT_THAT(result.output, MatchesRegex("mini secure=false( 127\\.0\\.[0-9.]+:[0-9]+){2}\n"
                                          "fsrv1 +127.0.0.1:[0-9]+ +down\n"
                                          "fsrv1 +127.0.0.1:[0-9]+ +up, pid [0-9]+\n"
                                          "vekt-minicluster: there is no node fsrv2\n"));
  EXPECT_THAT(result.output, Not(ContainsRegex("^mini [^\n]* 127\\.0\\.0\\.1:")));
}

TEST(Program, SaysInOneLineWhatIsWrong) {
  const std::string dir = MakeTempDir();
  for (const std::string& arguments : {std::string("--bogus"),
                                       {"--servers 0"},
                                       {"--zivu x"},
                                       {"--dir"},
                                       {"--"},
                                       {"kill"},
                                       {"status"},
                                       {"--dir /dev/null/x"},
                                       {"--stream"},
                                       {"--stream / -- true"},
                                       {"--stream /s:0"},
                                       {"--stream /s:4096"},
                                       {"--stream /s:"},
                                       {"--stream /s:x4"},
                                       {"--stream :4"},
                                       {"--tier"},
                                       {"--tier cold"},
                                       {"--tier cold:"},
                                       {"--tier :/cold"},
                                       {"--tier cold:cold"},
                                       {"--tier a/b:/cold"},
                                       {"offload"},
                                       {"offload /a /b"},
                                       "--dir " + dir + " -- $0 --dir " + dir}) {
    const ProgramResult result = Shell("$0 " + arguments);
    EXPECT_EQ(result.status, 2) << arguments;
    EXPECT_THAT(result.output, MatchesRegex("vekt-minicluster: [^\n]+\n")) << arguments;
  }
}

TEST(Program, GoesOnWithTheClusterInItsDirectory) {
  const std::string start = "$0 --dir " + MakeTempDir() + "/new";
  ASSERT_EQ(Shell(start + " --servers 5 -- true").status, 0);
  EXPECT_THAT(Shell(start + " -- $0 status").output, ContainsRegex("fsrv5 .* up"));
}

TEST(Program, MakesStreamsThatALaterRunKeeps) {
  const std::string start = "$0 --dir " + MakeTempDir() + "/new --stream /a/s";
  ASSERT_EQ(Shell(start + " -- true").status, 0);
  EXPECT_EQ(Shell(start + " --stream /t -- true").status, 0);
  // What is there is a stream, which holds no entries.
  const ProgramResult inside = Shell(start + " --stream /a/s/x -- true");
  EXPECT_EQ(inside.status, 2);
  EXPECT_THAT(inside.output,
              MatchesRegex("vekt-minicluster: cannot make a stream at /a/s/x: .*\n"));
}

// The volume and the gateway are made once; a later run gives the volume its tier again.
TEST(Program, MakesTieredVolumesWithTheirGatewayAndOffloadsOnlyFiles) {
  const std::string start = "$0 --dir " + MakeTempDir() + "/new --tier cold:/cold";
  ASSERT_EQ(Shell(start + " -- true").status, 0);
  const ProgramResult again = Shell(start + R"( --tier warm:/warm -- sh -c '
      $0 status | grep -c "^gateway .* up"
      $0 offload /cold; $0 offload /warm/none; $0 offload /none/x; exit 0' $0)");
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(
      again.output,
      MatchesRegex("(ClusterConf[^\n]*\n)?1\n"
                   "vekt-minicluster: cannot offload /cold: Operation supported on regular "
                   "files only\n"
                   "vekt-minicluster: cannot offload /warm/none: No such file or directory\n"
                   "vekt-minicluster: cannot offload /none/x: No such file or directory\n"));
}

// A directory and a file of a volume without a tier are refused with one status; the command says
// which it met.
TEST(Program, OffloadSaysWhyItRefusesAFile) {
  const ProgramResult result = Shell(R"($0 --tier cold:/cold -- sh -c '
      "$1" files /cold/f >/dev/null && "$1" files /plain >/dev/null || exit 9
      for path in /cold/f /cold /plain /cold/none; do $0 offload $path; echo $?; done' $0 )" +
                                     BuildDir() + "/bin/hdfs_c_program");
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(
      result.output,
      MatchesRegex("(ClusterConf[^\n]*\n)?0\n"
                   "vekt-minicluster: cannot offload /cold: Operation supported on regular "
                   "files only\n2\n"
                   "vekt-minicluster: cannot offload /plain: Volume is not a tiered volume\\.\n2\n"
                   "vekt-minicluster: cannot offload /cold/none: No such file or directory\n2\n"));
}

// On the service's own port of the cluster's address, in a later run of the same directory too.
TEST(Program, StartsTheHostStatisticsNodeOnItsPort) {
  const std::string start = "$0 --dir " + MakeTempDir() + "/new --volume-commands";
  const std::regex nodes("zivu1 +([0-9.]+):[0-9]+ +up[\\s\\S]*\nhoststats +([0-9.]+):1111 +up");
  for (int run = 0; run < 2; ++run) {
    const ProgramResult result = Shell(start + " -- $0 status");
    EXPECT_EQ(result.status, 0);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.output, found, nodes)) << run << "\n" << result.output;
    EXPECT_EQ(found[1], found[2]) << run;
  }
}

// Each cluster's node at its own address, whose port the other cluster's does not take.
TEST(Program, TwoClustersRunTheirHostStatisticsNodesSideBySide) {
  const ProgramResult result = Shell(
      "$0 --volume-commands -- sh -c '$0 status; $0 --volume-commands -- $0 status' $0 | sort");
  EXPECT_EQ(result.status, 0);
  std::smatch found;
  const std::regex line(
      "hoststats +(127\\.0\\.[0-9.]+):1111 +up[^\n]*\nhoststats +(127\\.0\\.[0-9.]+):1111 +up");
  ASSERT_TRUE(std::regex_search(result.output, found, line)) << result.output;
  EXPECT_NE(found[1], found[2]);
}

// The command has the descriptors that the program was given and none of the cluster's own.
TEST(Program, TheCommandInheritsNoDescriptorOfTheCluster) {
  const std::string list =
      R"sh(for fd in /proc/$$/fd/*; do echo "${fd##*/} $(readlink $fd | sed "s/:.*//")"; done)sh";
  const ProgramResult alone = Shell("sh -c '" + list + "'");
  const ProgramResult under =
      Shell("$0 --secure --tier cold:/cold --stream /s -- sh -c '" + list + "'");
  EXPECT_EQ(under.status, 0);
  EXPECT_EQ(under.output, alone.output);
}

// Another listener on the port: the last line names the port and why the node could not have it.
TEST(Program, SaysThatTheHostStatisticsPortIsInUse) {
  SKIP_UNLESS_ISOLATED();  // The port would be the machine's.
  const fs::UniqueFd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(taken.get(), 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(1111), .sin_addr = {htonl(INADDR_ANY)}};
  if (bind(taken.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
      listen(taken.get(), 1) != 0) {
    GTEST_SKIP() << "cannot listen on port 1111 here: " << strerror(errno);
  }
  const ProgramResult result =
      Shell("$0 --dir " + MakeTempDir() + "/new --volume-commands -- true");
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.output,
              ContainsRegex("\nvekt-minicluster: the volume commands' node cannot listen on "
                            "port 1111: Address already in use\n$"));
}

// A program that holds the UDP port at every address leaves no cluster an address of its own, and
// the refusal says what holds it rather than that the clusters have taken every address.
TEST(Program, SaysThatAProgramHoldsTheAddressesPort) {
  SKIP_UNLESS_ISOLATED();  // The port would be the machine's.
  const fs::UniqueFd taken(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(taken.get(), 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(1111), .sin_addr = {htonl(INADDR_ANY)}};
  if (bind(taken.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    GTEST_SKIP() << "cannot bind UDP port 1111 here: " << strerror(errno);
  }
  const ProgramResult result = Shell("$0 -- true");
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.output, MatchesRegex("vekt-minicluster: UDP port 1111 is taken at every "
                                          "loopback address from 127.0.0.2 to 127.0.255.254, by "
                                          "running clusters or by a program that holds it at "
                                          "every address\n"));
}

TEST(Program, EightRunSideBySideAndLeaveNothingBehind) {
  const std::string temp = MakeTempDir();
  const std::string segments = Shell("cat /proc/sysvipc/shm").output;
  std::list<RunningCluster> clusters;
  for (int i = 0; i < 8; ++i) clusters.emplace_back(temp);
  std::vector<pid_t> nodes;
  for (RunningCluster& cluster : clusters) {
    for (const pid_t pid : cluster.NodePids()) nodes.push_back(pid);
  }
  ASSERT_EQ(nodes.size(), 8 * 4);
  EXPECT_TRUE(std::ranges::all_of(nodes, Runs));

  for (RunningCluster& cluster : clusters) {
    kill(cluster.process.pid(), SIGINT);
    EXPECT_EQ(cluster.process.Wait(), 0);
  }
  EXPECT_TRUE(std::ranges::none_of(nodes, Runs));
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  EXPECT_TRUE(!Isolated() || Shell("cat /proc/sysvipc/shm").output == segments);
}

TEST(Program, NodesDieWithAKilledSupervisor) {
  RunningCluster cluster(MakeTempDir());
  const std::vector<pid_t> nodes = cluster.NodePids();
  ASSERT_EQ(nodes.size(), 4);
  cluster.process.Kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::ranges::any_of(nodes, Runs)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace vekt::test

/*
 * Drives the trace-control program from outside, by running a separate client program against an
 * RPC port of the test process itself. The fixture connects to a mini cluster, then tries this
 * process's listening ports until one answers a request of type 6 with status 0. The test sends
 * its requests to that port and searches the printed answers. Levels, mode, ring size and traced
 * lines carry over from one request to the next, so the order of the steps matters.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/api/fuse/fuse_fixture.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using testing::HasSubstr;

// The TCP ports on which this process listens, found as a tool would: its socket descriptors,
// matched against the kernel's table.
std::vector<int> ListeningPorts() {
  // Socket inodes are kept as text, because the link targets and the kernel's table both give them
  // as decimal text.
  std::set<std::string> sockets;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink writes no terminating zero; passing one byte less than the zeroed array leaves
      // one in place.
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string(target).starts_with("socket:[")) {
        // "socket:[4711]" has 13 characters: skip the 8 of the prefix and keep 13 - 9 = 4, which
        // leaves "4711" without the bracket.
        sockets.insert(std::string(target + 8, strlen(target) - 9));
      }
    }
    closedir(fds);
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds column titles, not a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is a listening socket. The table covers the whole network namespace, so the inode
      // is what limits the result to this process.
      if (state == "0A" && sockets.contains(inode)) {
        // The port stands in hexadecimal after the colon: "0100007F:1F90" gives 0x1F90 = 8080.
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// How many modules the answer lists whose line ends in `level`.
size_t ModulesAt(const std::string& answer, const std::string& level) {
  std::istringstream lines(answer);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The condition adds 0 or 1. An empty `level` ends every line, so it counts all the modules.
    count += line.starts_with("module ") && line.ends_with(level);
  }
  return count;
}

class FuseTraceProgram : public testing::Test {
 protected:
  void SetUp() override {
    init_params_t params = {};
    ASSERT_EQ(fuseInit(nullptr, &params), 0);
    ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &fs, nullptr), 0);
    // A second connect serves the program no second time.
    hdfsFS again = nullptr;
    ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &again, nullptr), 0);
    EXPECT_EQ(hdfsDisconnect(again), 0);
    for (const int candidate : ListeningPorts()) {
      port = candidate;
      // Run is used here and not Ask, since a port of some other service may make the tool fail,
      // and that must only move the search on.
      if (Run({"type=6"}).output.starts_with("status 0")) break;
      port = 0;
    }
    ASSERT_NE(port, 0) << "no port of this process answers";
  }
  // The body runs before the members are destroyed, so the cluster still stands when the handle
  // disconnects.
  ~FuseTraceProgram() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  test::ProgramResult Run(std::vector<std::string> options) const {
    // The program and its port go in front, because the tool takes the port as its first argument
    // and options after it.
    options.insert(options.begin(),
                   {test::BuildDir() + "/bin/fuse_trace_client", std::to_string(port)});
    return test::RunProgram(options);
  }

  // The tool's output for one request.
  std::string Ask(std::vector<std::string> options) const {
    const test::ProgramResult result = Run(std::move(options));
    EXPECT_EQ(result.status, 0);
    return result.output;
  }

  MiniCluster cluster;
  hdfsFS fs = nullptr;
  int port = 0;
};

TEST_F(FuseTraceProgram, AToolSetsLevelsReadsTheSettingsAndPrintsTheTrace) {
  const std::string info = Ask({"type=6"});
  EXPECT_THAT(info, HasSubstr("\nlevels FATAL ERROR WARN INFO DEBUG\n"));
  EXPECT_THAT(info, HasSubstr("\nmodule FuseAPI ERROR\n"));
  EXPECT_THAT(info, HasSubstr("\nmode DEFAULT\n"));
  EXPECT_EQ(ModulesAt(info, ""), 117u);

  const struct {
    std::vector<std::string> request;
    const char* answer;
  } changes[] = {
      {{"type=4", "module=fuseapi", "level=debug"}, "status 0"},
      {{"type=4", "module=NoSuchModule", "level=DEBUG"}, "status 22"},
      {{"type=4", "module=FuseAPI", "level=LOUD"}, "status 22"},
      {{"type=2", "mode=NULL"}, "status 22"},
      {{"type=3", "size=0"}, "status 22"},
      {{"type=3", "size=4194304"}, "status 22"},  // 4 GiB does not fit the ring's size.
      {{"type=3", "size=4194305"}, "status 22"},  // Nor 4 GiB + 1 KiB, which 32 bits wrap to 1 KiB.
      {{"type=8", "slowops=250"}, "status 0"},
      {{"type=9"}, "status 0"},  // No such operation: nothing changes.
      {{"type=0"}, "status 0"},
      {{"proc=2", "type=6"}, "rpc "},  // Refused.
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.request[0] + " " + c.request.back());
    // Only the start is compared: a refused call prints "rpc " with an error number, and the
    // number is left open.
    EXPECT_TRUE(Ask(c.request).starts_with(c.answer));
  }
  // The change named the module in lower case, yet FuseAPI shows it; the refused level LOUD, sent
  // later, has not disturbed it.
  const std::string after = Ask({"type=6"});
  EXPECT_THAT(after, HasSubstr("\nmodule FuseAPI DEBUG\n"));
  EXPECT_THAT(after, HasSubstr("\nslowops 250\n"));

  ASSERT_THAT(Ask({"type=2", "mode=Continuous"}), HasSubstr("status 0"));
  ASSERT_THAT(Ask({"type=3", "size=2048"}), HasSubstr("status 0"));
  const std::string changed = Ask({"type=6"});
  EXPECT_THAT(changed, HasSubstr("\nmode CONTINUOUS\n"));
  // A size is asked in KiB and reported in bytes: 2048 * 1024 = 2097152.
  EXPECT_THAT(changed, HasSubstr("\nsize 2097152\n"));
  ASSERT_THAT(Ask({"type=2", "mode=default"}), HasSubstr("status 0"));
  EXPECT_THAT(Ask({"type=6"}), HasSubstr("\nmode DEFAULT\n"));

  ASSERT_THAT(Ask({"type=4", "module=all", "level=WARN"}), HasSubstr("status 0"));
  EXPECT_EQ(ModulesAt(Ask({"type=6"}), " WARN"), 117u);
  // DEFAULT is no level of its own: it brings back ERROR, which FuseAPI had at the start, in place
  // of both DEBUG and WARN.
  ASSERT_THAT(Ask({"type=4", "module=all", "level=DEFAULT"}), HasSubstr("status 0"));
  EXPECT_THAT(Ask({"type=6"}), HasSubstr("\nmodule FuseAPI ERROR\n"));

  // What this process traced reaches the tool, the daemon's own lines among it, and a print
  // is never more than 64 KiB.
  // More text than one print may carry.
  for (int i = 0; i < 1500; ++i) fuseLogging(0, 320, 1, "%0100d", i);
  // Traced after the 1500 long lines, which alone make 150000 characters, so it is found only if a
  // limited print keeps the newest text.
  fuseLogging(0, 321, 1, "a line of the daemon's %d", 42);
  // The call fails on its null handle, and the line that the library traces about it is the "Null
  // fs" looked for below.
  EXPECT_EQ(fusePopulateUserInfo(nullptr, 1, 1, 0), -1);
  // Asks for 128 KiB, twice the limit, with more than that limit traced, so the limit and not the
  // request bounds the answer.
  const std::string printed = Ask({"type=7", "size=128"});
  EXPECT_THAT(printed, HasSubstr("a line of the daemon's 42"));
  EXPECT_THAT(printed, HasSubstr("Null fs"));
  // "\ntrace " has 7 characters, so `at` is the first digit of the length, and stoul stops at the
  // line's end.
  const size_t at = printed.find("\ntrace ") + 7;
  EXPECT_LE(std::stoul(printed.substr(at)), 65536u);

  EXPECT_THAT(Ask({"type=5"}), HasSubstr("status 0"));
  // The same line was found before the request of type 5, so its absence shows that the request
  // emptied the trace.
  EXPECT_THAT(Ask({"type=7", "size=64"}), testing::Not(HasSubstr("Null fs"))) << "emptied";
}

}  // namespace
}  // namespace vekt::fs

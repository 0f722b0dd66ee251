// An embedding server of our own drives the library through its tables against a mini cluster.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// 16 MiB of large pages: 128 pages of 128 KiB.
constexpr const char* kPages = "VEKT_CLIENT_ADDITIONAL_SHMEM=16777216";

test::ProgramResult Serve(const std::string& arguments) {
  std::string command = kPages;
  command.append(" \"$0\" \"$1\" ").append(arguments);
  return test::RunProgram({"sh", "-c", command, test::BuildDir() + "/bin/embed_server",
                           test::BuildDir() + "/lib/libvektclient.so"});
}

TEST(Embedding, WithoutExecutorThreadsEveryRequestEndsAtOnceWithEsrch) {
  MiniCluster cluster;
  const test::ProgramResult result = Serve("noexec");
  EXPECT_EQ(result.output, "ok\n");
}

TEST(Embedding, RefusesBadHandlesPointersAndValuesOnTheCallersThread) {
  MiniCluster cluster;
  const test::ProgramResult result = Serve("refusals");
  EXPECT_EQ(result.output, "ok\n");
}

// Seeded: a failure prints the seed that repeats it.
TEST(Embedding, ARandomMixOfEntriesAgreesWithTheServersModel) {
  MiniCluster cluster;
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(seed);
    std::string arguments = "mix ";
    arguments.append(seed).append(" 300");
    const test::ProgramResult result = Serve(arguments);
    EXPECT_EQ(result.output, "ok\n");
  }
}

// The write requests are held until every write has been handed over, so that the callbacks
// beyond the limit must wait for the file's writes to drain.
TEST(Embedding, HandedOverWritesBeyondTheLimitWaitAndAllLand) {
  MiniCluster cluster;
  const MiniCluster::Gate held = cluster.On(FileWriteMCProc).HoldReply();
  const std::string mark = test::HomeDir() + "/issued";
  auto server = std::async(std::launch::async, [&] { return Serve("burst " + mark); });
  held.WaitFor(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.Open();
  EXPECT_EQ(server.get().output, "ok\n");
}

}  // namespace
}  // namespace vekt::fs

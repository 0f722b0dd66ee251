#include "cluster/referral_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cluster/client_threads.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

TEST(ReferralMonitor, PassesNamesVerbatimAndDoesNotWaitForAHungProgram) {
  const std::string program = test::HomeDir() + "/server/getexportsinfo";
  test::PutFile(program, "#!/bin/sh\necho \"$2 $3\" >$1.new; mv $1.new $1; exec sleep 1000\n");
  chmod(program.c_str(), 0755);
  std::vector<Referral> referrals(20, {"n", "1.1.1.1,2.2.2.2"});
  referrals[0].name = "a b;$(c)";
  SetReferralInfoPointers(referrals);

  const std::string info = test::MakeTempDir() + "/exports";
  ClientThreads threads;
  ASSERT_EQ(StartReferralMonitor(threads, info), 0);
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(info); }));
  threads.StopAll();

  std::string expected = "30 a b;$(c),1.1.1.1";
  for (int i = 1; i < 16; ++i) expected += ",n,1.1.1.1";
  EXPECT_EQ(test::GetFile(info), expected + "\n");
  EXPECT_EQ(StartReferralMonitor(threads, info), ESHUTDOWN);
}

}  // namespace
}  // namespace vekt::fs

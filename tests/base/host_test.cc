/*
 * Checks the readers of network, process and FIPS state, the GUID maker and the shared library
 * helpers. The system readers are fed through files planted under a temporary root, so a test sets
 * what sysfs or procfs says and then calls the reader. Several tests rewrite one file between
 * calls and so need each call to read it afresh.
 */
#include "base/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/guid.h"
#include "base/shared_library.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using test::PutFile;

// The root outlives the fixture object, so the destructor must reset it or later tests would still
// look in this test's directory.
class FakeSystem : public ::testing::Test {
 protected:
  FakeSystem() { SetSystemRoot(test::MakeTempDir()); }
  ~FakeSystem() override { SetSystemRoot(""); }
};

TEST_F(FakeSystem, InterfaceState) {
  // Members left out of a row are false, so "1\n" means connected but not operational. Each text
  // goes into both files; "upper\n" begins like "UP\n" yet must not count as operational.
  const struct {
    const char* text;
    bool connected, operational;
  } kCases[] = {{"1\n", true}, {"0\n"}, {"", true}, {"UP\n", true, true}, {"upper\n", true}};
  EXPECT_FALSE(IsConnected("eth0") || IsOperational("eth0"));
  for (const auto& c : kCases) {
    PutFile(SystemPath("/sys/class/net/eth0/carrier"), c.text);
    PutFile(SystemPath("/sys/class/net/eth0/operstate"), c.text);
    EXPECT_EQ(IsConnected("eth0"), c.connected) << c.text;
    EXPECT_EQ(IsOperational("eth0"), c.operational) << c.text;
  }
}

TEST_F(FakeSystem, TheMachinesMacAddressNeedsACarrier) {
  SKIP_UNLESS_ISOLATED();  // There, "lo" has the one address that is not loopback.
  uint8_t mac[6];
  PutFile(SystemPath("/sys/class/net/lo/address"), "02:42:AC:11:00:ff\n");
  PutFile(SystemPath("/sys/class/net/lo/carrier"), "0\n");
  EXPECT_EQ(GetOneMacAddress(mac, sizeof(mac)), -1);
  PutFile(SystemPath("/sys/class/net/lo/carrier"), "1\n");
  ASSERT_EQ(GetOneMacAddress(mac, sizeof(mac)), 0);
  EXPECT_THAT(mac, ::testing::ElementsAre(0x02, 0x42, 0xac, 0x11, 0x00, 0xff));
}

TEST_F(FakeSystem, ProcessFigures) {
  VMInfo info;
  EXPECT_EQ(GetVMInfo(&info), ENOENT);
  // The process name holds a decoy "VmData: 1", which a search not bound to the start of a line
  // would take. The real VmData does not fit in 32 bits.
  PutFile(SystemPath("/proc/" + std::to_string(getpid()) + "/status"),
          "Name:\tVmData: 1\nVmRSS:\t    2048 kB\nVmData:\t5000000000 kB\n");
  ASSERT_EQ(GetVMInfo(&info), 0);
  EXPECT_EQ(info.vmRSS, 2048);
  EXPECT_EQ(info.vmData, 5'000'000'000);

  // The command name itself holds ") ", so fields can be counted only from the last parenthesis.
  // The text stops at field 3, and the missing start time reads as 0.
  std::string stat = "1 (a) b) S";
  PutFile(SystemPath("/proc/self/stat"), stat);
  EXPECT_EQ(GetProcessStartTime(), 0);
  // Each further field holds its own number, so the result 22 proves that field 22 was read.
  for (int field = 4; field < 30; ++field) stat += " " + std::to_string(field);
  PutFile(SystemPath("/proc/self/stat"), stat);
  EXPECT_EQ(GetProcessStartTime(), 22);
}

TEST(NodeProperties, FipsOnlyWhenTheFileSaysSo) {
  EXPECT_FALSE(GetNodeIsFips());
  // The last row is the accepted content with one byte more: a matching beginning is not enough.
  for (auto [bytes, fips] : {std::pair{"\x08\x01", true}, {"", false}, {"\x08\x01\xff", false}}) {
    PutFile(test::HomeDir() + "/server/data/nodeProperties", bytes);
    EXPECT_EQ(GetNodeIsFips(), fips);
  }
}

TEST(Guid, IsDistinctDatedAndLeavesTheHostsGeneratorAlone) {
  // Seeding twice with 1 makes the rand() at the end repeat `expected`, unless making GUIDs drew
  // from or reseeded the C generator.
  srand(1);
  const int expected = rand();
  srand(1);
  const uint64_t start = time(nullptr);
  GUID first, second;
  GenerateGuid(&first);
  GenerateGuid(&second);
  EXPECT_NE(first.id64[0], second.id64[0]);
  // The bits above the low 24 hold the time in seconds, allowed to differ by 120.
  EXPECT_NEAR(first.id64[1] >> 24, start, 120);
  EXPECT_THAT(GenerateGuidAsString(),
              ::testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  EXPECT_EQ(rand(), expected);
}

TEST(SharedLibrary, LoadsAndResolvesOrGivesNull) {
  EXPECT_EQ(utils::AppendPath("/opt/lib", "x.so"), "/opt/lib/x.so");
  EXPECT_EQ(utils::AppendPath("/opt/lib/", "x.so"), "/opt/lib/x.so");
  EXPECT_EQ(utils::LoadSO("/" + std::string(2000, 'a'), "x.so"), nullptr);
  void* library = utils::LoadSO("", "libm.so.6");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(utils::ResolveFunction(library, "no_such_function"), nullptr);
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(utils::ResolveFunction(library, "sqrt"))(9), 3);
}

}  // namespace
}  // namespace vekt::fs

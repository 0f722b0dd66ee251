// What a program that loads the library gets from it, read from the built file.
#include <gmock/gmock.h>

#include <sstream>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

std::string Library() { return BuildDir() + "/lib/libvektclient.so"; }

bool IsRuntimeName(const std::string& name) {
  // The inline constructor of a nested wire message is ours, though protobuf names it.
  if (name.starts_with("_ZN6google8protobuf5Arena18CreateMaybeMessageIN4vekt")) return false;
  for (const char* prefix : {"_ZNSt", "_ZNKSt", "_ZSt", "_ZTVSt", "_ZTISt", "_ZTSSt", "_ZN9__gnu",
                             "_ZN6google", "_ZNK6google", "_ZTVN6google", "_ZTIN6google"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// A name without our version, or one of the C++ runtime's or protobuf's, would take the place of
// the host program's own copy.
TEST(SharedObject, ExportsOnlyItsOwnNamesAllUnderOneVersion) {
  const ProgramResult listed = RunProgram({"nm", "-D", "--defined-only", Library()});
  ASSERT_EQ(listed.status, 0);
  std::istringstream lines(listed.output);
  int names = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string symbol = line.substr(line.rfind(' ') + 1);
    const size_t at = symbol.find("@@");
    EXPECT_NE(at, std::string::npos) << symbol;
    if (at == std::string::npos) continue;
    ++names;
    EXPECT_EQ(symbol.substr(at), "@@VEKT_1");
    EXPECT_FALSE(IsRuntimeName(symbol.substr(0, at))) << symbol;
  }
  EXPECT_GT(names, 1000);
}

// Its threads run its code until the process ends, so it must stay mapped after a dlclose.
TEST(SharedObject, StaysLoadedAndNamesItsSoname) {
  const ProgramResult dynamic = RunProgram({"readelf", "-d", Library()});
  ASSERT_EQ(dynamic.status, 0);
  EXPECT_THAT(dynamic.output, testing::ContainsRegex("\\(FLAGS_1\\) +Flags: [A-Z ]*NODELETE"));
  EXPECT_THAT(dynamic.output, testing::HasSubstr("Library soname: [libvektclient.so.0]"));
}

}  // namespace
}  // namespace vekt::test

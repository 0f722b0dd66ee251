// The key-value soak plain and secure, for a few seconds with a fixed seed; the environment says
// what it says to the soak (soak_test.cc), and `./dev soak` runs its rounds between the others.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/modes.h"
#include "tests/integration/soak.h"

namespace vekt::soak {
namespace {

class KvSoak : public testing::TestWithParam<Mode> {};

TEST_P(KvSoak, KeepsWhatItAcknowledgedAndScansItInOrder) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunKvSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Stores, KvSoak,
                         testing::Values(Mode{"kv_plain", false, false, false, 61},
                                         Mode{"kv_secure", true, false, false, 62}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// An insert that the servers answer as stored and drop is what the soak exists to find. The
// insert is known by the bytes that it carries and is made before the faults begin, so no timing
// decides whether the soak meets it.
TEST(KvSoakPlant, FindsAnInsertAnsweredAsStoredAndDropped) {
  SoakOptions options = OptionsOf({"kv_plant", false, false, false, 63});
  options.plantDroppedInsert = true;
  const SoakResult result = RunKvSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("key 4294967295 of /kv/w0") != std::string::npos &&
             failure.find("acknowledged") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures) << "\n" << result.summary;
}

}  // namespace
}  // namespace vekt::soak

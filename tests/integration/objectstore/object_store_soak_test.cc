// The object-store soak plain and secure, for a few seconds with a fixed seed; the environment
// says what it says to the soak (soak_test.cc), and `./dev soak` runs its rounds between the
// others.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/modes.h"
#include "tests/integration/soak.h"

namespace vekt::soak {
namespace {

class ObjectStoreSoak : public testing::TestWithParam<Mode> {};

TEST_P(ObjectStoreSoak, EveryBucketAndObjectIsWhereItsCallsLeftIt) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunObjectStoreSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Buckets, ObjectStoreSoak,
                         testing::Values(Mode{"objectstore_plain", false, false, false, 71},
                                         Mode{"objectstore_secure", true, false, false, 72}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A bucket whose completion the file server answers as done and never records is what the soak
// exists to find: the creation succeeds and ZIVU has no such bucket. It is made before the faults
// begin, so no timing decides whether the soak meets it.
TEST(ObjectStoreSoakPlant, FindsABucketAnsweredAsMadeAndDropped) {
  SoakOptions options = OptionsOf({"objectstore_plant", false, false, false, 73});
  options.plantLostBucket = true;
  const SoakResult result = RunObjectStoreSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |=
        failure.find("bucket w0-planted found it gone where it must be there") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures) << "\n" << result.summary;
}

}  // namespace
}  // namespace vekt::soak

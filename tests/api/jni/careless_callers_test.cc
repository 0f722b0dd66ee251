// The natives under a careless Java caller: a null object, or an object of another class where
// the declaration says Object, gets the native's failure for that call alone, and ends nothing.
// Each case runs a virtual machine of its own, as the ids of a class are kept for the process.

#include <gtest/gtest.h>

#include <string>

#include "tests/api/jni/java_run.h"

namespace vekt::fs {
namespace {

std::string Scenario(const char* scenario) {
  const test::ProgramResult result = RunJava({scenario});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  return Marked(result.output);
}

TEST(JavaNativesCareless, ANullObjectIsNoObjectOnceTheIdsOfItsClassExist) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-nulls"), "user 0 | info -1 | default 0 true | result 2\n");
}

TEST(JavaNativesCareless, AnObjectOfAnotherClassFailsOnlyItsOwnCall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-users"),
            "string -1 | user 0 uid=5040 gids= msg=0 | info 22 | string again -1 | int[] -1 | "
            "user again 0 uid=5042 gids= msg=0 | null info -1 | null user 0\n");
}

TEST(JavaNativesCareless, AResultObjectOfAnotherClassIsNotWritten) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-results"),
            "sub 2 5 | plain 13 6 7.8.9 | int[] 0000 | lookalike 0 0 null null | "
            "after 136 4 rest\n");
}

TEST(JavaNativesCareless, ASendsResultsOfAnotherClassGetNoUpcall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-sends"), "22 0 | 22 0 | 22 0 | object[] 22 1 1 22 | typed 22 2 1\n");
}

// Served calls: once a request object gave the ids, objects of other classes, a look-alike among
// them, take no call and are not written; the waiting call goes to the next request object.
TEST(JavaNativesCareless, ARequestObjectOfAnotherClassTakesNoCall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-requests"),
            "first [one] | String true | int[] true | LookalikeRequest true | Object true | "
            "untouched true | next 1 [one, two]\n");
}

}  // namespace
}  // namespace vekt::fs

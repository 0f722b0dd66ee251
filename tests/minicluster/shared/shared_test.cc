#include <gmock/gmock.h>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

TEST(Fixture, WorksWithTheSharedObjectAloneAndListsEachCluster) {
  MiniCluster first, second({.name = "other", .zivus = 2, .servers = 1});
  first.Put("/dir/file", "data");
  EXPECT_EQ(first.Get("/dir/file"), "data");
  EXPECT_FALSE(second.Exists("/dir"));
  EXPECT_THAT(test::GetFile(test::HomeDir() + "/conf/vekt-clusters.conf"),
              testing::MatchesRegex("mini secure=false 127.0.0.2:[0-9]+\n"
                                    "other secure=false( 127.0.0.2:[0-9]+){2}\n"));
}

}  // namespace
}  // namespace vekt::fs

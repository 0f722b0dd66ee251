/*
 * Runs two differently configured clusters in one process and checks that their files stay apart
 * and that the shared list names both.
 */
#include <gmock/gmock.h>

#include <regex>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

TEST(Fixture, WorksWithTheSharedObjectAloneAndListsEachCluster) {
  MiniCluster first, second({.name = "other", .zivus = 2, .servers = 1});
  first.Put("/dir/file", "data");
  EXPECT_EQ(first.Get("/dir/file"), "data");
  EXPECT_FALSE(second.Exists("/dir"));
  // Each at an address of its own.
  const std::string list = test::GetFile(test::HomeDir() + "/conf/vekt-clusters.conf");
  std::smatch found;
  // The match covers the whole list, so further lines fail it. `\2` makes both entries of `other`
  // share one address, leaving only their ports free to differ.
  ASSERT_TRUE(
      std::regex_match(list, found,
                       std::regex("mini secure=false (127\\.0\\.[0-9.]+):[0-9]+\n"
                                  "other secure=false (127\\.0\\.[0-9.]+):[0-9]+ \\2:[0-9]+\n")))
      << list;
  EXPECT_NE(found[1], found[2]);
}

}  // namespace
}  // namespace vekt::fs

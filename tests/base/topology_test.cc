/*
 * Checks how servers and mirrors are ordered by their distance from a client at "/r1/me".
 * Distances come from comparing paths, and the sorting tests build a protobuf message, let
 * Topology reorder it in place and read the paths back. Ties for the nearest place are broken at
 * random, so that test counts outcomes over many runs.
 */
#include "base/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {
namespace {

using ::testing::ElementsAre;
using Paths = std::vector<std::string>;

TEST(Topology, Distance) {
  // Counts the components to climb and descend between two paths: "/r1/h1" to "/r2/h2" is 2 + 2 =
  // 4. Whole components are compared, so "b" and "bc" differ, and a trailing slash adds an empty
  // one. A path without a leading slash is 1000 away.
  const struct {
    const char *a, *b;
    int distance;
  } kCases[] = {
      {"/a/b", "/a/b", 0},     {"/a/b", "/a/b/c", 1}, {"/a/b", "/a/c", 2}, {"/a/b", "/a/bc", 2},
      {"/r1/h1", "/r2/h2", 4}, {"/a/b/", "/a/b", 1},  {"/", "/a", 2},      {"/a/b", "/ab/c", 4},
      {"", "/a", 1000},        {"a/b", "/a/b", 1000},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Topology::GetDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(Topology::GetDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

Paths Sorted(const Paths& active, const Paths& unreachable) {
  zivu::ContainerInfo info;
  for (const auto& path : active) info.add_aservers()->set_topology(path);
  for (const auto& path : unreachable) info.add_unreachableservers()->set_topology(path);
  Topology::SortActiveServers(&info, "/r1/me");
  Paths sorted;
  for (const Server& server : info.aservers()) sorted.push_back(server.topology());
  return sorted;
}

TEST(Topology, UnreachableServersStayLast) {
  // "/r1/me" is at distance 0 and still follows the unknown path "", because being unreachable
  // outweighs distance. Within the unreachable group the nearer one comes first.
  EXPECT_THAT(Sorted({"", "/r2/a", "/r1/b", "/r3/c", "/r1/me"}, {"/r3/c", "/r1/me"}),
              ElementsAre("/r1/b", "/r2/a", "", "/r1/me", "/r3/c"));
  // A server listed only as unreachable is added to the result, and one in both lists appears
  // once.
  EXPECT_THAT(Sorted({"/r3/c"}, {"/r3/c", "/r1/me"}), ElementsAre("/r1/me", "/r3/c"));
  EXPECT_THAT(Sorted({"c", "a", "b"}, {}), ElementsAre("c", "a", "b"));
  EXPECT_THAT(Sorted({}, {}), ElementsAre());
}

TEST(Topology, SpreadsFirstPlaceOverTheNearest) {
  SeedThreadRandom(5);
  std::map<std::string, int> firsts;
  for (int i = 0; i < 900; ++i) ++firsts[Sorted({"/r2/x", "/r1/a", "/r1/b", "/r1/c"}, {})[0]];
  // A fair choice among three gives 300 of 900 with a standard deviation of about 14, so 60 leaves
  // ample room.
  for (const char* path : {"/r1/a", "/r1/b", "/r1/c"}) EXPECT_NEAR(firsts[path], 300, 60) << path;
  EXPECT_EQ(firsts["/r2/x"], 0);
}

TEST(Topology, DropsLaggingMirrorsAndKeepsBothListsAligned) {
  using Mirrors = std::vector<std::pair<std::string, uint64_t>>;
  // Containers and volume properties are parallel lists in which index i describes one mirror.
  // Storing the path in both shows whether they were moved and dropped together.
  const auto sorted = [](const Mirrors& mirrors) {
    zivu::ContainerRootLookupResponse reply;
    for (const auto& [path, time] : mirrors) {
      reply.add_mirrorcontainers()->add_aservers()->set_topology(path);
      auto* properties = reply.add_mirrorvolprops();
      properties->mutable_topology()->set_topologyrestricted(path);
      properties->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(time);
    }
    Topology::SortMirrorContainers(&reply, "/r1/me");
    Paths paths;
    EXPECT_EQ(reply.mirrorcontainers_size(), reply.mirrorvolprops_size());
    for (int i = 0; i < reply.mirrorvolprops_size(); ++i) {
      paths.push_back(reply.mirrorvolprops(i).topology().topologyrestricted());
      EXPECT_EQ(reply.mirrorcontainers(i).aservers(0).topology(), paths.back());
    }
    return paths;
  };
  // The newest time less 3'600'000 is 5'400'000, which is still kept. One millisecond older is
  // dropped, although that mirror is the nearest.
  EXPECT_THAT(
      sorted({{"", 9'000'000}, {"/r1/me", 5'399'999}, {"/r2", 9'000'000}, {"/r1", 5'400'000}}),
      ElementsAre("/r1", "/r2", ""));
  EXPECT_THAT(sorted({{"/a", uint64_t{1} << 63}, {"/b", uint64_t{1} << 63}}), ElementsAre("/a"));
}

}  // namespace
}  // namespace vekt::fs

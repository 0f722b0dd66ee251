// The policy callbacks over a tree of the mini cluster, as the Java policy natives run them.

#include "api/jni/fs/policy_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/namespace/readdir_iter.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

TEST(PolicyIds, SortedAsUnsignedAndDuplicatesRefused) {
  const struct {
    std::vector<int> ids;
    int result;
    std::vector<uint32_t> sorted;
  } kCases[] = {
      {{5, 3, 9}, 0, {3, 5, 9}},      {{4, 7, 4}, EINVAL, {4, 4, 7}}, {{8}, 0, {8}},
      {{-1, 1}, 0, {1, 4294967295u}}, {{2, 2, 2}, EINVAL, {2, 2, 2}},
  };
  for (const auto& c : kCases) {
    std::vector<uint32_t> sorted(c.ids.size());
    EXPECT_EQ(sortAndCheckDuplicatePolicies(c.ids.data(), static_cast<uint32_t>(c.ids.size()),
                                            sorted.data()),
              c.result);
    EXPECT_EQ(sorted, c.sorted);
  }
}

class PolicyWalk : public testing::Test {
 protected:
  PolicyWalk() {
    cluster.MakeDir("/t/b");
    cluster.Put("/t/a", "");
    cluster.Put("/t/b/c", "");
  }

  // Walks /t, the whole tree unless `recursive` is false, and returns the walk's result.
  int Walk(DirEntryCb callback, std::vector<uint32_t> ids, bool recursive = true) {
    SecurityPoliciesCbArg arg{ids.empty() ? nullptr : ids.data(),
                              static_cast<uint32_t>(ids.size())};
    ReaddirIter walk(callback, &arg, recursive);
    return walk.ForEachDirEntry(client.get(), "/t");
  }

  // Each entry's policy ids, "-" for none, in the walk's order.
  std::string Sets() {
    std::string text;
    for (const char* path : {"/t", "/t/a", "/t/b", "/t/b/c"}) {
      const uint32_t composite = cluster.Stat(path).attr.compositepolicyid();
      std::vector<uint32_t> ids;
      if (composite != 0 && client->FillSecurityPolicyIds(composite, &ids) != 0) return "error";
      std::string set;
      for (const uint32_t id : ids) set += (set.empty() ? "" : ",") + std::to_string(id);
      text += (set.empty() ? "-" : set) + " ";
    }
    return text;
  }

  size_t Stores() { return cluster.Count(SetattrSUProc); }

  MiniCluster cluster;
  TestClient client{cluster};
  const uint32_t p1 = cluster.CreatePolicy("p1");
  const uint32_t p2 = cluster.CreatePolicy("p2");
  const uint32_t p3 = cluster.CreatePolicy("p3");
};

TEST_F(PolicyWalk, AddSetAndRemoveStoreOnlyWhatChanges) {
  const std::string one = std::to_string(p1), two = std::to_string(p2);
  const std::string all = one + "," + two + "," + std::to_string(p3);

  ASSERT_EQ(Walk(AddSecurityPoliciesCb, {p2}), 0);
  EXPECT_EQ(Sets(), two + " " + two + " " + two + " " + two + " ");
  ASSERT_EQ(Walk(AddSecurityPoliciesCb, {p1, p3}), 0);
  EXPECT_EQ(Sets(), all + " " + all + " " + all + " " + all + " ");

  // Sets that the entries hold already cost no store.
  cluster.ClearCalls();
  ASSERT_EQ(Walk(AddSecurityPoliciesCb, {p2, p3}), 0);
  ASSERT_EQ(Walk(SetSecurityPoliciesCb, {p1, p2, p3}), 0);
  ASSERT_EQ(Walk(RemoveSecurityPoliciesCb, {7777}), 0);
  EXPECT_EQ(Stores(), 0u);

  ASSERT_EQ(Walk(RemoveSecurityPoliciesCb, {p2, p3}), 0);
  EXPECT_EQ(Sets(), one + " " + one + " " + one + " " + one + " ");
  // Without recursion, only the start.
  ASSERT_EQ(Walk(SetSecurityPoliciesCb, {p2}, /*recursive=*/false), 0);
  EXPECT_EQ(Sets(), two + " " + one + " " + one + " " + one + " ");
  ASSERT_EQ(Walk(SetSecurityPoliciesCb, {}), 0);
  EXPECT_EQ(Sets(), "- - - - ");

  // Nothing to remove from entries without policies: nothing is read or stored.
  cluster.ClearCalls();
  ASSERT_EQ(Walk(RemoveSecurityPoliciesCb, {p1}), 0);
  EXPECT_EQ(Stores(), 0u);
  // Setting on entries without policies always stores, even the empty set.
  ASSERT_EQ(Walk(SetSecurityPoliciesCb, {}), 0);
  EXPECT_EQ(Stores(), 4u);
}

TEST_F(PolicyWalk, ARefusedRequestedPolicyEndsTheWalkAtOnce) {
  cluster.ClearCalls();
  EXPECT_EQ(Walk(AddSecurityPoliciesCb, {p1, 999}), EINVAL);
  EXPECT_EQ(Sets(), "- - - - ");
  EXPECT_EQ(Walk(SetSecurityPoliciesCb, {999}), EINVAL);
  EXPECT_EQ(Stores(), 0u);
}

TEST_F(PolicyWalk, PrintShowsEachPathWithItsPolicyNames) {
  ASSERT_EQ(Walk(AddSecurityPoliciesCb, {p1, p2}, /*recursive=*/false), 0);
  testing::internal::CaptureStdout();
  const int err = Walk(printPolicy, {});
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, 0);
  // In the listing's order, which the cluster decides, but a directory before its entries.
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(printed.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << printed;
  EXPECT_EQ(lines[0], "/t p1,p2");
  EXPECT_LT(std::ranges::find(lines, "/t/b"), std::ranges::find(lines, "/t/b/c"));
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"/t p1,p2", "/t/a", "/t/b", "/t/b/c"}));
}

}  // namespace
}  // namespace vekt::fs

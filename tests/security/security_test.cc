/*
 * Checks that each dispatch instance has its own Security object, which credentials it reports for
 * the process, and how cluster options are parsed and read. Tokens go in through the installed
 * sink and are read back from the Security object, so the sink has to be installed first.
 */
#include "security/security.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <thread>

#include "base/cluster_conf.h"
#include "proto/security.pb.h"

namespace vekt::fs {
namespace {

TEST(Security, EachDispatchInstanceHasOneObject) {
  Security* seen[8];
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads move to instance 3 before asking and even ones keep the default, so eight
      // threads should see two objects.
      if (i % 2 == 1) SetMyCpuQid(CpuQ_FS, 3);
      seen[i] = Security::GetSecurityInstance();
    });
  }
  threads.clear();
  EXPECT_NE(seen[0], seen[1]);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(seen[i], seen[i % 2]);
}

TEST(Security, ProcessCredentialsBeginWithTheAdministratorsGroup) {
  Security& security = *Security::GetSecurityInstance();
  CredentialsMsg creds;
  // The same message is filled twice, so the second round also shows that the old groups are
  // replaced and not added to.
  for (int adminGid : {0, 50}) {
    if (adminGid != 0) security.SetAdminGid(adminGid);
    security.GetProcessCredentials(&creds);
    ASSERT_GE(creds.gids_size(), 2);
    EXPECT_EQ(creds.gids(0), gid_t(adminGid));
    EXPECT_EQ(creds.gids(1), getegid());
    EXPECT_EQ(creds.uid(), getuid());
  }
}

TEST(ClusterOptions, SafeDefaultsAnswerBeforeAnythingIsParsed) {
  const VektClusterOptions options;
  char value[8];
  EXPECT_TRUE(options.IsSecurityEnabled("a"));
  EXPECT_FALSE(options.IsReplayDetectionDisabled("a"));
  EXPECT_FALSE(options.IsKerberosEnabled("a"));
  EXPECT_EQ(options.GetZivuHttpsPort("a"), 7443);
  EXPECT_EQ(options.GetClusterOption("a", "secure", value, sizeof value), EINVAL);
  EXPECT_FALSE(options.IsSecurityEnabled(nullptr));
}

TEST(ClusterOptions, TokensFromTheClusterListAreCheckedAndTheFirstWins) {
  InstallClusterOptionSink();
  // The rows run in order against one cluster: once secure is false, the same value is accepted
  // again but true is refused. 65536 is one past the largest port, and of 8443abc only the leading
  // digits count.
  const std::pair<const char*, int> kTokens[] = {
      {"secure", EINVAL},
      {"foo=bar", EINVAL},
      {"secure=1", EINVAL},
      {"SECURE=FALSE", 0},
      {"secure=false", 0},
      {"secure=true", EINVAL},
      {"zivuHttpsPort=65536", EINVAL},
      {"zivuHttpsPort=-1", EINVAL},
      {"zivuHttpsPort=8443abc", 0},
      {"IPv6Support=false", 0},
      {"IPv6Support=true", 0},
      {"IPv6Support=maybe", EINVAL},
      {"zivuPrincipal=a=b", 0},
  };
  for (const auto& [token, err] : kTokens) {
    EXPECT_EQ(GetClusterOptionSink().ParseClusterOptions("a", token), err) << token;
  }
  const Security& security = *Security::GetSecurityInstance();
  EXPECT_FALSE(security.IsSecurityEnabled("a"));
  // Cluster names keep their case, unlike option names, so "A" still has the default.
  EXPECT_TRUE(security.IsSecurityEnabled("A"));
  EXPECT_EQ(security.GetZivuHttpsPort("a"), 8443);
  EXPECT_EQ(security.GetIntValue("a", IPv6Support), 1);
  char value[4];
  // The value needs four bytes with its terminator.
  EXPECT_EQ(security.GetZivuPrincipal("a", value, 3), ENOMEM);
  ASSERT_EQ(security.GetZivuPrincipal("a", value, 4), 0);
  EXPECT_STREQ(value, "a=b");
}

}  // namespace
}  // namespace vekt::fs

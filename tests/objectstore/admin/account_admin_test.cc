// Accounts made and removed against the mini cluster, checked as it stores them.
#include "objectstore/account/account_admin.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "admin_rig.h"
#include "base/ip_addr.h"

namespace vekt::fs {
namespace {

// The first account made in a fresh cluster gets id 1, and both the root volume's name and its
// path end in that id. The tests that spell out commands or paths depend on making no other
// account first.
constexpr const char* kRoot = "vekt.s3.internal.objectstore.account.1";
constexpr const char* kRootPath = "/var/objstore/domains/primary/accounts/1";

TEST(AccountAdmin, AnAccountLivesInItsDomainsPaths) {
  AccountLayout layout;
  ASSERT_EQ(AccountLayoutOf("primary", 7, &layout), 0);
  EXPECT_EQ(layout.volumeName, "vekt.s3.internal.objectstore.account.7");
  EXPECT_EQ(layout.volumePath, "/var/objstore/domains/primary/accounts/7");
  EXPECT_EQ(layout.metaPath, "/var/objstore/domains/primary/accounts/7/meta");

  // A domain is one component of a path that goes into a command line.
  for (const char* domain : {"", ".", "..", "a/b", "../x", "-force", "a b", "a\tb"}) {
    // The layout goes into a space-separated command line, so "a b" or "a\tb" would end the
    // "-path" value early, and "../x" would climb out of the domains directory. The trace names
    // the domain that failed.
    SCOPED_TRACE(domain);
    EXPECT_EQ(AccountLayoutOf(domain, 7, &layout), EINVAL);
  }
  EXPECT_EQ(AccountLayoutOf(std::string(5000, 'd').c_str(), 7, &layout), EINVAL);  // Not cut.
}

TEST(AccountAdmin, AnAccountIsConfirmedOnceItsVolumeAndEightTablesExist) {
  AdminRig rig;
  // The client reports progress on stderr from within this process, so the capture has to begin
  // before the account is made. A failed assertion in MakeAccount returns from that helper alone,
  // and the test then goes on to its own checks.
  testing::internal::CaptureStderr();
  rig.MakeAccount();
  const std::string progress = testing::internal::GetCapturedStderr();
  rig.CheckRecords({"account", AdminRig::kDomain, AdminRig::kAccount, "--uid", rig.Uid()});

  // The whole argument line is compared as one string, so the order of the options and the double
  // space after the account id count too. Replication 3 and label gold come from the properties
  // that MakeAccount sets.
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_CREATE),
            std::vector<std::string>{std::string("-name ") + kRoot + " -path " + kRootPath +
                                     " -replication 3 -label gold -objectstoreaccountid 1  "
                                     "-tieringenable true -allows3buckets true -s3accountsroot "
                                     "true -allows3wormbuckets false -inlineec false "
                                     "-createparent true -json"});
  const std::string meta = std::string(kRootPath) + "/meta";
  EXPECT_EQ(rig.cluster.List(kRootPath), std::vector<std::string>{"meta"});
  // The array is in creation order, which the call sequence below relies on. List gives names in
  // sorted order, hence the sorted copy for comparing the directory.
  const char* const kTables[] = {"user",   "username_id",  "policies", "policyname_id",
                                 "groups", "groupname_id", "role",     "BucketListTable"};
  std::vector<std::string> sorted(std::begin(kTables), std::end(kTables));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(rig.cluster.List(meta), sorted);
  for (const char* table : kTables) {
    TableAttr attr;
    attr.set_enablesyncput(true);
    // ExpectTable compares serialized bytes, where a flag set to false differs from one left out.
    // AdminRig::Flags leaves a false flag out, so it can't build the attributes expected here.
    attr.set_ismeta(std::string_view(table) != "BucketListTable");  // Present, false on the last.
    rig.ExpectTable(meta + "/" + table, attr, "DefaultCf");
  }

  // The tables in order, and the confirm last of all.
  std::vector<std::string> order;
  // Table names and S3 procedure numbers go into one list, so a single comparison checks how they
  // interleave: an extra S3 call between two tables, or a confirm sent before the eighth, would
  // show up as a mismatch.
  for (const auto& call : rig.cluster.Calls()) {
    if (call.Is(TableCreateProc)) order.push_back(call.As<TableCreateRequest>().name());
    if (call.Is(S3Proc(MiniCluster::Proc::kAny))) order.push_back(std::to_string(call.procedure));
  }
  std::vector<std::string> expected = {"41"};
  expected.insert(expected.end(), std::begin(kTables), std::end(kTables));
  expected.push_back("42");
  EXPECT_EQ(order, expected);
  // Each on a line of its own.
  EXPECT_NE(progress.find("createS3Account, primary::acct\nmount path prefix:/var/objstore\n"),
            progress.npos)
      << progress;
  EXPECT_NE(progress.find("group bame table path:" + meta + "/groupname_id\n"), progress.npos);
  // Where a caller finds the id that ZIVU gave the account.
  EXPECT_NE(progress.find("account:primary::acct meta folder path :" + meta + "\n"), progress.npos);

  // A confirmed account is not made twice.
  ErrorBuffer err;
  EXPECT_EQ(
      rig.client->createS3Account("primary", "acct", {}, rig.argBuf, sizeof(rig.argBuf), err.get()),
      EEXIST);
  EXPECT_EQ(err.text(), "account primary::acct create failed[17]: File exists ");
  // The only name that ZIVU refuses.
  EXPECT_EQ(
      rig.client->createS3Account("primary", "", {}, rig.argBuf, sizeof(rig.argBuf), err.get()),
      EINVAL);
  EXPECT_EQ(err.text(), "account primary:: create failed[22]: Invalid argument ");
}

TEST(AccountAdmin, ACreationThatFailsIsNotConfirmedAndARetryCompletesIt) {
  AdminRig rig;
  S3AccountProperties props;
  // Every attempt passes the same arguments and differs only in the rule or script set before it,
  // so the last one is a true retry of those that failed.
  const auto create = [&](ErrorBuffer& err) {
    return rig.client->createS3Account("primary", "acct", props, rig.argBuf, sizeof(rig.argBuf),
                                       err.get());
  };

  rig.cluster.On(S3Proc(S3AccountCreateInitProc))
      .Once()
      .EditReply<S3AccountCreateInitResponse>([](auto& reply) { reply.clear_aeprops(); });
  ErrorBuffer err;
  EXPECT_EQ(create(err), EINVAL);
  EXPECT_EQ(err.text(),
            "s3 account create failed, account:primary::acct, unable to get get ae props");
  // With no properties in the reply, creation stops before it asks the host for a volume.
  EXPECT_TRUE(rig.host.Commands().empty());

  rig.host.Script(clustermetrics::VOLUME_CREATE, "ERROR");
  EXPECT_EQ(create(err), ENOENT);  // ZIVU then knew no such volume.
  EXPECT_EQ(err.text(),
            "s3 account create failed in volume/table creation, account:primary:acct, err:2");
  // The first two table creations pass and the third fails, once. That leaves two tables under
  // meta, and the error comes back before any confirm is sent.
  rig.cluster.On(TableCreateProc).After(2).Once().Fail(EROFS);
  EXPECT_EQ(create(err), EROFS);
  EXPECT_EQ(rig.cluster.List(std::string(kRootPath) + "/meta").size(), 2u);
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3AccountCreateConfirmProc)), 0u);
  rig.CheckRecords(
      {"account", AdminRig::kDomain, AdminRig::kAccount, "--uid", rig.Uid(), "--unconfirmed"});

  // This attempt meets the volume and the two tables left by the one before and must accept them,
  // adding the other six to reach eight. The confirm count covers the whole test, so 1 also shows
  // that no failed attempt sent one.
  ASSERT_EQ(create(err), 0) << err.text();
  rig.CheckRecords({"account", AdminRig::kDomain, AdminRig::kAccount, "--uid", rig.Uid()});
  EXPECT_EQ(rig.cluster.List(std::string(kRootPath) + "/meta").size(), 8u);
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3AccountCreateConfirmProc)), 1u);

  // A domain that would move the account's paths is refused before ZIVU hears of it.
  rig.cluster.ClearCalls();
  // The calls had to be cleared first, as the count would otherwise include the attempts above.
  EXPECT_EQ(
      rig.client->createS3Account("../x", "acct", props, rig.argBuf, sizeof(rig.argBuf), err.get()),
      EINVAL);
  EXPECT_EQ(rig.cluster.Count(S3Proc(MiniCluster::Proc::kAny)), 0u);
}

struct DeletionRig : AdminRig {
  // The account with three volumes: its root, and those of its plain and WORM buckets.
  DeletionRig() {
    MakeAccount();
    ErrorBuffer err;
    // A constructor can't use the ASSERT macros, so a failed setup is recorded but doesn't stop
    // the test. The first bucket made of each kind brings its volume into being, named after
    // account id 1, with ".worm" added for the second.
    EXPECT_EQ(client->createS3Bucket(nullptr, "plain", kDomain, kAccount, 1, false, 0, nullptr,
                                     argBuf, sizeof(argBuf), err.get()),
              0);
    EXPECT_EQ(client->createS3Bucket(nullptr, "worm", kDomain, kAccount, 1, true, 0, nullptr,
                                     argBuf, sizeof(argBuf), err.get()),
              0);
    // Tests that count calls then see those of the deletion alone, not those of this setup.
    cluster.ClearCalls();
  }
  int Delete(ErrorBuffer& err) {
    return client->deleteS3Account(kDomain, kAccount, argBuf, sizeof(argBuf), err.get());
  }
  bool VolumeExists(const std::string& name) {
    // The cluster is asked by name, whatever the host was told to do. Any nonzero status reads as
    // absent, not just ENOENT.
    return client->getVolumeProperties(name.c_str(), nullptr).status() == 0;
  }

  const std::string plain = "vekt.s3bucketVol.1";
  const std::string worm = "vekt.s3bucketVol.1.worm";
};

std::string RemoveLine(const std::string& volume) {
  return "-name " + volume + " -force true -json";
}

TEST(AccountAdmin, DeletionRemovesTheRootVolumeLastThenConfirms) {
  DeletionRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.Delete(err), 0) << err.text();
  // ZIVU lists the root volume first, as the test with the root flag cleared shows, so deletion
  // must hold it back until the bucket volumes are gone.
  EXPECT_EQ(
      rig.host.Args(clustermetrics::VOLUME_REMOVE),
      (std::vector<std::string>{RemoveLine(rig.plain), RemoveLine(rig.worm), RemoveLine(kRoot)}));
  // This copy is taken before the lookup and the second deletion below, which make S3 calls of
  // their own. The volume list goes to another program and so isn't among the two.
  const auto calls = rig.cluster.Calls(S3Proc(MiniCluster::Proc::kAny));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].procedure, S3AccountRemoveInitProc);
  EXPECT_EQ(calls[1].procedure, S3AccountRemoveConfirmProc);
  EXPECT_FALSE(rig.VolumeExists(kRoot));
  rig.CheckRecords({"no-account", AdminRig::kDomain, AdminRig::kAccount, "1"});

  // The account and its buckets are gone: the name may be taken again.
  S3LookupBucketResponse found;
  // The call returns 0 because an answer arrived; whether the bucket exists is in the reply's
  // status.
  ASSERT_EQ(rig.client->lookupBucket(AdminRig::kDomain, "plain", &found), 0);
  EXPECT_EQ(found.status(), ENOENT);
  EXPECT_EQ(rig.Delete(err), ENOENT);
  EXPECT_EQ(err.text(), "Account remove init failed in client (2)");
}

TEST(AccountAdmin, AFailedVolumeRemovalStopsBeforeTheConfirm) {
  DeletionRig rig;
  // Scripted answers are used up in order: the first removal, of the plain volume, gets OK and the
  // second, of the WORM volume, gets ERROR. The root's turn never comes, hence two commands.
  rig.host.Script(clustermetrics::VOLUME_REMOVE, "OK");
  rig.host.Script(clustermetrics::VOLUME_REMOVE, "ERROR");
  ErrorBuffer err;
  // A volume removal that fails on the host gives a negative code, apart from the positive errno
  // values of the ZIVU steps.
  EXPECT_EQ(rig.Delete(err), -3);
  EXPECT_EQ(err.text(), "Volume remove failed in hoststats");
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_REMOVE).size(), 2u);
  EXPECT_TRUE(rig.VolumeExists(rig.worm));
  EXPECT_TRUE(rig.VolumeExists(kRoot));
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3AccountRemoveConfirmProc)), 0u);

  // The removal can be begun again, and finishes.
  ASSERT_EQ(rig.Delete(err), 0) << err.text();
  rig.CheckRecords({"no-account", AdminRig::kDomain, AdminRig::kAccount, "1"});
  EXPECT_FALSE(rig.VolumeExists(rig.worm));
}

// Two removals of one account: the later finds it gone from ZIVU's volume list once the other
// has confirmed, which ends it with the list's answer.
TEST(AccountAdmin, ARemovalOvertakenByAnotherEndsAtTheVolumeList) {
  DeletionRig rig;
  ErrorBuffer other;
  int otherResult = -1;
  // The hook runs a whole second deletion while the first waits for its list. Once matters: the
  // inner deletion asks for the list too, and would otherwise set off the hook again. All three
  // volume removals are therefore the inner one's, and the list is asked for twice.
  rig.cluster.On(ZivuProc(zivu::AeLookupVolumeListProc)).Once().Before([&](const auto&) {
    otherResult = rig.Delete(other);
  });
  ErrorBuffer err;
  EXPECT_EQ(rig.Delete(err), ENOENT);
  EXPECT_EQ(err.text(), "AeVolume list failed in client (2)");
  EXPECT_EQ(otherResult, 0) << other.text();
  EXPECT_EQ(rig.cluster.Count(ZivuProc(zivu::AeLookupVolumeListProc)), 2u);
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_REMOVE).size(), 3u);
  rig.CheckRecords({"no-account", AdminRig::kDomain, AdminRig::kAccount, "1"});
}

TEST(AccountAdmin, AListWithoutItsRootOrWithMoreToComeRemovesNothingItShouldNot) {
  DeletionRig rig;
  const MiniCluster::Proc kList = ZivuProc(zivu::AeLookupVolumeListProc);
  // Acting on a partial list would let the account be confirmed as gone with volumes left over, so
  // a reply with more to come is an error before the first removal.
  rig.cluster.On(kList).Once().EditReply<zivu::AeLookupVolumeListResponse>(
      [](auto& reply) { reply.set_hasmore(true); });
  ErrorBuffer err;
  EXPECT_EQ(rig.Delete(err), EOVERFLOW);
  EXPECT_EQ(err.text(), "AeVolume list failed in client (75)");
  EXPECT_TRUE(rig.host.Args(clustermetrics::VOLUME_REMOVE).empty());

  // No volume flagged as the root: each is removed in the list's order, no removal of a nameless
  // volume follows, and the confirm goes.
  rig.cluster.On(kList).Once().EditReply<zivu::AeLookupVolumeListResponse>([](auto& reply) {
    for (auto& volume : *reply.mutable_volprops()) volume.clear_iss3accountsroot();
  });
  EXPECT_EQ(rig.Delete(err), 0) << err.text();
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3AccountRemoveConfirmProc)), 1u);
  EXPECT_EQ(
      rig.host.Args(clustermetrics::VOLUME_REMOVE),
      (std::vector<std::string>{RemoveLine(kRoot), RemoveLine(rig.plain), RemoveLine(rig.worm)}));

  // A long reason from ZIVU is cut to the buffer.
  rig.cluster.On(S3Proc(S3AccountRemoveInitProc))
      .Answer<S3AccountRemoveInitRequest, S3AccountRemoveInitResponse>([](auto&, auto& reply) {
        // The account is already gone by now, so the rule answers in the server's place. Of the
        // 300 characters, 199 fit in the 200-byte buffer with the NUL, and text() checks that the
        // byte after it is unchanged.
        reply.set_status(EINVAL);
        reply.set_errstring(std::string(300, 'r'));
      });
  EXPECT_EQ(rig.Delete(err), EINVAL);
  EXPECT_EQ(err.text().size(), kObjectStoreErrorLen - 1);
}

// Account removal is the master's: another ZIVU node refuses it, and serves the rest.
TEST(AccountAdmin, OnlyTheZivuMasterRemovesAccounts) {
  MiniCluster cluster({.zivus = 2});
  TestClient client(cluster);
  // Either node may have become master, so the other is picked at run time. Binding to its address
  // directly keeps the client from choosing the node itself.
  const MiniCluster::Node other =
      cluster.NodeNamed(cluster.ZivuMaster() == "zivu1" ? "zivu2" : "zivu1");
  const IpAddr address = IpAddr::FromIpv4(other.ip);
  RpcBinding* binding = client->GetCidCache().BindingTo({&address, 1}, other.port);

  S3AccountRemoveInitRequest init;
  init.set_domainname("primary");
  init.set_accountname("acct");
  S3AccountRemoveInitResponse refused;
  ASSERT_EQ(
      ZivuClient::SendOn(binding, ProgramId::ZivuS3Server, S3AccountRemoveInitProc, init, &refused),
      0);
  // No account was ever made here, and a master answers ENOENT for a missing one. EROFS thus shows
  // that the node refuses for its role before it looks for the account.
  EXPECT_EQ(refused.status(), EROFS);
  S3LookupBucketRequest lookup;
  lookup.set_domainname("primary");
  lookup.set_bucketname("b");
  S3LookupBucketResponse missing;
  ASSERT_EQ(
      ZivuClient::SendOn(binding, ProgramId::ZivuS3Server, S3LookupBucketProc, lookup, &missing),
      0);
  // ENOENT is a real answer to the lookup, unlike the EROFS above: the same node, on the same
  // binding, does serve reads.
  EXPECT_EQ(missing.status(), ENOENT);
}

}  // namespace
}  // namespace vekt::fs

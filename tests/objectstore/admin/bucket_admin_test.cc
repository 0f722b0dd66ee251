// Buckets made and removed against the mini cluster, checked as it stores them.
#include "objectstore/bucket/bucket_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "admin_rig.h"
#include "base/clock.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr const char* kVolume = "vekt.s3bucketVol.1";
constexpr const char* kVolumePath =
    "/var/objstore/domains/primary/accounts/1/bucketVols/vekt.s3bucketVol.1";

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

struct BucketRig : AdminRig {
  BucketRig() { MakeAccount(); }

  int Create(const char* bucket, ErrorBuffer& err, bool* ec = nullptr, bool worm = false,
             const char* parent = nullptr) {
    const uint64_t start = CurrentTimeMillis();
    const int result = client->createS3Bucket(parent, bucket, kDomain, kAccount, 1, worm, 4242, ec,
                                              argBuf, sizeof(argBuf), err.get());
    created.try_emplace(bucket, start, start).first->second.second = CurrentTimeMillis();
    return result;
  }
  // The records checker's arguments for the time within which the calls that made `bucket` ran.
  std::vector<std::string> CreatedWithin(const std::string& bucket) {
    const auto window = created.find(bucket);
    EXPECT_NE(window, created.end()) << bucket;
    if (window == created.end()) return {"--created", "0", "0"};
    return {"--created", std::to_string(window->second.first),
            std::to_string(window->second.second)};
  }
  // The records checker's arguments for a bucket made in `parent`, in the volume `volume` at
  // `volumePath`.
  std::vector<std::string> BucketCheckAt(const std::string& bucket, const std::string& parent,
                                         const std::string& volume, const std::string& volumePath,
                                         const std::vector<std::string>& kind = {}) {
    std::vector<std::string> args = {"bucket", kDomain,   kAccount, bucket,     parent, "--uid",
                                     Uid(),    "--owner", "4242",   "--volume", volume, volumePath};
    args.insert(args.end(), kind.begin(), kind.end());
    for (std::string& arg : CreatedWithin(bucket)) args.push_back(std::move(arg));
    return args;
  }
  // The same for a bucket made where ZIVU placed it, in `volume`.
  std::vector<std::string> BucketCheck(const std::string& bucket,
                                       const std::string& volume = kVolume,
                                       const std::vector<std::string>& kind = {}) {
    const std::string path = "/var/objstore/domains/primary/accounts/1/bucketVols/" + volume;
    return BucketCheckAt(bucket, path, volume, path, kind);
  }
  // The checker's arguments for a bucket that is gone, with its objects in `objects`.
  // With `leftEmpty`, its directory is to stay, emptied.
  static std::vector<std::string> GoneCheck(const std::string& bucket,
                                            const std::vector<std::string>& objects,
                                            bool leftEmpty = false) {
    std::vector<std::string> args = {"no-bucket", kDomain, bucket, kVolumePath};
    if (leftEmpty) args.push_back("--left-empty");
    args.push_back("--gone");
    args.insert(args.end(), objects.begin(), objects.end());
    return args;
  }
  // The objects of a bucket's directory and its tables, which its removal must take.
  std::vector<std::string> BucketObjects(const std::string& bucket) {
    const std::string dir = std::string(kVolumePath) + "/" + bucket;
    std::vector<std::string> fids = {FidText(cluster.Stat(dir).fid)};
    for (const char* table : {"olt", "odt", "f2o"}) {
      fids.push_back(FidText(cluster.Stat(dir + "/" + table).fid));
    }
    return fids;
  }

  int Remove(const char* bucket, ErrorBuffer& err) {
    return client->removeS3Bucket(bucket, kDomain, err.get());
  }
  S3LookupBucketResponse Lookup(const char* bucket) {
    S3LookupBucketResponse reply;
    EXPECT_EQ(client->lookupBucket(kDomain, bucket, &reply), 0);
    return reply;
  }

  // Exactly the bucket's directory and its three tables, as ZIVU and the finish know them.
  void ExpectBucket(const std::string& parent, const std::string& bucket) {
    SCOPED_TRACE(bucket);
    const std::string dir = parent + "/" + bucket;
    const MiniCluster::Entry entry = cluster.Stat(dir);
    EXPECT_EQ(entry.attr.type(), FTDirectory);
    EXPECT_EQ(entry.attr.subtype(), FSTDirS3Bucket);
    EXPECT_EQ(entry.attr.mode() & 07777, 0755u);
    EXPECT_EQ(cluster.List(dir), (std::vector<std::string>{"f2o", "odt", "olt"}));
    ExpectTable(dir + "/olt", Flags(true, true), "oltdef");
    ExpectTable(dir + "/odt", Flags(false, false), "osdef");
    ExpectTable(dir + "/f2o", Flags(true, false), "osdef");

    const S3LookupBucketResponse found = Lookup(bucket.c_str());
    ASSERT_EQ(found.status(), 0);
    const S3BucketProperties& props = found.bucketprops();
    EXPECT_EQ(props.accountname(), kAccount);
    EXPECT_EQ(props.bucketdirfid().SerializeAsString(), entry.fid.SerializeAsString());
    EXPECT_EQ(props.oltfid().SerializeAsString(),
              cluster.Stat(dir + "/olt").fid.SerializeAsString());
    EXPECT_EQ(props.odtfid().SerializeAsString(),
              cluster.Stat(dir + "/odt").fid.SerializeAsString());
    EXPECT_EQ(props.f2ofid().SerializeAsString(),
              cluster.Stat(dir + "/f2o").fid.SerializeAsString());
    EXPECT_EQ(props.owneruid(), 4242u);
    const std::vector<std::string> window = CreatedWithin(bucket);
    EXPECT_GE(props.creationtime(), std::stoll(window[1]));
    EXPECT_LE(props.creationtime(), std::stoll(window[2]));
  }

  // Per bucket, the clock when its first creation began and when its last ended.
  std::map<std::string, std::pair<uint64_t, uint64_t>> created;
};

TEST(BucketAdmin, ABucketGoesWhereZivuSaysAndLeavesNothingWhenRemoved) {
  BucketRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.Create("b1", err), 0) << err.text();

  // ZIVU had no volume for the account's buckets: it was made with the account's properties.
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_CREATE).back(),
            std::string("-name ") + kVolume + " -path " + kVolumePath +
                " -replication 3 -label gold -objectstoreaccountid 1  -tieringenable true "
                "-allows3buckets true -s3accountsroot false -allows3wormbuckets false -inlineec "
                "false -createparent true -json");
  const auto located = rig.cluster.Requests<zivu::GetBucketCreateLocationRequest>(
      ZivuProc(zivu::GetBucketCreateLocationProc));
  ASSERT_EQ(located.size(), 1u);
  EXPECT_EQ(located[0].ecbuckettype(), zivu::GetBucketCreateLocationRequest::NOT_SPECIFIED);
  EXPECT_FALSE(located[0].has_creds());
  EXPECT_EQ(rig.cluster.List(kVolumePath), (std::vector<std::string>{"BucketListTable", "b1"}));
  rig.ExpectTable(std::string(kVolumePath) + "/BucketListTable", AdminRig::Flags(false, false),
                  "DefaultCf");
  rig.ExpectBucket(kVolumePath, "b1");
  rig.CheckRecords(rig.BucketCheck("b1"));
  const auto finishes = rig.cluster.Requests<S3BucketCreateFinishRequest>(S3BucketCreateFinishProc);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].parentfid().SerializeAsString(),
            rig.cluster.Stat(kVolumePath).fid.SerializeAsString());
  EXPECT_FALSE(finishes[0].bucketprops().isinlineec());

  // A second bucket finds the volume and its list.
  ASSERT_EQ(rig.Create("b2", err), 0) << err.text();
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_CREATE).size(), 2u);  // The account's, and one.

  const FidMsg olt = rig.cluster.Stat(std::string(kVolumePath) + "/b1/olt").fid;
  std::vector<std::string> gone = {"no-bucket", AdminRig::kDomain, "b1", kVolumePath, "--gone"};
  for (const std::string& fid : rig.BucketObjects("b1")) gone.push_back(fid);
  ErrorBuffer untouched;
  ASSERT_EQ(rig.Remove("b1", untouched), 0);
  gone.push_back(";");
  for (const std::string& arg : rig.BucketCheck("b2")) gone.push_back(arg);
  rig.CheckRecords(gone);
  EXPECT_THROW(rig.cluster.Table(olt), std::exception);  // The table went with its entry.
  EXPECT_TRUE(untouched.untouched());
  EXPECT_EQ(rig.cluster.List(kVolumePath), (std::vector<std::string>{"BucketListTable", "b2"}));
  EXPECT_EQ(rig.Lookup("b1").status(), ENOENT);
  rig.ExpectBucket(kVolumePath, "b2");

  // Gone from ZIVU, so removing it again costs one lookup.
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Remove("b1", untouched), ENOENT);
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3LookupBucketProc)), 1u);
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3RemoveBucketProc)), 0u);
}

// Each step that fails stops the creation with its error and leaves what it made; the next try
// completes the same bucket. The account's volumes for WORM and for inline erasure-coded buckets
// are made by the cases that need a volume that is not there yet.
TEST(BucketAdmin, AFailureAtAnyStepIsMendedByARetry) {
  BucketRig rig;
  const MiniCluster::Proc kLocation = ZivuProc(zivu::GetBucketCreateLocationProc);
  bool inlineEc = true;
  const struct {
    const char* what;
    std::function<void()> inject;
    int err;
    bool worm = false;
    bool* ec = nullptr;
    const char* suffix = "";  // Of the volume.
  } kCases[] = {
      {"host refuses", [&] { rig.host.Refuse(EPERM); }, -1},
      {"location refused", [&] { rig.cluster.On(kLocation).Once().Fail(EACCES); }, EACCES},
      {"create fails, no volume", [&] { rig.host.Script(clustermetrics::VOLUME_CREATE, "ERROR"); },
       ENOENT, true, nullptr, ".worm"},
      {"bucket list", [&] { rig.cluster.On(TableCreateProc).After(1).Once().Fail(EROFS); }, EINVAL,
       false, &inlineEc, ".iec"},
      // The volume is made, its event table then on the retry.
      {"event table", [&] { rig.cluster.On(TableCreateProc).Once().Fail(EROFS); }, EROFS, true,
       &inlineEc, ".worm.iec"},
      {"directory", [&] { rig.cluster.On(S3CreateBucketDirProc).Once().Fail(EROFS); }, EROFS},
      {"olt", [&] { rig.cluster.On(TableCreateProc).Once().Fail(EROFS); }, EROFS},
      {"odt family", [&] { rig.cluster.On(ColumnFamilyCreateProc).After(1).Once().Fail(EROFS); },
       EROFS},
      {"finish", [&] { rig.cluster.On(S3BucketCreateFinishProc).Once().Fail(EROFS); }, EROFS},
  };
  std::vector<std::string> checks;  // Of every bucket once all are made.
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string bucket = "b" + std::to_string(++n);
    c.inject();
    ErrorBuffer err;
    EXPECT_EQ(rig.Create(bucket.c_str(), err, c.ec, c.worm), c.err);
    rig.host.Refuse(0);
    EXPECT_EQ(rig.Lookup(bucket.c_str()).status(), ENOENT);
    ASSERT_EQ(rig.Create(bucket.c_str(), err, c.ec, c.worm), 0) << err.text();
    rig.ExpectBucket(std::string(kVolumePath) + c.suffix, bucket);
    std::vector<std::string> kind;
    if (c.worm) kind.push_back("--worm");
    if (c.ec != nullptr && *c.ec) kind.push_back("--inline-ec");
    if (!checks.empty()) checks.push_back(";");
    for (const std::string& arg : rig.BucketCheck(bucket, kVolume + std::string(c.suffix), kind)) {
      checks.push_back(arg);
    }
  }
  rig.CheckRecords(checks);
  const std::string volume = std::string(kVolume) + ".worm.iec";
  const auto id = rig.client->getVolumeProperties(volume.c_str(), nullptr).volinfo().volumeid();
  EXPECT_TRUE(rig.cluster.Exists(std::string(VolumeHost::kTierMetaPath) + "/" + std::to_string(id) +
                                 "/fidevent.db"));
}

TEST(BucketAdmin, RefusalsSendNothingAndSayWhy) {
  BucketRig rig;
  rig.cluster.ClearCalls();
  for (const char* name : {".", ".."}) {
    SCOPED_TRACE(name);
    ErrorBuffer err;
    EXPECT_EQ(rig.Create(name, err), EINVAL);
    EXPECT_EQ(err.text(), "InvalidName, . and .. not allowed");
    ErrorBuffer removal;
    EXPECT_EQ(rig.Remove(name, removal), EINVAL);
    EXPECT_EQ(removal.text(), "InvalidName, . and .. not allowed");
  }
  EXPECT_EQ(rig.cluster.Count(S3Proc(MiniCluster::Proc::kAny)), 0u);

  ErrorBuffer err;
  ASSERT_EQ(rig.Create("b", err), 0);
  EXPECT_EQ(rig.Create("b", err), EEXIST);
  EXPECT_EQ(err.text(), "createS3Bucket Failed[b]: BucketExist");

  // A finish that the file server refuses with a long text is cut to the buffer.
  rig.cluster.On(S3BucketCreateFinishProc)
      .Once()
      .Answer<S3BucketCreateFinishRequest, S3BucketCreateFinishResponse>([](auto&, auto& reply) {
        reply.set_status(EIO);
        reply.set_errstring(std::string(300, 'e'));
      });
  ErrorBuffer cut;
  EXPECT_EQ(rig.Create("c", cut), EIO);
  EXPECT_EQ(cut.text().size(), kObjectStoreErrorLen - 1);
  EXPECT_TRUE(cut.text().starts_with("createS3Bucket Failed[c]: sendBucketCreateFinish failed"));

  // A finish that the file server answers with EEXIST is reported so, the bucket made all the same.
  rig.cluster.On(S3BucketCreateFinishProc).Once().Fail(EEXIST);
  ErrorBuffer known;
  EXPECT_EQ(rig.Create("e", known), EEXIST);
  EXPECT_TRUE(known.untouched());
  EXPECT_EQ(rig.cluster.List(std::string(kVolumePath) + "/e"),
            (std::vector<std::string>{"f2o", "odt", "olt"}));

  // ZIVU's own reason for refusing a location is cut the same way, and one that comes with a
  // volume to make stays when the bucket is then made.
  std::string reason(kObjectStoreErrorLen, 'z');
  int status = EACCES;
  rig.cluster.On(ZivuProc(zivu::GetBucketCreateLocationProc))
      .EditReply<zivu::GetBucketCreateLocationResponse>([&](auto& reply) {
        if (status != ENOENT) reply.set_status(status);
        reply.set_errmsg(reason);
      });
  ErrorBuffer refused;
  EXPECT_EQ(rig.Create("d", refused), EACCES);
  EXPECT_EQ(refused.text(), std::string(kObjectStoreErrorLen - 1, 'z'));
  status = ENOENT;
  reason = "make it first";
  ErrorBuffer kept;
  bool inlineEc = true;  // A volume that is not there yet.
  ASSERT_EQ(rig.Create("d", kept, &inlineEc), 0);
  EXPECT_EQ(kept.text(), reason);
}

// An account root volume keeps buckets under "/buckets"; a path that would not fit whole with it
// is refused before anything is made.
TEST(BucketAdmin, AnAccountRootHoldsBucketsInItsBucketsDirectory) {
  BucketRig rig;
  const std::string root = "/var/objstore/domains/primary/accounts/1";
  std::string path = root;
  rig.cluster.On(ZivuProc(zivu::GetBucketCreateLocationProc))
      .EditReply<zivu::GetBucketCreateLocationResponse>([&](auto& reply) {
        reply.set_status(0);
        reply.set_volumename("vekt.s3.internal.objectstore.account.1");
        reply.set_volumepath(path);
      });
  ErrorBuffer err;
  ASSERT_EQ(rig.Create("b", err), 0) << err.text();
  rig.ExpectBucket(root + "/buckets", "b");
  EXPECT_TRUE(rig.cluster.Exists(root + "/BucketListTable"));
  std::vector<std::string> check =
      rig.BucketCheckAt("b", root + "/buckets", "vekt.s3.internal.objectstore.account.1", root);

  // Names short enough to walk, 4087 bytes in all: with "/buckets" and the NUL, 4096. One byte
  // more is refused before any file or table server hears of it.
  const MiniCluster::Proc kFiles(FileServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc kTables(DBServerProgramId, MiniCluster::Proc::kAny);
  path.clear();
  for (int i = 0; i < 40; ++i) path += "/" + std::string(101, 'p');
  path += "/pppppp";
  ASSERT_EQ(path.size(), 4087u);
  rig.cluster.ClearCalls();
  EXPECT_NE(rig.Create("c", err), 0);  // Accepted, but there is no such volume.
  EXPECT_GT(rig.cluster.Count(kFiles) + rig.cluster.Count(kTables), 0u);
  path += "p";
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Create("c", err), EINVAL);
  EXPECT_EQ(rig.cluster.Count(kFiles), 0u);
  EXPECT_EQ(rig.cluster.Count(kTables), 0u);
  for (const char* arg : {";", "no-bucket", AdminRig::kDomain, "c"}) check.push_back(arg);
  check.push_back(root + "/buckets");
  rig.CheckRecords(check);
}

// A parent that the caller names is taken as it is: ZIVU is not asked where buckets go, no volume
// or bucket list is touched, and the bucket is not inline erasure-coded whatever was asked.
TEST(BucketAdmin, AGivenParentIsTakenWithoutAskingZivu) {
  BucketRig rig;
  rig.cluster.MakeDir("/given");
  std::memset(rig.argBuf, 'a', sizeof(rig.argBuf));
  rig.cluster.ClearCalls();
  ErrorBuffer err;
  bool inlineEc = true;
  ASSERT_EQ(rig.Create("g", err, &inlineEc, false, "/given"), 0) << err.text();
  EXPECT_EQ(rig.cluster.Count(ZivuProc(zivu::GetBucketCreateLocationProc)), 0u);
  EXPECT_EQ(rig.host.Commands().size(), 1u);  // The account's volume only.
  EXPECT_EQ(rig.argBuf[0], 'a');
  EXPECT_EQ(rig.cluster.List("/given"), std::vector<std::string>{"g"});
  rig.ExpectBucket("/given", "g");
  const auto finish =
      rig.cluster.Requests<S3BucketCreateFinishRequest>(S3BucketCreateFinishProc).at(0);
  EXPECT_FALSE(finish.bucketprops().isinlineec());
  EXPECT_TRUE(SameFid(finish.parentfid(), rig.cluster.Stat("/given").fid));
}

// Accounts of two domains may share a name. The finish names no domain: the parent's volume,
// made for one account's buckets, tells whose it is. A parent of no account's is taken for the
// account of that name only if it is the only one, and the refusal says why.
TEST(BucketAdmin, AnAccountIsFoundInItsDomainWhenAnotherDomainHasItsName) {
  BucketRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.client->createS3Account("other", AdminRig::kAccount, {}, rig.argBuf,
                                        sizeof(rig.argBuf), err.get()),
            0)
      << err.text();
  const struct {
    const char* domain;
    int id;
    const char* bucket;
    const char* elsewhere;  // The other domain, which must not know the bucket.
  } kCases[] = {{"primary", 1, "p", "other"}, {"other", 2, "o", "primary"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    ErrorBuffer made;
    ASSERT_EQ(
        rig.client->createS3Bucket(nullptr, c.bucket, c.domain, AdminRig::kAccount, c.id, false,
                                   4242, nullptr, rig.argBuf, sizeof(rig.argBuf), made.get()),
        0)
        << made.text();
    const std::string id = std::to_string(c.id);
    EXPECT_TRUE(rig.cluster.Exists(std::string("/var/objstore/domains/") + c.domain + "/accounts/" +
                                   id + "/bucketVols/vekt.s3bucketVol." + id + "/" + c.bucket));
    S3LookupBucketResponse found;
    ASSERT_EQ(rig.client->lookupBucket(c.domain, c.bucket, &found), 0);
    EXPECT_EQ(found.status(), 0);
    EXPECT_EQ(found.bucketprops().accountname(), AdminRig::kAccount);
    ASSERT_EQ(rig.client->lookupBucket(c.elsewhere, c.bucket, &found), 0);
    EXPECT_EQ(found.status(), ENOENT);
  }

  // Nothing is undone: the directory and its tables stay for a later try to take.
  rig.cluster.MakeDir("/given");
  EXPECT_EQ(rig.Create("g", err, nullptr, false, "/given"), EINVAL);
  EXPECT_EQ(err.text(),
            "createS3Bucket Failed[g]: sendBucketCreateFinish failed: error:Invalid argument(22) "
            "errStr: account acct is in more than one domain, and the parent's volume is none of "
            "theirs");
  EXPECT_EQ(rig.cluster.List("/given/g"), (std::vector<std::string>{"f2o", "odt", "olt"}));
  EXPECT_EQ(rig.client->createS3Bucket("/given", "g", "primary", "nobody", 1, false, 4242, nullptr,
                                       rig.argBuf, sizeof(rig.argBuf), err.get()),
            EINVAL);
  EXPECT_TRUE(err.text().ends_with("errStr: no confirmed account nobody")) << err.text();
}

TEST(BucketAdmin, TheErasureCodingAskedForChoosesTheVolume) {
  BucketRig rig;
  bool off = false, on = true;
  const struct {
    const char* bucket;
    bool* ec;
    zivu::GetBucketCreateLocationRequest::ECBucketType kind;
  } kCases[] = {
      {"n", nullptr, zivu::GetBucketCreateLocationRequest::NOT_SPECIFIED},
      {"f", &off, zivu::GetBucketCreateLocationRequest::NON_INLINE_EC},
      {"t", &on, zivu::GetBucketCreateLocationRequest::INLINE_EC},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bucket);
    rig.cluster.ClearCalls();
    ErrorBuffer err;
    ASSERT_EQ(rig.Create(c.bucket, err, c.ec), 0) << err.text();
    const auto asked = rig.cluster.Requests<zivu::GetBucketCreateLocationRequest>(
        ZivuProc(zivu::GetBucketCreateLocationProc));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ecbuckettype(), c.kind);
    const auto finish =
        rig.cluster.Requests<S3BucketCreateFinishRequest>(S3BucketCreateFinishProc).at(0);
    EXPECT_EQ(finish.bucketprops().isinlineec(), c.ec == &on);
  }
  // The inline erasure-coded volume got its event table in its tier's tree.
  const std::string inlineVolume = std::string(kVolume) + ".iec";
  const auto id =
      rig.client->getVolumeProperties(inlineVolume.c_str(), nullptr).volinfo().volumeid();
  const std::string dir = std::string(VolumeHost::kTierMetaPath) + "/" + std::to_string(id);
  EXPECT_EQ(rig.cluster.Stat(dir).attr.mode() & 07777, 0755u);
  rig.ExpectTable(
      dir + "/fidevent.db",
      [] {
        TableAttr attr;
        attr.set_enablesyncput(true);
        return attr;
      }(),
      "DefaultCf");
  rig.ExpectBucket(std::string(kVolumePath) + ".iec", "t");
}

// ZIVU forgets the bucket first: a removal that fails later leaves the directory without a record,
// and a second removal ends at the lookup.
TEST(BucketAdmin, ARemovalThatFailsAfterZivuForgotTheBucketLeavesItsDirectory) {
  BucketRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.Create("b", err), 0);
  std::vector<std::string> tables = rig.BucketObjects("b");
  tables.erase(tables.begin());  // The directory stays.
  rig.cluster.On(RmdirProc).Once().Fail(EROFS);
  EXPECT_EQ(rig.Remove("b", err), EROFS);
  EXPECT_TRUE(rig.cluster.Exists(std::string(kVolumePath) + "/b"));
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Remove("b", err), ENOENT);
  EXPECT_EQ(rig.cluster.Count(RmdirProc), 0u);
  std::vector<std::string> check = BucketRig::GoneCheck("b", tables, true);

  // A server that does not name the parent's container: the bucket's own is taken, as the parent
  // directory of a bucket is in its container. A client of its own asks the server.
  ASSERT_EQ(rig.Create("p", err), 0);
  check.push_back(";");
  for (const std::string& arg : BucketRig::GoneCheck("p", rig.BucketObjects("p"))) {
    check.push_back(arg);
  }
  const FidMsg bucketDir = rig.cluster.Stat(std::string(kVolumePath) + "/p").fid;
  rig.cluster.On(GetattrProc)
      .If<GetattrRequest>(
          [bucketDir](const auto& request) { return SameFid(request.node(), bucketDir); })
      .EditReply<GetattrResponse>(
          [](auto& reply) { reply.mutable_attr()->mutable_parent()->set_cid(0xFFFFFFFF); });
  TestClient other(rig.cluster);
  EXPECT_EQ(other->removeS3Bucket("p", AdminRig::kDomain, err.get()), 0);
  EXPECT_FALSE(rig.cluster.Exists(std::string(kVolumePath) + "/p"));
  rig.cluster.ClearRules();

  // An empty bucket directory goes too: there is nothing for the emptying to remove.
  ASSERT_EQ(rig.Create("e", err), 0);
  check.push_back(";");
  for (const std::string& arg : BucketRig::GoneCheck("e", {rig.BucketObjects("e").front()})) {
    check.push_back(arg);
  }
  for (const char* table : {"olt", "odt", "f2o"}) {
    rig.cluster.Remove(std::string(kVolumePath) + "/e/" + table);
  }
  EXPECT_EQ(rig.Remove("e", err), 0);
  EXPECT_FALSE(rig.cluster.Exists(std::string(kVolumePath) + "/e"));
  rig.CheckRecords(check);
}

// ZIVU forgets the bucket and its answer is lost: the sender's next try finds no such bucket,
// which ends that exchange, and the removal takes the directory with all it holds, as if the
// answer had come. So does a removal whose bucket another took between its lookup and its own
// request.
TEST(BucketAdmin, ARemovalWhoseForgettingWasNotAnsweredStillEnds) {
  BucketRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.Create("b", err), 0);
  const std::string dir = std::string(kVolumePath) + "/b";
  rig.cluster.Put(dir + "/object", "bytes");
  std::vector<std::string> gone = BucketRig::GoneCheck("b", rig.BucketObjects("b"));
  rig.cluster.On(S3Proc(S3RemoveBucketProc)).Once().DropReply();
  EXPECT_EQ(rig.Remove("b", err), 0);
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3RemoveBucketProc)), 2u);
  EXPECT_FALSE(rig.cluster.Exists(dir));
  EXPECT_EQ(rig.Lookup("b").status(), ENOENT);
  rig.CheckRecords(gone);

  // What the request of the plain sender answers for a bucket that is not there.
  S3RemoveBucketResponse reply;
  EXPECT_EQ(rig.client->sendBucketDeleteToZivu(AdminRig::kDomain, AdminRig::kAccount, "b", &reply),
            ENOENT);
}

// The bucket's directory is the entry of its name in its parent, as it stands. A directory found
// there is taken as it is, with its fid, and its removal then takes it with all it holds. A
// symbolic link there is refused at creation: its target would receive the tables, and the removal
// would empty it. A record that names a directory which is not under the bucket's name in its own
// parent is forgotten at removal, and the directory is left whole.
TEST(BucketAdmin, OnlyTheBucketsOwnDirectoryIsTakenOrEmptied) {
  BucketRig rig;
  ErrorBuffer err;
  ASSERT_EQ(rig.Create("first", err), 0) << err.text();  // The volume is there.
  const std::string volume = kVolumePath;
  rig.cluster.Put("/elsewhere/kept/data", "precious");
  rig.cluster.Symlink(volume + "/b", "/elsewhere/kept");
  ErrorBuffer refused;
  EXPECT_EQ(rig.Create("b", refused), ENOTDIR);
  EXPECT_TRUE(refused.text().starts_with("createS3Bucket Failed[b]: TraverseAndCreateDirs failed"))
      << refused.text();
  EXPECT_EQ(rig.Lookup("b").status(), ENOENT);
  EXPECT_EQ(rig.cluster.List("/elsewhere/kept"), std::vector<std::string>{"data"});

  const FidMsg plain = rig.cluster.MakeDir(volume + "/p");
  const FidMsg data = rig.cluster.Put(volume + "/p/data", "kept");
  ASSERT_EQ(rig.Create("p", err), 0) << err.text();
  const MiniCluster::Entry taken = rig.cluster.Stat(volume + "/p");
  EXPECT_TRUE(SameFid(taken.fid, plain));
  EXPECT_NE(taken.attr.subtype(), FSTDirS3Bucket);  // Unchanged.
  EXPECT_EQ(rig.cluster.List(volume + "/p"),
            (std::vector<std::string>{"data", "f2o", "odt", "olt"}));
  EXPECT_TRUE(SameFid(rig.Lookup("p").bucketprops().bucketdirfid(), plain));
  std::vector<std::string> objects = rig.BucketObjects("p");
  objects.push_back(AdminRig::FidText(data));
  ASSERT_EQ(rig.Remove("p", err), 0);
  std::vector<std::string> check = BucketRig::GoneCheck("p", objects);

  // The record names the link's target, which is not named "k" in its parent.
  ASSERT_EQ(rig.Create("k", err), 0) << err.text();
  rig.cluster.Remove(volume + "/k");
  rig.cluster.Symlink(volume + "/k", "/elsewhere/kept");
  const FidMsg target = rig.cluster.Stat("/elsewhere/kept").fid;
  rig.cluster.On(S3Proc(S3LookupBucketProc)).EditReply<S3LookupBucketResponse>([target](auto& r) {
    *r.mutable_bucketprops()->mutable_bucketdirfid() = target;
  });
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Remove("k", err), ENOENT);
  rig.cluster.ClearRules();
  EXPECT_EQ(rig.cluster.Count(S3Proc(S3RemoveBucketProc)), 1u);
  EXPECT_EQ(rig.cluster.Count(RmdirProc), 0u);
  EXPECT_EQ(rig.cluster.Get("/elsewhere/kept/data"), "precious");
  EXPECT_EQ(rig.Lookup("k").status(), ENOENT);
  rig.CheckRecords(check);
}

// ZIVU forgets the bucket before its directory is read, so a directory that is lost or moved never
// keeps the bucket. Nothing is emptied where its parent shows another entry under its name, or
// none.
TEST(BucketAdmin, ABucketWhoseDirectoryIsLostIsStillForgotten) {
  BucketRig rig;
  const std::string volume = kVolumePath;
  TestClient other(rig.cluster);  // Changes the namespace behind the first client's back.
  const auto rename = [&](const std::string& from, const std::string& to) {
    const Fid parent(rig.cluster.Stat(volume).fid);
    ASSERT_EQ(other->Rename(parent, parent, from, to), 0);
  };
  const std::vector<std::string> kTables = {"f2o", "odt", "olt"};
  const struct {
    const char* bucket;
    std::function<void(const FidMsg& dir)> lose;
    int err;
    std::vector<std::pair<std::string, std::vector<std::string>>> left;  // And what each holds.
  } kCases[] = {
      // The server answers a fid that names nothing with ESTALE.
      {"gone", [&](const FidMsg&) { rig.cluster.Remove(volume + "/gone"); }, ESTALE, {}},
      {"unreadable",
       [&](const FidMsg& dir) {
         rig.cluster.On(GetattrProc)
             .If<GetattrRequest>(
                 [dir](const auto& request) { return SameFid(request.node(), dir); })
             .Fail(ENOENT);
       },
       ENOENT,
       {{"unreadable", kTables}}},
      {"moved",
       [&](const FidMsg&) { rename("moved", "moved.away"); },
       ENOENT,
       {{"moved.away", kTables}}},
      {"taken",
       [&](const FidMsg&) {
         rename("taken", "taken.away");
         rig.cluster.MakeDir(volume + "/taken");
       },
       ENOTDIR,
       {{"taken.away", kTables}, {"taken", {}}}},
      // A parent that cannot say what its name is shows no other directory there.
      {"unanswered",
       [&](const FidMsg&) {
         rig.cluster.On(PathWalkPlusProc)
             .If<PathWalkPlusRequest>([](const auto& request) {
               return request.pathcomponents_size() == 1 &&
                      request.pathcomponents(0) == "unanswered";
             })
             .Fail(EIO);
       },
       0,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bucket);
    ErrorBuffer err;
    ASSERT_EQ(rig.Create(c.bucket, err), 0) << err.text();
    const std::vector<std::string> objects = rig.BucketObjects(c.bucket);
    c.lose(rig.cluster.Stat(volume + "/" + c.bucket).fid);
    rig.cluster.ClearCalls();
    EXPECT_EQ(rig.Remove(c.bucket, err), c.err);
    rig.cluster.ClearRules();
    EXPECT_EQ(rig.cluster.Count(S3Proc(S3RemoveBucketProc)), 1u);
    EXPECT_EQ(rig.Lookup(c.bucket).status(), ENOENT);
    for (const auto& [name, holds] : c.left) {
      EXPECT_EQ(rig.cluster.List(volume + "/" + name), holds) << name;
    }
    if (std::ranges::none_of(c.left, [&](const auto& kept) { return kept.first == c.bucket; })) {
      rig.CheckRecords(
          BucketRig::GoneCheck(c.bucket, c.left.empty() ? objects : std::vector<std::string>{}));
    }
  }
}

}  // namespace
}  // namespace vekt::fs

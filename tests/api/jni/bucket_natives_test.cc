// The natives that make and remove a bucket of the object store, run in a real virtual machine
// against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "tests/api/jni/protoc_text.h"
#include "tests/objectstore/admin/volume_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

template <typename Reply>
std::string BucketReplyHex(int status, const std::string& errstring = {}) {
  Reply reply;
  reply.set_status(status);
  if (!errstring.empty()) reply.set_errstring(errstring);
  return HexOf(reply);
}

// A reply always carries its status, the operation's text only with a failure, and a refused
// name gives status 22 and error 22 with no operation run; the name and its parent may take 4095
// bytes together. The stand-in answers for a bucket "b1" that ZIVU knows from the second look-up
// on; its finish and ZIVU's removal are scripted, as the stand-in keeps buckets only of accounts.
TEST(JavaNativesBuckets, RepliesCarryTheStatusAlways) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.MakeDir("/bk");
  const FidMsg dir = cluster.MakeDir("/bk/b1");
  const MiniCluster::Proc lookup(ProgramId::ZivuS3Server, S3LookupBucketProc);
  const MiniCluster::Proc removal(ProgramId::ZivuS3Server, S3RemoveBucketProc);
  cluster.On(lookup)
      .If<S3LookupBucketRequest>(
          [](const S3LookupBucketRequest& request) { return request.bucketname() == "b1"; })
      .After(1)
      .Times(2)
      .Answer<S3LookupBucketRequest, S3LookupBucketResponse>(
          [dir](const S3LookupBucketRequest&, S3LookupBucketResponse& reply) {
            reply.set_status(0);
            *reply.mutable_bucketprops()->mutable_bucketdirfid() = dir;
            reply.mutable_bucketprops()->set_accountname("acct");
          });
  cluster.On(S3BucketCreateFinishProc)
      .Answer<S3BucketCreateFinishRequest, S3BucketCreateFinishResponse>(
          [](const S3BucketCreateFinishRequest&, S3BucketCreateFinishResponse& reply) {
            reply.set_status(0);
          });
  cluster.On(removal).Answer<S3RemoveBucketRequest, S3RemoveBucketResponse>(
      [](const S3RemoveBucketRequest&, S3RemoveBucketResponse& reply) { reply.set_status(0); });

  const std::string longParent = "/" + std::string(4091, 'p');  // With "bkt", 4095 bytes.
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"buckets", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "primary", longParent});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  std::vector<std::string> lines;
  std::istringstream marked(Marked(result.output));
  for (std::string line; std::getline(marked, line);) lines.push_back(line);
  const std::string refused = BucketReplyHex<S3AddBucketResponse>(EINVAL) + " 22";
  ASSERT_EQ(lines.size(), 12u) << result.output;
  EXPECT_EQ(lines[0], "create 0800 -5");  // Success is the status alone, present and 0.
  EXPECT_EQ(lines[1], "create " +
                          BucketReplyHex<S3AddBucketResponse>(
                              EEXIST, "createS3Bucket Failed[b1]: BucketExist") +
                          " -5");
  EXPECT_EQ(lines[2], "create " + refused);  // An empty name,
  EXPECT_EQ(lines[3], "create " + refused);  // a null parent,
  EXPECT_EQ(lines[4], "create " + refused);  // a null name.
  // 4095 bytes reach the operation, which cannot make the path; 4096 do not.
  EXPECT_TRUE(lines[5].starts_with("create 08")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(" -5")) << lines[5];
  EXPECT_NE(lines[5], "create " + BucketReplyHex<S3AddBucketResponse>(EINVAL) + " -5");
  EXPECT_EQ(lines[6], "create " + refused);
  EXPECT_EQ(lines[7], "remove 0800 -5");
  EXPECT_EQ(lines[8], "remove " + BucketReplyHex<S3RemoveBucketResponse>(ENOENT) + " -5");
  EXPECT_EQ(lines[9], "remove " + refused);
  EXPECT_EQ(lines[10], "remove " + refused);
  // No domain is passed as none, which the operation refuses.
  EXPECT_EQ(lines[11], "remove " + BucketReplyHex<S3RemoveBucketResponse>(EINVAL) + " -5");
  // Read by protoc from the definitions alone: success is the status alone, a failure carries
  // its text.
  const auto text = [&](const char* type, const std::string& line) {
    const size_t hex = line.find(' ') + 1;
    return ProtocText(type, "proto/zivus3server.proto",
                      BytesOf(line.substr(hex, line.find(' ', hex) - hex)));
  };
  EXPECT_EQ(text("vekt.fs.S3AddBucketResponse", lines[0]), "status: 0\n");
  EXPECT_EQ(text("vekt.fs.S3AddBucketResponse", lines[1]),
            "status: 17\nerrstring: \"createS3Bucket Failed[b1]: BucketExist\"\n");
  EXPECT_EQ(text("vekt.fs.S3AddBucketResponse", lines[2]), "status: 22\n");
  EXPECT_EQ(text("vekt.fs.S3RemoveBucketResponse", lines[7]), "status: 0\n");
  EXPECT_EQ(text("vekt.fs.S3RemoveBucketResponse", lines[8]), "status: 2\n");
  EXPECT_EQ(cluster.Count(S3BucketCreateFinishProc), 1u);
  EXPECT_EQ(cluster.Count(removal), 1u);
}

// The native names the account by its id alone, with an empty name. Its buckets go where the C
// call, given the name and the id, puts them, and belong to the account of that id, of the two;
// with a parent that the caller names the id goes nowhere, and the bucket is the account's whose
// volume holds the parent. An unknown id, and a parent in no account's volume, are refused with
// the reason.
TEST(JavaNativesBuckets, AnAccountNamedByItsIdAloneGetsItsBuckets) {
  SKIP_IF_SANITIZED();
  SKIP_UNLESS_ISOLATED();
  ManualClock clock;  // The settling after each volume is made passes at once.
  clock.SkipSleeps();
  MiniCluster cluster;
  VolumeHost host(cluster);
  TestClient client(cluster);
  char argBuf[5120] = {};
  char err[512] = {};
  for (const char* account : {"acct", "other"}) {  // Ids 1 and 2.
    ASSERT_EQ(client->createS3Account("primary", account, {}, argBuf, sizeof(argBuf), err), 0)
        << err;
  }
  ASSERT_EQ(client->createS3Bucket(nullptr, "c1", "primary", "acct", 1, false, 4242, nullptr,
                                   argBuf, sizeof(argBuf), err),
            0)
      << err;

  const std::string volume =
      "/var/objstore/domains/primary/accounts/1/bucketVols/vekt.s3bucketVol.1";
  const std::string otherVolume =
      "/var/objstore/domains/primary/accounts/2/bucketVols/vekt.s3bucketVol.2";
  const std::string finishRefused =
      "createS3Bucket Failed[j4]: sendBucketCreateFinish failed: error:Invalid argument(22) "
      "errStr: the finish names no account, and the parent's volume is no confirmed account's";
  const std::string ok = BucketReplyHex<S3AddBucketResponse>(0);
  const struct {
    const char* parent;
    const char* bucket;
    const char* id;
    std::string reply;
    const char* at;       // Where the bucket is made, if it is,
    const char* account;  // and whose it is.
  } kCases[] = {
      {"", "j1", "1", ok, volume.c_str(), "acct"},
      {"", "j2", "9", BucketReplyHex<S3AddBucketResponse>(EINVAL, "no such account"), nullptr,
       nullptr},
      {volume.c_str(), "j3", "1", ok, volume.c_str(), "acct"},
      {"/elsewhere", "j4", "1", BucketReplyHex<S3AddBucketResponse>(EINVAL, finishRefused), nullptr,
       nullptr},
      {"", "j5", "2", ok, otherVolume.c_str(), "other"},
      {volume.c_str(), "j6", "2", ok, volume.c_str(), "acct"},
  };
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  std::vector<std::string> args = {"buckets-by-id",
                                   cluster.name(),
                                   DottedAddress(zivu.ip),
                                   std::to_string(zivu.port),
                                   getVektBuildVersion(),
                                   getVektBuildVersionId(),
                                   "primary"};
  for (const auto& c : kCases) args.insert(args.end(), {c.parent, c.bucket, c.id});
  const test::ProgramResult result = RunJava(args);
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream marked(Marked(result.output));
  std::vector<std::string> lines;
  for (std::string line; std::getline(marked, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(kCases)) << result.output;

  struct Made {
    std::string bucket, parent, account;
  };
  std::vector<Made> made = {{"c1", volume, "acct"}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(lines[i], "create " + c.reply + " -5");  // The result object is not written.
    if (c.at != nullptr) made.push_back({c.bucket, c.at, c.account});
    S3LookupBucketResponse found;
    ASSERT_EQ(client->lookupBucket("primary", c.bucket, &found), 0);
    EXPECT_EQ(found.status(), c.at != nullptr ? 0 : ENOENT);
  }
  for (const Made& m : made) {
    SCOPED_TRACE(m.bucket);
    EXPECT_EQ(cluster.List(m.parent + "/" + m.bucket),
              (std::vector<std::string>{"f2o", "odt", "olt"}));
    S3LookupBucketResponse found;
    ASSERT_EQ(client->lookupBucket("primary", m.bucket.c_str(), &found), 0);
    EXPECT_EQ(found.bucketprops().accountname(), m.account);
    EXPECT_EQ(found.bucketprops().owneruid(), 4242u);
    EXPECT_EQ(found.bucketprops().bucketdirfid().SerializeAsString(),
              cluster.Stat(m.parent + "/" + m.bucket).fid.SerializeAsString());
  }
}

}  // namespace
}  // namespace vekt::fs

// Bucket creation against the same requests sent bare, one after the other, by the services that
// it is built on: what the creation adds to its requests.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/compare.h"
#include "cluster/containers/cid_cache.h"
#include "objectstore/metadata/metadata_requests.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr const char* kDomain = "primary";
constexpr const char* kAccount = "acct";
// The 1 in accounts/1 is the account id, written out by hand, so the path is right only while the
// constructor below gets id 1 from the cluster.
constexpr const char* kVolumePath =
    "/var/objstore/domains/primary/accounts/1/bucketVols/vekt.s3bucketVol.1";

// An account whose bucket volume exists, so that each creation finds it. The cluster is told of
// them directly: no volume command runs.
struct World {
  // Each step builds on the one before, and an early return leaves ready false, which both
  // benchmarks check before they time anything.
  World() {
    S3AccountCreateInitRequest init;
    init.set_domainname(kDomain);
    init.set_accountname(kAccount);
    const MiniCluster::Proc kInit(ProgramId::ZivuS3Server, S3AccountCreateInitProc);
    // Any other id would break the fixed paths and the literal 1 passed as the account id further
    // down.
    if (cluster.Execute<S3AccountCreateInitResponse>(kInit, init).accountid() != 1) return;
    cluster.CreateVolume("vekt.s3.internal.objectstore.account.1",
                         "/var/objstore/domains/primary/accounts/1");
    S3AccountCreateConfirmRequest confirm;
    confirm.set_domainname(kDomain);
    confirm.set_accountname(kAccount);
    const MiniCluster::Proc kConfirm(ProgramId::ZivuS3Server, S3AccountCreateConfirmProc);
    if (cluster.Execute<S3AccountCreateConfirmResponse>(kConfirm, confirm).status() != 0) return;
    cluster.CreateVolume("vekt.s3bucketVol.1", kVolumePath);
    char err[200];
    // One untimed creation proves the setup works, and its result alone decides ready.
    ready = client->createS3Bucket(nullptr, "first", kDomain, kAccount, 1, false, 0, nullptr,
                                   argBuf, sizeof(argBuf), err) == 0;
  }

  // Declared before client, which is built from it, so it is also destroyed after client.
  MiniCluster cluster{{.observe = false}};
  TestClient client{cluster};
  char argBuf[5120] = {};
  bool ready = false;
  // Shared by both benchmarks and never reset, because the library may call a benchmark function
  // several times while it settles on an iteration count. If one run ends with c9, the next name
  // is c10 or r10, so no bucket name repeats.
  int next = 0;
};

// Built on the first call and then shared, so buckets made by one benchmark are still there when
// the other runs.
World& TheWorld() {
  static World world;
  return world;
}

void BM_CreateBucket(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("no account");
  for (auto _ : state) {
    const std::string name = "c" + std::to_string(world.next++);
    char err[200];
    if (world.client->createS3Bucket(nullptr, name.c_str(), kDomain, kAccount, 1, false, 0, nullptr,
                                     world.argBuf, sizeof(world.argBuf), err) != 0) {
      return state.SkipWithError(err);
    }
  }
}
// Wall time is what counts here, and this option also adds the /real_time suffix that the
// comparison at the end looks up.
BENCHMARK(BM_CreateBucket)->UseRealTime();

// The same requests in the same order: the lookup and location at ZIVU, the bucket list's lookup,
// the directory, the parent's open, three tables with their families, and the finish.
int SendBare(VekClient& client, const std::string& name) {
  // Stops at the first non-zero code and returns it. Some replies, such as found and list, are
  // never read: those requests are sent only for their cost.
  ZivuClient& zivu = client.GetCidCache();
  S3LookupBucketRequest lookup;
  lookup.set_domainname(kDomain);
  lookup.set_bucketname(name);
  S3LookupBucketResponse found;
  if (const int err = SendMetadataRequest(zivu, kLookupBucketCall, lookup, &found)) return err;
  zivu::GetBucketCreateLocationRequest locate;
  locate.set_domainname(kDomain);
  locate.set_accountid(1);
  zivu::GetBucketCreateLocationResponse location;
  if (const int err = SendMetadataRequest(zivu, kBucketLocationCall, locate, &location)) {
    return err;
  }
  Fid list;
  if (const int err = client.LookupFid(location.volumepath() + "/BucketListTable", &list)) {
    return err;
  }
  Fid dir;
  // The directory goes under the fixed path while the tables below use the path from the location
  // reply, so both must name the same volume. The chunk size is 256 << 20 = 268435456.
  if (const int err = client.TraverseAndCreateDirs(
          kVolumePath, name,
          {.mode = 0755, .compress = true, .chunkSize = 256 << 20, .isBucketDir = true}, &dir)) {
    return err;
  }
  InodeRef parent;
  if (const int err = client.Open(kVolumePath, &parent, {.failIfNotRegular = false})) return err;
  S3BucketCreateFinishRequest finish;
  // A reference into finish, so the fids that the table loop stores through the pointers in
  // kTables land directly in the message sent at the end.
  S3BucketProperties& props = *finish.mutable_bucketprops();
  dir.CopyTo(props.mutable_bucketdirfid());
  const ParentLookup parentOf = ObjectStore::ParentOf(client, client);
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_compression(FCT_OFF);
  const std::string user = client.userName();
  const struct {
    const char* table;
    const char* family;
    FidMsg* fid;
  } kTables[] = {{"olt", "oltdef", props.mutable_oltfid()},
                 {"odt", "osdef", props.mutable_odtfid()},
                 {"f2o", "osdef", props.mutable_f2ofid()}};
  for (const auto& t : kTables) {
    TableAttr attr;
    attr.set_enablesyncput(true);
    std::string path = location.volumepath();
    // For a bucket r7 the first pass gives the volume path followed by /r7/olt.
    path.append("/").append(name).append("/").append(t.table);
    if (const int err =
            apiCommonCreateTable(client.tableAdmin(), parentOf, path.c_str(), t.fid, user.c_str(),
                                 0644, &attr, nullptr, nullptr, 0, -1, nullptr)) {
      return err;
    }
    // Must follow the table's creation, which is handed t.fid to fill in; the family is then added
    // to that fid.
    if (const int err =
            apiCommonCreateColumnFamily(client.tableAdmin(), *t.fid, t.family, family, nullptr)) {
      return err;
    }
  }
  parent->fattr().fid.CopyTo(finish.mutable_parentfid());
  finish.set_accountname(kAccount);
  finish.set_bucketname(name);
  if (const int err = client.AddCredentials(finish.mutable_creds())) return err;
  S3BucketCreateFinishResponse finished;
  if (const int err =
          client.SendBucketCreateFinish(name.c_str(), parent->fattr().fid, finish, &finished)) {
    return err;
  }
  // The parent is given up here, so its fid has to be read before this. A failed close counts as a
  // failed run.
  return client.Close(std::move(parent), true);
}

void BM_BareBucketRequests(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("no account");
  for (auto _ : state) {
    if (SendBare(*world.client, "r" + std::to_string(world.next++)) != 0) {
      return state.SkipWithError("a request failed");
    }
  }
}
BENCHMARK(BM_BareBucketRequests)->UseRealTime();

// The floor is 1 / 1.2, about 0.83 of the bare speed: if the bare requests take 10 ms, a creation
// may take up to 12 ms.
const Comparison kCreate("bucket creation vs its requests sent bare", "BM_CreateBucket/real_time",
                         "BM_BareBucketRequests/real_time", 1 / 1.2);

}  // namespace
}  // namespace vekt::fs

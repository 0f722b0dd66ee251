// The object-store tables, created against the mini cluster and checked as it stores them.
#include "objectstore/bucket/bucket_tables.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "client/paths/file_info.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// A fresh cluster with an empty bucket directory /vol/b, a client on it and the table code under
// test. Table() reads back what the cluster holds, so the checks do not depend on the code that
// made the tables.
struct Rig {
  Rig() { cluster.MakeDir("/vol/b"); }
  ParentLookup ParentOf() {
    // The lambda keeps `this` and reaches for the client when it is called, so a Rig must stay
    // where it was built for as long as `tables` may use the lookup.
    return [this](const char* path, Fid* parent, VekClntFileAttr* attr) {
      return GetParentFid(client.operator->(), path, parent, attr);
    };
  }

  // What the cluster keeps of the table at `path`: its attributes and families by name.
  struct Stored {
    FidMsg fid;
    AttrMsg attr;
    TableAttr tattr;
    std::map<std::string, ColumnFamilyAttr> families;
  };
  // The path is resolved to a fid first, and the table record is then fetched by that fid. The
  // attributes are stored as serialised bytes and are parsed here so that they can be compared
  // field for field.
  Stored Table(const std::string& path) {
    Stored stored;
    const MiniCluster::Entry entry = cluster.Stat(path);
    stored.fid = entry.fid;
    stored.attr = entry.attr;
    const minicluster::TableRecord record = cluster.Table(entry.fid);
    stored.tattr.ParseFromString(record.attr());
    for (const auto& family : record.families()) {
      ColumnFamilyAttr& attr = stored.families[family.name()];
      attr.ParseFromString(family.attr());
      attr.mutable_schfamily()->clear_name();  // The table layer names the family it sends.
    }
    return stored;
  }

  // The order of these members matters: the client is built on the cluster and the tables on the
  // client, and destruction runs the other way round.
  MiniCluster cluster;
  TestClient client{cluster};
  ObjectStoreTables tables{client->tableAdmin(), *client, *client, ParentOf()};
};

// Only the listed flags are set, and each table has exactly one uncompressed family.
void ExpectTable(Rig& rig, const std::string& path, const FidMsg& fid, bool isMeta, bool isOlt,
                 const std::string& family) {
  SCOPED_TRACE(path);
  const Rig::Stored stored = rig.Table(path);
  EXPECT_EQ(stored.fid.SerializeAsString(), fid.SerializeAsString());
  // The mask keeps the permission bits and drops the file type, which the mode may also carry.
  EXPECT_EQ(stored.attr.mode() & 07777, 0644u);
  EXPECT_EQ(stored.attr.uid(), rig.client->defaultUser().clientUid);
  TableAttr expected;
  // A flag that is not wanted stays unset instead of being set to false: where a field tracks
  // presence, an explicit false is serialised too, and the byte comparison below would then
  // differ.
  if (isMeta) expected.set_ismeta(true);
  if (isOlt) expected.set_isolt(true);
  expected.set_enablesyncput(true);
  EXPECT_EQ(stored.tattr.SerializeAsString(), expected.SerializeAsString());
  ASSERT_EQ(stored.families.size(), 1u);
  // Checked first because at() below throws when the family is absent. A failed ASSERT leaves this
  // helper but not the test that called it.
  ASSERT_TRUE(stored.families.contains(family));
  ColumnFamilyAttr uncompressed;
  uncompressed.mutable_schfamily()->set_compression(FCT_OFF);
  EXPECT_EQ(stored.families.at(family).SerializeAsString(), uncompressed.SerializeAsString());
}

void ExpectBucketTables(Rig& rig, const FidMsg& olt, const FidMsg& odt, const FidMsg& f2o,
                        const std::string& bucket = "/vol/b") {
  // The whole listing is compared, so a stray entry in the bucket fails as well as a missing
  // table.
  EXPECT_EQ(rig.cluster.List(bucket), (std::vector<std::string>{"f2o", "odt", "olt"}));
  ExpectTable(rig, bucket + "/olt", olt, true, true, "oltdef");
  ExpectTable(rig, bucket + "/odt", odt, false, false, "osdef");
  ExpectTable(rig, bucket + "/f2o", f2o, true, false, "osdef");
}

TEST(BucketTables, ABucketGetsItsThreeTablesAndARerunFindsThem) {
  Rig rig;
  FidMsg olt, odt, f2o;
  ASSERT_EQ(rig.tables.createBucketTables("/vol", "b", &olt, &odt, &f2o), 0);
  ExpectBucketTables(rig, olt, odt, f2o);

  // Forgets the calls of the first run, so that the count below belongs to the rerun alone.
  rig.cluster.ClearCalls();
  FidMsg olt2, odt2, f2o2;
  ASSERT_EQ(rig.tables.createBucketTables("/vol", "b", &olt2, &odt2, &f2o2), 0);
  ExpectBucketTables(rig, olt2, odt2, f2o2);  // The same tables, their fids found.
  // The rerun does not look first: it sends a create for each of the three tables and accepts that
  // they exist. CheckAndCreateVolBucketTable, tested below, sends none for a table that is there.
  EXPECT_EQ(rig.cluster.Count(TableCreateProc), 3u);
}

// A failure at any step stops the sequence with its code and leaves what was made; running it
// again completes the bucket.
TEST(BucketTables, AFailureAtAnyStepIsMendedByARetry) {
  const struct {
    minicluster::Proc proc;
    int passed;  // Matching calls let through first.
    // A failed family creation comes after its table was made, so it leaves one table more than a
    // failed table creation at the same count. With one family call let through, the second
    // table's family fails and two tables remain.
    size_t tablesLeft;
  } kCases[] = {
      {TableCreateProc, 0, 0}, {ColumnFamilyCreateProc, 0, 1},
      {TableCreateProc, 1, 1}, {ColumnFamilyCreateProc, 1, 2},
      {TableCreateProc, 2, 2}, {ColumnFamilyCreateProc, 2, 3},
  };
  Rig rig;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.proc.procedure << " after " << c.passed);
    // Each case gets its own directory, b1 to b6, so tables left by one case cannot be counted in
    // the next.
    const std::string bucket = "b" + std::to_string(++n);
    rig.cluster.MakeDir("/vol/" + bucket);
    // After() lets the earlier calls succeed, and Once() spends the rule on a single failure, so
    // the retry below runs without it.
    rig.cluster.On(c.proc).After(c.passed).Once().Fail(EROFS);
    FidMsg olt, odt, f2o;
    EXPECT_EQ(rig.tables.createBucketTables("/vol", bucket, &olt, &odt, &f2o), EROFS);
    EXPECT_EQ(rig.cluster.List("/vol/" + bucket).size(), c.tablesLeft);
    // The retry may meet a table that has no family yet, as after the case
    // {ColumnFamilyCreateProc, 0, 1}. It has to add the family and not just accept the table,
    // which the check for exactly one family confirms.
    ASSERT_EQ(rig.tables.createBucketTables("/vol", bucket, &olt, &odt, &f2o), 0);
    ExpectBucketTables(rig, olt, odt, f2o, "/vol/" + bucket);
  }
}

TEST(BucketTables, AVolumeGetsItsBucketListOnce) {
  Rig rig;
  ASSERT_EQ(rig.tables.CheckAndCreateVolBucketTable("/vol"), 0);
  const Rig::Stored stored = rig.Table("/vol/BucketListTable");
  // Unlike a bucket's olt and f2o, the bucket list is not marked as a meta table; synchronous puts
  // are its sole flag.
  TableAttr expected;
  expected.set_enablesyncput(true);
  EXPECT_EQ(stored.tattr.SerializeAsString(), expected.SerializeAsString());
  ASSERT_EQ(stored.families.size(), 1u);
  EXPECT_TRUE(stored.families.contains("DefaultCf"));

  rig.cluster.ClearCalls();
  ASSERT_EQ(rig.tables.CheckAndCreateVolBucketTable("/vol"), 0);
  // An existing bucket list is found before anything is sent, so a second call costs no creation
  // of either kind.
  EXPECT_EQ(rig.cluster.Count(TableCreateProc), 0u);
  EXPECT_EQ(rig.cluster.Count(ColumnFamilyCreateProc), 0u);

  // A volume path that does not exist fails at the creation, with its error.
  EXPECT_EQ(rig.tables.CheckAndCreateVolBucketTable("/nowhere"), ENOENT);
}

// createDBTable passes the caller's attributes on unchanged and adds no flag of its own. It
// accepts a table that exists, but reports EEXIST for a family that does, where createBucketTables
// takes both as success.
TEST(BucketTables, ACallerTableTakesItsAttributesAndCallsATakenFamilyAFailure) {
  Rig rig;
  TableAttr attr;
  attr.set_ismeta(true);
  TableAces aces;
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_maxversions(1);
  FidMsg fid;
  ASSERT_EQ(rig.tables.createDBTable("/vol/acct", &attr, &aces, "cf", family, &fid), 0);
  const Rig::Stored stored = rig.Table("/vol/acct");
  EXPECT_EQ(stored.fid.SerializeAsString(), fid.SerializeAsString());
  EXPECT_EQ(stored.tattr.SerializeAsString(), attr.SerializeAsString());
  EXPECT_EQ(stored.families.at("cf").SerializeAsString(), family.SerializeAsString());

  FidMsg again;
  EXPECT_EQ(rig.tables.createDBTable("/vol/acct", &attr, &aces, "cf", family, &again), EEXIST);
  EXPECT_EQ(again.SerializeAsString(), fid.SerializeAsString());  // Found before the family.
  // The same path with a new family name succeeds and extends the existing table, which then has
  // two families.
  ASSERT_EQ(rig.tables.createDBTable("/vol/acct", &attr, &aces, "cf2", family, &again), 0);
  EXPECT_EQ(rig.Table("/vol/acct").families.size(), 2u);
}

}  // namespace
}  // namespace vekt::fs

// Creating tables by path and setting object-store attributes, against the mini cluster.
#include "table/ops/table_admin_ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/paths/file_info.h"
#include "file/inode/file_attr.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_admin.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

// Each refused case clears the checks ahead of the one it is meant to fail: "/nowhere/t" has no
// parent, the parent of "/t/inside" is found but is a table, and "/a/b/" gets a directory from the
// substituted lookup, so only its name is left to refuse.
TEST(TableAdminOps, CreateTableChecksParentThenKindThenName) {
  OpsRig rig;
  TableAdmin admin(*rig.client);
  const ParentLookup real = [&](const char* path, Fid* parent, VekClntFileAttr* attr) {
    return GetParentFid(rig.client.get(), path, parent, attr);
  };
  // A lookup that finds a directory whatever the path.
  const ParentLookup anyDirectory = [&](const char*, Fid* parent, VekClntFileAttr* attr) {
    // The path asked for is ignored and "/x" used instead, whose parent is the root, so the caller
    // still gets a real directory's fid and attributes.
    const int err = GetParentFid(rig.client.get(), "/x", parent, attr);
    EXPECT_EQ(attr->fileType, FTDirectory);
    return err;
  };
  // Two split keys cut the table in three: keys before "g", from "g" up to "p", and from "p" on.
  const std::string splits[] = {"g", "p"};
  const StringRef splitKeys[] = {splits[0], splits[1]};
  const struct {
    const char* path;
    const ParentLookup* lookup;
    const StringRef* splitKeys;
    int result;
    size_t tablets;
  } kCases[] = {
      {"/made", &real, nullptr, 0, 1},
      {"/split", &real, splitKeys, 0, 3},
      {"/nowhere/t", &real, nullptr, ENOENT, 0},
      {"/t/inside", &real, nullptr, EINVAL, 0},  // A table is no directory.
      {"/a/b/", &anyDirectory, nullptr, EINVAL, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    rig.cluster.ClearCalls();
    FidMsg fid;
    // The split count is 2 in every case, so null split keys must outweigh it: "/made" passes null
    // with 2 and still gets a single tablet.
    EXPECT_EQ(apiCommonCreateTable(admin, *c.lookup, c.path, &fid, nullptr, 0644, nullptr, nullptr,
                                   c.splitKeys, 2, -1, nullptr),
              c.result);
    // A refusal has to come before the create request is sent, and leaves no fid to compare. Calls
    // were cleared for this case, so the count is its own.
    if (c.result != 0) {
      EXPECT_EQ(rig.cluster.Count(TableCreateProc), 0u);
      continue;
    }
    EXPECT_EQ(rig.cluster.Stat(c.path).fid.cinum(), fid.cinum());
    EXPECT_EQ(rig.cluster.Tablets(fid).size(), c.tablets);
  }
}

TEST(TableAdminOps, ObjectStoreAttributesGoOutOnlyWhenGiven) {
  OpsRig rig;
  TableAdmin admin(*rig.client);
  rig.cluster.ClearCalls();
  EXPECT_EQ(apiCommonUpdateObjectStoreAttrs(admin, rig.tableFid(), ObjectStoreTableAttrs()), 0);
  EXPECT_EQ(rig.cluster.Count(AttrModifyProc), 0u);

  ObjectStoreTableAttrs attrs;
  attrs.set_preparefordeletetimestamp(1234);
  attrs.set_isolt(true);  // Not this call's to set.
  ASSERT_EQ(apiCommonUpdateObjectStoreAttrs(admin, rig.tableFid(), attrs), 0);
  ASSERT_EQ(apiCommonModifyTableAttrOLT(admin, rig.tableFid(), nullptr), 0);
  S3BucketVnInfo versions;
  versions.set_lifecyclevn("l1");
  ASSERT_EQ(apiCommonUpdateS3BucketVn(admin, rig.tableFid(), versions, nullptr), 0);
  // The copy is taken while versions still says "l1", the value just written, so the next call
  // moves the table to "l2" on condition that it still holds "l1".
  S3BucketVnInfo verify = versions;
  versions.set_lifecyclevn("l2");
  ASSERT_EQ(apiCommonUpdateS3BucketVn(admin, rig.tableFid(), versions, &verify), 0);

  // Requests come back in the order of the calls: the object-store attributes, the OLT change,
  // then the versions without and with a value to verify.
  const auto sent = rig.cluster.Requests<AttrModifyRequest>(AttrModifyProc);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].attr().preparefordeletetimestamp(), 1234);
  EXPECT_FALSE(sent[0].attr().has_isolt());
  EXPECT_TRUE(sent[1].attr().isolt());
  EXPECT_FALSE(sent[1].has_verifys3bucketvninfo());
  EXPECT_FALSE(sent[2].has_verifys3bucketvninfo());
  EXPECT_EQ(sent[3].attr().s3bucketvninfo().lifecyclevn(), "l2");
  EXPECT_EQ(sent[3].verifys3bucketvninfo().lifecyclevn(), "l1");
  for (const auto& request : sent) EXPECT_FALSE(request.has_tableaces());

  // The versions moved on since "l1" was read: the change is refused and nothing is changed.
  versions.set_lifecyclevn("l3");
  EXPECT_EQ(apiCommonUpdateS3BucketVn(admin, rig.tableFid(), versions, &verify), ESTALE);
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST(TableAdminOps, FamiliesAreFoundByTheirExactBytes) {
  OpsRig rig({.families = {{1, "default"}, {2, "fam"}}});
  int id = 0;
  // The length bounds the name, not its terminator: 3 bytes of "family" are "fam", which is family
  // 2, while "fa" below finds nothing although "fam" starts with it.
  ASSERT_EQ(apiCommonGetFamilyId(rig.table, "family", 3, &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(apiCommonGetFamilyId(rig.table, "fa", 2, &id), ENOENT);
  const auto name = apiCommonGetFamilyName(rig.table, 1);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name.get(), "default");
  EXPECT_EQ(apiCommonGetFamilyName(rig.table, 9), nullptr);
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// A flush that nobody waited for failed: the table's next flush says so once, sending nothing,
// and the one after it flushes again.
TEST(TableAdminOps, AFailedBackgroundFlushMakesTheNextFlushAnswerEioOnce) {
  OpsRig rig;
  EXPECT_EQ(apiCommonFlushPuts(rig.table), 0);  // Nothing ever buffered.
  RowPut lost("a", TYPE_PUT_ROW);
  lost.Cell("c", "lost");
  std::vector<ApiCommonPut*> rows = {&lost.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  rig.cluster.On(PutProc).Once().Fail(EACCES);
  ASSERT_EQ(FlushRange(rig.table, "a"), 0);  // A read's flush, whose failure nobody hears.
  // The flush returned 0 although its send failed; the count proves that the send took place, so
  // the failure is on record before the next row is put.
  ASSERT_EQ(rig.cluster.Count(PutProc), 1u);

  RowPut kept("b", TYPE_PUT_ROW);
  kept.Cell("c", "kept");
  rows = {&kept.Ready()};
  size_t taken = 0;
  ASSERT_EQ(
      apiCommonPutOrDelete(rows, rig.table, *rig.table.putBuffers, false, false, false, &taken),
      EIO);  // The put learns of it first, and takes the record.
  EXPECT_EQ(taken, 0u);
  // The same row is accepted now, since the EIO above used up the record. The failed send that
  // follows leaves a new one for the flush to report.
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  rig.cluster.On(PutProc).Once().Fail(EACCES);
  ASSERT_EQ(FlushRange(rig.table, "b"), 0);

  EXPECT_EQ(apiCommonFlushPuts(rig.table), EIO);
  // Still the two failed sends of "a" and "b": the flush that answered EIO added none.
  EXPECT_EQ(rig.cluster.Count(PutProc), 2u);
  RowPut later("c", TYPE_PUT_ROW_BUFFERED);
  later.Cell("c", "later");
  rows = {&later.Ready()};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, false, false, false), 0);
  EXPECT_EQ(apiCommonFlushPuts(rig.table), 0);
  // Rows whose send failed are dropped, not sent again by a later flush.
  EXPECT_EQ(rig.Stored("a", 1, "c"), std::nullopt);
  EXPECT_EQ(rig.Stored("b", 1, "c"), std::nullopt);
  EXPECT_EQ(rig.Stored("c", 1, "c"), "later");
}

// The table's last update time is the latest put time that a reply gave, not the last one.
TEST(TableAdminOps, TheLastUpdateTimeIsTheLatestPutTimeReported) {
  OpsRig rig;
  EXPECT_EQ(apiCommonGetLastUpdateTime(rig.table), 0u);
  for (const uint64_t putTime : {5000u, 3000u, 7000u}) {
    SCOPED_TRACE(putTime);
    RowPut put("k" + std::to_string(putTime), TYPE_PUT_ROW);
    put.Cell("c", "v");
    std::vector<ApiCommonPut*> rows = {&put.Ready()};
    rig.cluster.On(PutProc).Once().EditReply<PutResponse>(
        [putTime](PutResponse& reply) { reply.set_putts(putTime); });
    ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, true, true, false), 0);
    // Expected in turn are 5000, 5000 and 7000: 3000 does not move the time back. The formula
    // holds only while 5000 comes first and no smaller time follows 7000.
    EXPECT_EQ(apiCommonGetLastUpdateTime(rig.table), std::max<uint64_t>(putTime, 5000));
  }
}

}  // namespace
}  // namespace vekt::fs

// Creating tables by path and setting object-store attributes, against the mini cluster.
#include "table/ops/table_admin_ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/paths/file_info.h"
#include "file/inode/file_attr.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_admin.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

TEST(TableAdminOps, CreateTableChecksParentThenKindThenName) {
  OpsRig rig;
  TableAdmin admin(*rig.client);
  const ParentLookup real = [&](const char* path, Fid* parent, VekClntFileAttr* attr) {
    return GetParentFid(rig.client.get(), path, parent, attr);
  };
  // A lookup that finds a directory whatever the path.
  const ParentLookup anyDirectory = [&](const char*, Fid* parent, VekClntFileAttr* attr) {
    const int err = GetParentFid(rig.client.get(), "/x", parent, attr);
    EXPECT_EQ(attr->fileType, FTDirectory);
    return err;
  };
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
    EXPECT_EQ(apiCommonCreateTable(admin, *c.lookup, c.path, &fid, nullptr, 0644, nullptr, nullptr,
                                   c.splitKeys, 2, -1, nullptr),
              c.result);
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
  versions.set_lifecyclevn("l2");
  S3BucketVnInfo verify;
  verify.set_lifecyclevn("l1");
  ASSERT_EQ(apiCommonUpdateS3BucketVn(admin, rig.tableFid(), versions, &verify), 0);

  const auto sent = rig.cluster.Requests<AttrModifyRequest>(AttrModifyProc);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].attr().preparefordeletetimestamp(), 1234);
  EXPECT_FALSE(sent[0].attr().has_isolt());
  EXPECT_TRUE(sent[1].attr().isolt());
  EXPECT_FALSE(sent[1].has_verifys3bucketvninfo());
  EXPECT_EQ(sent[2].attr().s3bucketvninfo().lifecyclevn(), "l2");
  EXPECT_EQ(sent[2].verifys3bucketvninfo().lifecyclevn(), "l1");
  for (const auto& request : sent) EXPECT_FALSE(request.has_tableaces());
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST(TableAdminOps, FamiliesAreFoundByTheirExactBytes) {
  OpsRig rig({.families = {{1, "default"}, {2, "fam"}}});
  int id = 0;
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

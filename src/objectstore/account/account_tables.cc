#include "objectstore/account/account_tables.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/strings.h"
#include "file/namespace/make_dirs.h"
#include "objectstore/bucket/bucket_tables.h"
#include "objectstore/bucket/error_text.h"
#include "objectstore/volume/volume_commands.h"
#include "proto/dbserver.pb.h"
#include "proto/zivus3server.pb.h"
#include "proto/zsicommon.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

// The longest path that the tables of an account or a volume may have, without its NUL.
constexpr size_t kMaxTablePath = 4095;
constexpr int kEventDirMode = 0755;

// One table of an account, in the order they are made. The texts are what operators know.
struct AccountTable {
  const char* name;
  const char* progress;  // Printed before the path once it is made.
  const char* made;      // Traced before the account id.
};

constexpr AccountTable kAccountTables[] = {
    {"user", "user table path :", "Account Create: user id table created"},
    {"username_id", "user name table path:", "Account Create: user name table created"},
    {"policies", "policy table path:", "Account Create: policy id table created"},
    {"policyname_id", "policy name table path:", "Account Create: policy name table created"},
    {"groups", "group table path:", "Account Create: group id table created"},
    {"groupname_id", "group bame table path:", "Account Create: group name table created"},
    {"role", "role table path:", "Account Create: role table created"},
    // The account's bucket list, the only one that is not a metadata table.
    {"BucketListTable", "bucket list table:", "Account Create: bucket table created"},
};

}  // namespace

int AccountTables::createAccountDbTables(int accountId, const char* metaPath) {
  if (metaPath == nullptr) return EINVAL;
  TableAttr attr;
  attr.set_enablesyncput(true);
  attr.set_ismeta(true);
  const TableAces aces;
  const std::string& family = S3ServerDefaults::default_instance().defaultcfname();
  ColumnFamilyAttr familyAttr;
  familyAttr.mutable_schfamily()->set_compression(FCT_OFF);
  FidMsg fid;
  for (const AccountTable& table : kAccountTables) {
    const std::string path = std::string(metaPath) + "/" + table.name;
    if (path.size() > kMaxTablePath) return EINVAL;
    if (&table == &kAccountTables[std::size(kAccountTables) - 1]) attr.set_ismeta(false);
    const int err = tables_.createDBTable(path, &attr, &aces, family, familyAttr, &fid);
    std::fprintf(stderr, "%s%s\n", table.progress, path.c_str());
    if (err != 0 && err != EEXIST) {
      VEKT_TRACE(Client, Err, "unable to create db table:%s under account create", path);
      return err;
    }
    VEKT_TRACE(Client, Debug, "%s accId: %d", table.made, accountId);
  }
  return 0;
}

int AccountTables::createCorraEventDB(const char* volumeName, char* errMsg) {
  if (volumeName == nullptr) return EINVAL;
  const zivu::VolumeLookupResponse volume = volumes_.getVolumeProperties(volumeName, errMsg);
  if (volume.status() != 0) return volume.status();
  const zivu::VolumeInfo& info = volume.volinfo();
  if (!volume.has_volinfo() || !info.has_volproperties() || !info.volproperties().has_tierprops() ||
      !info.volproperties().tierprops().has_tierid()) {
    ReportErrorText(errMsg, StringPrintf("Volume %s has no tierId", volumeName));
    return EINVAL;
  }
  const auto volumeId = static_cast<uint32_t>(info.volumeid());
  const uint32_t tierId = info.volproperties().tierprops().tierid();
  const std::string metaMount = volumes_.getTierMetaMountPath(tierId, errMsg);
  if (metaMount.empty()) {
    VEKT_TRACE(Client, Err, "createCorraEventDB: getTierMetaMountPath failed for volumeId=%u: %s",
               volumeId, errMsg != nullptr ? errMsg : "");
    return EINVAL;
  }
  const std::string directory = metaMount + "/" + std::to_string(volumeId);
  const std::string tablePath = directory + "/" + ZSIDefaults::default_instance().fideventdbname();
  if (tablePath.size() > kMaxTablePath) {
    ReportErrorText(
        errMsg, StringPrintf("createCorraEventDB: path length exceeded for volumeId %u", volumeId));
    return EINVAL;
  }
  if (directory.size() > kMaxTablePath) {
    ReportErrorText(
        errMsg,
        StringPrintf("createCorraEventDB: dir path length exceeded for volumeId %u", volumeId));
    return EINVAL;
  }
  Fid made;
  const int err = dirs_.TraverseAndCreateDirs(
      directory, {}, {.mode = kEventDirMode, .compress = true}, &made, true);
  if (err != 0 && err != EEXIST) {
    ReportErrorText(errMsg, StringPrintf("Failed to create directory %s, err %s(%d)",
                                         directory.c_str(), STRERROR(err), err));
    return err;
  }
  VEKT_TRACE(Client, Debug, "Directory created/exists for volumeId %u", volumeId);
  return createEventTable(tablePath.c_str(), errMsg);
}

int AccountTables::createEventTable(const char* tablePath, char* errMsg) {
  if (tablePath == nullptr) return EINVAL;
  FidMsg fid;
  TableStep failedAt = TableStep::kCreate;
  const int err = tables_.CreateTableForS3Bucket(tablePath, tablePath, false, false,
                                                 ZSIDefaults::default_instance().fideventdbcfname(),
                                                 true, &fid, &failedAt);
  if (err != 0 && err != EEXIST) {
    switch (failedAt) {
      case TableStep::kCreate:
        ReportErrorText(errMsg, StringPrintf("CreateTable failed for %s, err %s(%d)", tablePath,
                                             STRERROR(err), err));
        break;
      case TableStep::kLookup:
        ReportErrorText(errMsg, StringPrintf("Lookup of existing table %s failed, err %s(%d)",
                                             tablePath, STRERROR(err), err));
        break;
      case TableStep::kFamily:
        ReportErrorText(errMsg, StringPrintf("AddColumnFamily failed for %s, err %s(%d)", tablePath,
                                             STRERROR(err), err));
        break;
    }
    return err;
  }
  VEKT_TRACE(Client, Info, "Created CORRA event DB at path=%s", tablePath);
  return 0;
}

}  // namespace vekt::fs

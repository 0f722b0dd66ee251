/*
 * Makes the tables of the object store: the three in a bucket's directory, the bucket list of a
 * volume, and single tables at a given path. Each route ends in CreateOrFind, which creates the
 * table, or finds the fid of one that exists, and then adds the column family. That order lets a
 * run that stopped between table and family be completed by a second one. EEXIST as a result
 * therefore means that both were there, and the loop over a bucket's tables takes it as success.
 */
#include "objectstore/bucket/bucket_tables.h"

#include <cerrno>
#include <utility>

#include "cluster/identity/client_identity.h"
#include "file/path/lookup_options.h"
#include "file/path/path_resolver.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/zivus3server.pb.h"
#include "proto/zsicommon.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

constexpr int kTableMode = 0644;
constexpr int kAuditUnset = -1;

// One table of a bucket, in the order they are made.
struct BucketTable {
  const char* what;  // For the traces.
  // A function and not a text, because the names live in the default instances of protobuf
  // messages, which exist only at run time, while the array is constexpr.
  const std::string& (*name)();
  bool isMeta;
  // Has an effect only together with `isMeta`: CreateTableForS3Bucket looks at it inside that
  // case.
  bool isOlt;
  const std::string& (*family)();
};

const VektClusterDefaults& Cluster() { return VektClusterDefaults::default_instance(); }
const ZSIDefaults& Zsi() { return ZSIDefaults::default_instance(); }

// The order is tied to the `fids` array in createBucketTables, which is indexed alike: 0 is the
// OLT, 1 the ODT, 2 the F2O table. A change here needs the same change there.
constexpr BucketTable kBucketTables[] = {
    {"OltTable", []() -> const std::string& { return Cluster().s3oltname(); }, true, true,
     []() -> const std::string& { return Zsi().defaultoltcfname(); }},
    {"OdtTable", []() -> const std::string& { return Cluster().s3odtname(); }, false, false,
     []() -> const std::string& { return Zsi().defaults3cfname(); }},
    {"F2OTable", []() -> const std::string& { return Cluster().s3f2oname(); }, true, false,
     []() -> const std::string& { return Zsi().defaults3cfname(); }},
};

}  // namespace

ObjectStoreTables::ObjectStoreTables(TableAdmin& admin, PathResolver& paths,
                                     const ClientIdentity& identity, ParentLookup parentOf)
    : admin_(admin), paths_(paths), identity_(identity), parentOf_(std::move(parentOf)) {}

// `retFid` is filled for a new table and for one that exists. `failedAt` is optional and is
// written only with a nonzero result, so it has no meaning after 0. `taken` changes only what is
// traced: a family that exists gives EEXIST in either case.
int ObjectStoreTables::CreateOrFind(const char* label, const std::string& path,
                                    const TableAttr* attr, const TableAces& aces,
                                    const std::string& cfName, const ColumnFamilyAttr& cfAttr,
                                    TakenFamily taken, FidMsg* retFid, TableStep* failedAt) {
  const auto failed = [failedAt](TableStep step, int err) {
    if (failedAt != nullptr) *failedAt = step;
    return err;
  };
  const std::string user = identity_.userName();
  int err = apiCommonCreateTable(admin_, parentOf_, path.c_str(), retFid, user.c_str(), kTableMode,
                                 attr, &aces, nullptr, 0, kAuditUnset, nullptr);
  if (err != 0 && err != EEXIST) {
    if (taken == TakenFamily::kReported) {
      VEKT_TRACE(Client, Err, "createS3Bucket [%s] CreateTableFailed failed err %s %d", label,
                 STRERROR(err), err);
    } else {
      VEKT_TRACE(Client, Err, "table create failed, path:%s, err:%d", path, err);
    }
    return failed(TableStep::kCreate, err);
  }
  if (err == EEXIST) {
    // The table layer leaves the fid of a table that exists unfilled.
    Fid found;
    err = paths_.LookupFid(path, &found, {.resolveLast = false, .isTable = true});
    // A lookup that succeeds with container 0 has found no usable table, so it is turned into an
    // error before the fid is copied out.
    if (err == 0 && found.cid == 0) err = ENOENT;  // Nothing to add a family to.
    if (err != 0) {
      VEKT_TRACE(Client, Err, "createS3Bucket [%s] lookup of existing table, failed err %s %d",
                 label, STRERROR(err), err);
      return failed(TableStep::kLookup, err);
    }
    found.CopyTo(retFid);
  }
  err = apiCommonCreateColumnFamily(admin_, *retFid, cfName.c_str(), cfAttr, nullptr);
  if (err != 0 && taken == TakenFamily::kFailure) {
    VEKT_TRACE(Client, Err, "failure while creating colummn family, path:%s, err:%d", path, err);
  } else if (err != 0 && err != EEXIST) {
    VEKT_TRACE(Client, Err, "createS3Bucket %s AddColumnFamily failed: %s %d", label, STRERROR(err),
               err);
  }
  // For a table complete from an earlier run, the creation gives EEXIST, the lookup 0 and the
  // family EEXIST, which is returned with step kFamily. If only the family was missing, the result
  // is 0.
  return err != 0 ? failed(TableStep::kFamily, err) : 0;
}

int ObjectStoreTables::CreateTableForS3Bucket(const char* label, const std::string& path,
                                              bool isOlt, bool isMeta, const std::string& cfName,
                                              bool enableSyncPut, FidMsg* retFid,
                                              TableStep* failedAt) {
  TableAttr attr;
  if (isMeta) {
    attr.set_ismeta(true);
    if (isOlt) attr.set_isolt(true);
  }
  if (enableSyncPut) attr.set_enablesyncput(true);
  VEKT_TRACE(Client, Debug, "Table Create for S3Bucket %s", label);
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_compression(FCT_OFF);
  // The attributes are passed only if at least one was set, else null. With `enableSyncPut` on,
  // the ODT table carries that flag alone, while the OLT table also has `ismeta` and `isolt`.
  return CreateOrFind(label, path, isMeta || enableSyncPut ? &attr : nullptr, TableAces(), cfName,
                      family, TakenFamily::kReported, retFid, failedAt);
}

int ObjectStoreTables::createDBTable(const std::string& path, const TableAttr* tableAttr,
                                     const TableAces* aces, const std::string& cfName,
                                     const ColumnFamilyAttr& cfAttr, FidMsg* retFid) {
  VEKT_TRACE(Client, Debug, "table create, path:%s", path);
  // Null `aces` become an empty set, as CreateOrFind takes a reference. The path doubles as the
  // label in the traces.
  return CreateOrFind(path.c_str(), path, tableAttr, aces != nullptr ? *aces : TableAces(), cfName,
                      cfAttr, TakenFamily::kFailure, retFid);
}

int ObjectStoreTables::createBucketTables(const std::string& parent, const std::string& bucketName,
                                          FidMsg* oltFid, FidMsg* odtFid, FidMsg* f2oFid) {
  VEKT_TRACE(Client, Debug, "S3Bucket Create %s", bucketName);
  FidMsg* const fids[] = {oltFid, odtFid, f2oFid};
  for (size_t i = 0; i < std::size(kBucketTables); ++i) {
    const BucketTable& table = kBucketTables[i];
    // With parent "/v/buckets" and bucket "b1" this gives "/v/buckets/b1/" and the table's name.
    // The directory has to exist already.
    const std::string path = parent + "/" + bucketName + "/" + table.name();
    const int err = CreateTableForS3Bucket(bucketName.c_str(), path, table.isOlt, table.isMeta,
                                           table.family(), true, fids[i]);
    // EEXIST moves on to the next table, as `fids[i]` is filled by then. Any other error stops the
    // loop; tables made before it stay and are found again by a rerun.
    if (err != 0 && err != EEXIST) {
      VEKT_TRACE(Client, Err, "%s create failed %s %d", table.what, bucketName, err);
      return err;
    }
  }
  VEKT_TRACE(Client, Debug,
             "createS3Bucket DB Tables created:%s , oltFid %llu.%llu.%llu, odtFid %llu.%llu.%llu, "
             "f2oFid %llu.%llu.%llu",
             bucketName, oltFid->cid(), oltFid->cinum(), oltFid->uniq(), odtFid->cid(),
             odtFid->cinum(), odtFid->uniq(), f2oFid->cid(), f2oFid->cinum(), f2oFid->uniq());
  return 0;
}

int ObjectStoreTables::CheckAndCreateVolBucketTable(const std::string& volMountPath) {
  const std::string path =
      volMountPath + "/" + VektClusterS3Defaults::default_instance().bucketstable();
  Fid found;
  // Looking first spares the creation requests when the list exists. Any other lookup error leads
  // to the creation, which then reports its own result. If another caller makes the list in
  // between, that result is EEXIST, which GetParentLocation accepts.
  const int err = paths_.LookupFid(path, &found);
  if (err == 0 || err == EEXIST) return 0;
  FidMsg fid;
  // The fid has to be received, since CreateOrFind adds the family through it, but it is not
  // needed afterwards.
  return CreateTableForS3Bucket("BucketListTable", path, false, false,
                                S3ServerDefaults::default_instance().defaultcfname(), true, &fid);
}

}  // namespace vekt::fs

// The tables of the object store: the three that each bucket keeps in its directory (olt, odt,
// f2o), the bucket list that each bucket volume keeps at its root, and tables with caller-given
// attributes for the account records. Every creation tolerates a table that exists already: it is
// looked up and the family is added to it, so a creation that failed half-way can be run again.
#pragma once

#include <string>

#include "table/ops/table_admin_ops.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientIdentity;
class ColumnFamilyAttr;
class FidMsg;
class PathResolver;
class TableAces;
class TableAdmin;
class TableAttr;

// The step of a table's creation that failed.
enum class TableStep { kCreate, kLookup, kFamily };

// What the creations need of one client. Blocking; thread-safe as the services are.
class VEKT_EXPORT ObjectStoreTables {
 public:
  // Tables are owned by the client's user, as `identity` names it at each creation.
  ObjectStoreTables(TableAdmin& admin, PathResolver& paths, const ClientIdentity& identity,
                    ParentLookup parentOf);

  // Creates or finds the olt, odt and f2o tables in parent/bucketName, in that order, and fills
  // their fids. 0 when all three are ready, else the first failure, the tables before it staying.
  [[nodiscard]] int createBucketTables(const std::string& parent, const std::string& bucketName,
                                       FidMsg* oltFid, FidMsg* odtFid, FidMsg* f2oFid);

  // An object-store table at `path`, mode 0644, with only the asked flags set and one
  // uncompressed family `cfName`. `isOlt` counts only with `isMeta`. `label` names the bucket in
  // the traces. 0, EEXIST when the family existed already (the fid is filled then too), or the
  // error.
  [[nodiscard]] int CreateTableForS3Bucket(const char* label, const std::string& path, bool isOlt,
                                           bool isMeta, const std::string& cfName,
                                           bool enableSyncPut, FidMsg* retFid,
                                           TableStep* failedAt = nullptr);

  // A table at `path`, mode 0644, with the caller's attributes, access expressions and family.
  // Unlike the above an existing family is a failure: EEXIST, traced.
  [[nodiscard]] int createDBTable(const std::string& path, const TableAttr* tableAttr,
                                  const TableAces* aces, const std::string& cfName,
                                  const ColumnFamilyAttr& cfAttr, FidMsg* retFid);

  // Makes sure that the volume mounted at `volMountPath` has its bucket list; any failure of the
  // lookup counts as missing. 0, or the creation's error.
  [[nodiscard]] int CheckAndCreateVolBucketTable(const std::string& volMountPath);

 private:
  enum class TakenFamily { kReported, kFailure };
  int CreateOrFind(const char* label, const std::string& path, const TableAttr* attr,
                   const TableAces& aces, const std::string& cfName, const ColumnFamilyAttr& cfAttr,
                   TakenFamily taken, FidMsg* retFid, TableStep* failedAt = nullptr);

  TableAdmin& admin_;
  PathResolver& paths_;
  const ClientIdentity& identity_;
  ParentLookup parentOf_;
};

}  // namespace vekt::fs

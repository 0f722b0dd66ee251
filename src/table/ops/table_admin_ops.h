// Table administration for the table faces: creating a table by path, the three object-store
// attributes of a table, and the family lookups and the flush of an open table. Each runs on its
// caller's thread and blocks it; the requests go as the calling thread's user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class ColumnFamilyAttr;
class ExtendedError;
class FidMsg;
class ObjectStoreTableAttrs;
class S3BucketVnInfo;
class StringRef;
class TableAces;
class TableAdmin;
class TableAttr;
class TableOpener;
class SecurityPolicies;
struct OpTable;
struct VekClntFileAttr;

// Finds the directory that holds the last component of `path`; the client supplies it. 0 or an
// errno.
using ParentLookup = std::function<int(const char* path, Fid* parent, VekClntFileAttr* attr)>;

// Creates the table at `path`, divided in advance at `splitKeys` when they are given (the
// extended error is then not filled), and writes its fid to `fid`. `user` (null: the thread's)
// owns it. Checked in this order: the parent's lookup, EINVAL for a parent that is no directory,
// EINVAL for a path with nothing after its last "/".
[[nodiscard]] int apiCommonCreateTable(TableAdmin& admin, const ParentLookup& lookupParent,
                                       const char* path, FidMsg* fid, const char* user, int mode,
                                       const TableAttr* attr, const TableAces* aces,
                                       const StringRef* splitKeys, uint32_t numSplits,
                                       int auditValue, ExtendedError* eerror);

// Marks the table as an object-location table.
[[nodiscard]] int apiCommonModifyTableAttrOLT(TableAdmin& admin, const FidMsg& table,
                                              ExtendedError* eerror);
// Sets the prepare-for-delete time when `attrs` carries one; else 0, nothing sent.
[[nodiscard]] int apiCommonUpdateObjectStoreAttrs(TableAdmin& admin, const FidMsg& table,
                                                  const ObjectStoreTableAttrs& attrs);
// Sets a bucket's version strings; the server compares `verify`, if given, with its own first.
[[nodiscard]] int apiCommonUpdateS3BucketVn(TableAdmin& admin, const FidMsg& table,
                                            const S3BucketVnInfo& versions,
                                            const S3BucketVnInfo* verify);

// Forwards, so that the table faces have one place for administration.
InodeRef apiCommonOpenTable(TableOpener& opener, const char* path, std::string* trailpath,
                            int* err);
[[nodiscard]] int apiCommonCreateColumnFamily(TableAdmin& admin, const FidMsg& table,
                                              const char* name, const ColumnFamilyAttr& family,
                                              ExtendedError* eerror);
[[nodiscard]] int apiCommonModifyColumnFamily(TableAdmin& admin, const FidMsg& table,
                                              const char* name, const ColumnFamilyAttr& family,
                                              int policyOp, ExtendedError* eerror);
[[nodiscard]] int apiCommonDeleteColumnFamily(TableAdmin& admin, const FidMsg& table,
                                              const char* name);
[[nodiscard]] int apiCommonGetSecurityPolicyIds(SecurityPolicies& policies, const char* names,
                                                std::vector<uint32_t>* ids);
[[nodiscard]] int apiCommonGetSecurityPolicyNames(SecurityPolicies& policies,
                                                  std::span<const uint32_t> ids, std::string* names,
                                                  uint32_t* numNames);

// The id of the family named by exactly the bytes (name, len): 0, or ENOENT when not even a fresh
// schema has it.
[[nodiscard]] int apiCommonGetFamilyId(OpTable& table, const char* name, size_t len, int* id);
// The name of family `id`, or null when not even a fresh schema has it.
std::unique_ptr<char[]> apiCommonGetFamilyName(OpTable& table, int id);
// Sends the table's buffered puts and waits for them: 0 or their error. EIO, with nothing sent,
// once after a flush that nobody waited for failed.
[[nodiscard]] int apiCommonFlushPuts(OpTable& table);
// The latest put time that a server reported for the table's puts; 0 before any.
uint64_t apiCommonGetLastUpdateTime(const OpTable& table);

}  // namespace vekt::fs

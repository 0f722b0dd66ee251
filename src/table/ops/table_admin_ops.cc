/*
 * Turns table administration calls into calls on the admin, opener, policy and schema objects that
 * the caller passes in, and hands their error codes back unchanged. Creation resolves and checks
 * the parent directory before it asks the admin object for a table; the attribute setters each
 * fill a fresh TableAttr and meet in one helper. The family lookups and the flush work on an
 * already open table through its state, and must cope with a schema or put buffers that are not
 * there. Nothing is kept between calls, so any ordering among them is the caller's.
 */
#include "table/ops/table_admin_ops.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "file/inode/file_attr.h"
#include "file/policy/security_policies.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "table/admin/table_schema.h"
#include "table/ops/op_table.h"
#include "table/putbuf/table_puts.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The common end of the attribute setters. `verify` and `eerror` may be null: each setter passes
// null for whichever of them it has no use for.
int ModifyAttr(TableAdmin& admin, const FidMsg& table, const TableAttr& attr,
               const S3BucketVnInfo* verify, ExtendedError* eerror) {
  // The call wants a place for a version number; it is dropped here, so callers learn only the
  // error.
  uint64_t vn = 0;
  return admin.ModifyTableAttr(Fid(table), &attr, nullptr, false, SPOP_NONE, &vn, verify, eerror);
}

}  // namespace

int apiCommonCreateTable(TableAdmin& admin, const ParentLookup& lookupParent, const char* path,
                         FidMsg* fid, const char* user, int mode, const TableAttr* attr,
                         const TableAces* aces, const StringRef* splitKeys, uint32_t numSplits,
                         int auditValue, ExtendedError* eerror) {
  Fid parent;
  VekClntFileAttr fattr;
  // A failed lookup ends the call with the lookup's own error, before `fattr` or `parent` is read.
  if (const int err = lookupParent(path, &parent, &fattr)) {
    VEKT_TRACE(ApiCommon, Err,
               "CreateTable failed to get Parent fid for path %s, fid = %llu.%llu.%llu", path,
               VEKT_FID(*fid));
    return err;
  }
  if (fattr.fileType != FTDirectory) {
    VEKT_TRACE(ApiCommon, Err,
               "CreateTable failed invalid parent path not a directory %s, fid = %llu.%llu.%llu",
               path, VEKT_FID(parent));
    return EINVAL;
  }
  // Only the text after the last slash names the table: "/a/t1" gives "t1", while "/a/" and a path
  // without any slash are refused.
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') {
    VEKT_TRACE(ApiCommon, Err,
               "CreateTable failed, Cannot set name for the table %s, fid = %llu.%llu.%llu", path,
               VEKT_FID(*fid));
    return EINVAL;
  }
  // Points into `path`, which must therefore stay alive until the create call returns.
  const char* name = slash + 1;
  // Starts as a copy of the caller's value, so `fid` must be non-null and initialised even though
  // it is mainly an output.
  Fid created(*fid);
  int err = 0;
  // The pointer decides, not the count: a non-null `splitKeys` with `numSplits` 0 still takes the
  // pre-split call, with an empty list.
  if (splitKeys != nullptr) {
    // The views borrow the callers' key bytes rather than copy them, so those must not change
    // during the call.
    std::vector<std::string_view> keys;
    keys.reserve(numSplits);
    for (uint32_t i = 0; i < numSplits; ++i) keys.push_back(splitKeys[i].view());
    err = admin.CreatePreSplitTableRPC(name, parent, user, mode, attr, aces, keys, &created,
                                       auditValue);
  } else {
    err = admin.CreateTableRPC(name, parent, user, mode, attr, aces, &created, auditValue, eerror);
  }
  // On failure the caller's fid keeps the value it came with.
  if (err == 0) created.CopyTo(fid);
  return err;
}

int apiCommonModifyTableAttrOLT(TableAdmin& admin, const FidMsg& table, ExtendedError* eerror) {
  TableAttr attr;
  attr.set_isolt(true);
  VEKT_TRACE(ApiCommon, Debug, "set_isOLT on table %llu.%llu.%llu", VEKT_FID(table));
  return ModifyAttr(admin, table, attr, nullptr, eerror);
}

int apiCommonUpdateObjectStoreAttrs(TableAdmin& admin, const FidMsg& table,
                                    const ObjectStoreTableAttrs& attrs) {
  // Presence is tested, not the value, so a timestamp explicitly set to 0 is still sent.
  if (!attrs.has_preparefordeletetimestamp()) return 0;
  TableAttr attr;
  attr.set_preparefordeletetimestamp(attrs.preparefordeletetimestamp());
  VEKT_TRACE(ApiCommon, Debug, "prepareForDeleteTimestamp set as %lu on table %llu.%llu.%llu",
             attrs.preparefordeletetimestamp(), VEKT_FID(table));
  return ModifyAttr(admin, table, attr, nullptr, nullptr);
}

int apiCommonUpdateS3BucketVn(TableAdmin& admin, const FidMsg& table,
                              const S3BucketVnInfo& versions, const S3BucketVnInfo* verify) {
  TableAttr attr;
  *attr.mutable_s3bucketvninfo() = versions;
  // Lets the traces below tell an absent verify string, shown as "(nil)", from one that is present
  // but empty.
  const auto shown = [](bool has, const std::string& text) {
    return has ? PrintableKey(text) : PrintableKey("(nil)");
  };
  // The three blocks only trace; the request goes out whichever fields are set. Arguments are
  // evaluated before `shown` runs, so each needs its own null test of `verify` besides the one in
  // the flag.
  if (versions.has_propertiesvn()) {
    VEKT_TRACE(
        ApiCommon, Debug, "updateS3Bucket propsVn, vnNew %s, verifyVn %s table %llu.%llu.%llu",
        PrintableKey(versions.propertiesvn()).c_str(),
        shown(verify && verify->has_propertiesvn(), verify ? verify->propertiesvn() : "").c_str(),
        VEKT_FID(table));
  }
  if (versions.has_policyvn()) {
    VEKT_TRACE(ApiCommon, Debug,
               "updateS3Bucket policyVn, vnNew %s, verifyVn %s table %llu.%llu.%llu",
               PrintableKey(versions.policyvn()).c_str(),
               shown(verify && verify->has_policyvn(), verify ? verify->policyvn() : "").c_str(),
               VEKT_FID(table));
  }
  if (versions.has_corsvn()) {
    VEKT_TRACE(ApiCommon, Debug,
               "updateS3Bucket corsVn, vnNew %s, verifyVn %s table %llu.%llu.%llu",
               PrintableKey(versions.corsvn()).c_str(),
               shown(verify && verify->has_corsvn(), verify ? verify->corsvn() : "").c_str(),
               VEKT_FID(table));
  }
  return ModifyAttr(admin, table, attr, verify, nullptr);
}

InodeRef apiCommonOpenTable(TableOpener& opener, const char* path, std::string* trailpath,
                            int* err) {
  return opener.OpenTable(path, trailpath, err);
}

int apiCommonCreateColumnFamily(TableAdmin& admin, const FidMsg& table, const char* name,
                                const ColumnFamilyAttr& family, ExtendedError* eerror) {
  return admin.CreateColumnFamily(Fid(table), name, family, eerror);
}

int apiCommonModifyColumnFamily(TableAdmin& admin, const FidMsg& table, const char* name,
                                const ColumnFamilyAttr& family, int policyOp,
                                ExtendedError* eerror) {
  return admin.ModifyColumnFamily(Fid(table), name, family, policyOp, eerror);
}

int apiCommonDeleteColumnFamily(TableAdmin& admin, const FidMsg& table, const char* name) {
  return admin.DeleteColumnFamily(Fid(table), name);
}

int apiCommonGetSecurityPolicyIds(SecurityPolicies& policies, const char* names,
                                  std::vector<uint32_t>* ids) {
  // A null list is passed on as an empty string, so the callee never receives a null pointer.
  return policies.FillSecurityPolicyIds(names != nullptr ? names : "", ids);
}

int apiCommonGetSecurityPolicyNames(SecurityPolicies& policies, std::span<const uint32_t> ids,
                                    std::string* names, uint32_t* numNames) {
  return policies.FillSecurityPolicyNames(ids, names, numNames);
}

int apiCommonGetFamilyId(OpTable& table, const char* name, size_t len, int* id) {
  // A table without a schema answers like one without the family, so callers cannot tell the two
  // apart by the code.
  TableSchema* schema = table.state.schema();
  if (schema == nullptr || name == nullptr) return ENOENT;
  // Callers hold names as bytes with a length; the schema looks a terminated copy up.
  const std::string terminated(name, len);
  int32_t found = 0;
  const int err = schema->GetFamilyId(terminated.c_str(), &found);
  // `id` is written on success only.
  if (err == 0) *id = found;
  return err;
}

std::unique_ptr<char[]> apiCommonGetFamilyName(OpTable& table, int id) {
  TableSchema* schema = table.state.schema();
  if (schema == nullptr) return nullptr;
  const std::optional<std::string> name = schema->GetFamilyName(id);
  if (!name) return nullptr;
  // One byte more than the name, for the terminator that c_str() guarantees: "cf1" takes 4 bytes,
  // and all 4 are copied.
  auto copy = std::make_unique<char[]>(name->size() + 1);
  memcpy(copy.get(), name->c_str(), name->size() + 1);
  return copy;
}

int apiCommonFlushPuts(OpTable& table) {
  // No put buffers means nothing can be waiting, which counts as success.
  TablePuts* puts = table.state.puts().get<TablePuts>();
  if (puts == nullptr) return 0;
  // Asked before flushing, and cleared by the asking: an earlier background failure is reported by
  // this call, and the next call gets past it to the flush.
  if (puts->check_and_clear_periodic_flush() != 0) return EIO;
  // Takes the table's failure record along, since this caller receives the error; the flushes at a
  // connection's close pass false and leave the record for a later put or flush to report.
  return puts->FlushPutBuffers(/*takeRecord=*/true);
}

uint64_t apiCommonGetLastUpdateTime(const OpTable& table) { return table.state.lastUpdateTime(); }

}  // namespace vekt::fs

// Creating, changing, deleting and listing a table's column families.
#include "proto/dbserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Carries out the column family requests of a table: each TableAdmin method describes its request
// as a small operation record, hands it to RunTableCall and turns the outcome into an errno-style
// result. The records hold raw pointers to the caller's name, attributes and reply, so these must
// stay alive until the call returns. After a create, modify or delete that the server accepted,
// the schema is refreshed, and a failed refresh is traced without changing the result. A refused
// create or modify can pass the server's detail back through `eerror`; a delete reports just its
// error code.
struct FamilyCreateOp : HandsReplyBack<FamilyCreateOp> {
  using Request = ColumnFamilyCreateRequest;
  using Reply = ColumnFamilyCreateResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ColumnFamilyCreateProc);

  Fid table;
  const char* cfname;
  const ColumnFamilyAttr* family;
  Reply* out;

  Fid Target() const { return table; }
  // The family is named by `cfname` whatever the caller's record says.
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    *request.mutable_schfamily() = family->schfamily();
    // Has to follow the copy above it, which replaces the whole message and would bring the
    // record's own name back.
    request.mutable_schfamily()->set_name(cfname);
    *request.mutable_cfattr() = *family;
    // The attribute record holds a second copy of the schema family, so the name is set there too;
    // otherwise one request could carry two different names for the new family.
    request.mutable_cfattr()->mutable_schfamily()->set_name(cfname);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ColumnFamilyCreateProc table %u.%u.%u cf %s", VEKT_FID(table), cfname);
  }
};

struct FamilyModifyOp : HandsReplyBack<FamilyModifyOp> {
  using Request = ColumnFamilyModifyRequest;
  using Reply = ColumnFamilyModifyResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ColumnFamilyModifyProc);

  Fid table;
  const char* cfname;
  const ColumnFamilyAttr* family;
  SecurityPolicyOperation op;
  Reply* out;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    // The name of the family to change travels in a field of its own. Unlike a create, the two
    // records below are copied untouched, so a name inside `family` that differs from `cfname`
    // reaches the server as it is.
    request.set_cfname(cfname);
    *request.mutable_schfamily() = family->schfamily();
    *request.mutable_cfattr() = *family;
    // SPOP_NONE is expressed by leaving the field unset, not by sending its value.
    if (op != SPOP_NONE) request.set_securitypolicytagop(op);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ColumnFamilyModifyProc table %u.%u.%u cf %s", VEKT_FID(table), cfname);
  }
};

// Derives from NamesItsFid alone, so it has the traces but no `out`: the reply is not handed back,
// and DeleteColumnFamily has nothing but the error code to report.
struct FamilyDeleteOp : NamesItsFid<FamilyDeleteOp> {
  using Request = ColumnFamilyDeleteRequest;
  using Reply = ColumnFamilyDeleteResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ColumnFamilyDeleteProc);

  Fid table;
  const char* cfname;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    request.set_cfname(cfname);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ColumnFamilyDeleteProc table %u.%u.%u cf %s", VEKT_FID(table), cfname);
  }
};

struct FamilyScanOp : HandsReplyBack<FamilyScanOp> {
  using Request = ColumnFamilyScanRequest;
  using Reply = ColumnFamilyScanResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ColumnFamilyScanProc);

  Fid table;
  bool wantAces;
  bool wantBasicStats;
  Reply* out;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    request.set_wantaces(wantAces);
    request.set_wantbasicstats(wantBasicStats);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ColumnFamilyScanProc table %u.%u.%u", VEKT_FID(table));
  }
};

}  // namespace

int TableAdmin::CreateColumnFamily(const Fid& table, const char* cfname,
                                   const ColumnFamilyAttr& family, ExtendedError* eerror) {
  // Tested before anything else because the trace below and the request both read the name as a C
  // string.
  if (cfname == nullptr) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu",
             cfname, VEKT_FID(table));
  // Filled by the operation's Apply even when the last try failed, which is how TraceRefusal below
  // can find the server's detail in it.
  ColumnFamilyCreateResponse reply;
  int err = RunTableCall(
      calls_, FamilyCreateOp{.table = table, .cfname = cfname, .family = &family, .out = &reply});
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "ColumnFamilyCreate: cfname %s, success", cfname);
    // The server has already created the family by now, so a failed refresh is traced and `err`
    // stays 0; an error here would tell the caller that nothing was created.
    if (!RefreshAfterChange(table)) {
      VEKT_TRACE(Client, Err, "ColumnFamilyCreate: Refresh schema failed for fid %llu.%llu.%llu",
                 VEKT_FID(table));
    }
  } else if (TooManyChildren(err)) {
    VEKT_TRACE(Client, Err,
               "ColumnFamilyCreate failed for column family %s, number of column families "
               "exceeds the maximum supported value (%lld) for fid %llu.%llu.%llu",
               cfname, kMaxTableChildren, VEKT_FID(table));
    // The server's E2BIG becomes EINVAL for the caller. This branch bypasses TraceRefusal, so
    // `eerror` is left unfilled even if the reply has a detail.
    err = EINVAL;
  } else {
    // The code may change here. If the call failed with 5 and the reply's detail names 22, the
    // result is 22 when the caller gave `eerror`, and 5 when it passed null.
    err = TraceRefusal(err, reply, eerror, Module::DB,
                       "ColumnFamilyCreate failed for column family ", cfname, table);
  }
  VEKT_TRACE(Client, Debug, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
             VEKT_FID(table));
  return err;
}

int TableAdmin::ModifyColumnFamily(const Fid& table, const char* cfname,
                                   const ColumnFamilyAttr& family, int op, ExtendedError* eerror) {
  // `op` arrives as a plain int, so it is checked against the enum's defined values before the
  // cast below; an unknown number ends here with EINVAL and nothing is sent.
  if (cfname == nullptr || !SecurityPolicyOperation_IsValid(op)) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu",
             cfname, VEKT_FID(table));
  ColumnFamilyModifyResponse reply;
  int err = RunTableCall(calls_, FamilyModifyOp{.table = table,
                                                .cfname = cfname,
                                                .family = &family,
                                                .op = static_cast<SecurityPolicyOperation>(op),
                                                .out = &reply});
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "ColumnFamilyModify: cfname %s, success", cfname);
    if (!RefreshAfterChange(table)) {
      VEKT_TRACE(Client, Err, "ColumnFamilyModify: Refresh schema failed for fid %llu.%llu.%llu",
                 VEKT_FID(table));
    }
  } else {
    // There is no special case for too many children as in CreateColumnFamily: E2BIG comes back
    // unchanged unless a detail in the reply replaces it.
    err = TraceRefusal(err, reply, eerror, Module::Client,
                       "ColumnFamilyModify failed for column family ", cfname, table);
  }
  VEKT_TRACE(Client, Debug, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
             VEKT_FID(table));
  return err;
}

int TableAdmin::DeleteColumnFamily(const Fid& table, const char* cfname) {
  if (cfname == nullptr) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname,
             VEKT_FID(table));
  // With no reply to inspect, the failure is traced right here with the plain error text instead
  // of through TraceRefusal.
  const int err = RunTableCall(calls_, FamilyDeleteOp{.table = table, .cfname = cfname});
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu",
               cfname, STRERROR(err), err, VEKT_FID(table));
    return err;
  }
  VEKT_TRACE(Client, Debug, "ColumnFamilyDelete: Column %s, success", cfname);
  // As after a create, the deletion stands whatever the refresh does, so the result is still 0.
  if (!RefreshAfterChange(table)) {
    VEKT_TRACE(Client, Err, "ColumnFamilyDelete: Refresh schema failed for fid %llu.%llu.%llu",
               VEKT_FID(table));
  }
  return 0;
}

int TableAdmin::ListColumnFamily(const Fid& table, bool wantAces, bool wantBasicStats,
                                 ColumnFamilyScanResponse* reply) {
  VEKT_TRACE(
      Client, Debug,
      "-- Enter ListColumnFamily -- table %llu.%llu.%llu, wantAces is %dwantBasicStats is %d",
      VEKT_FID(table), wantAces, wantBasicStats);
  // `reply` is the caller's own message and must not be null: the last try's reply is swapped into
  // it, after a failure too, so its contents count only when the result is 0.
  const int err = RunTableCall(
      calls_,
      FamilyScanOp{
          .table = table, .wantAces = wantAces, .wantBasicStats = wantBasicStats, .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ColumnFamilyScan failed, error %s(%lld)", STRERROR(err), err);
  } else {
    // Readers of the list need only the attribute records.
    if (reply->cfattrlist().empty()) {
      // Wraps each bare schema family in an attribute record that has nothing else set. A reply
      // with three entries in `sflist` and none in `cfattrlist` ends with three in both, in the
      // same order. A list that already has attribute records is left alone, so no family appears
      // twice.
      for (const SchemaFamily& family : reply->sflist()) {
        *reply->add_cfattrlist()->mutable_schfamily() = family;
      }
    }
    VEKT_TRACE(Client, Debug, "ColumnFamilyScan: success");
  }
  VEKT_TRACE(Client, Debug, "-- Exit ListColumnFamily -- table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

}  // namespace vekt::fs

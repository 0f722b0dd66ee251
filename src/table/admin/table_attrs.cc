// The attributes of a table: those an open needs, and the full set with its ACEs.
#include "proto/dbserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Asks for what an open needs to know of a table. `out` is the caller's own reply object, handed
// through by FetchOpenTableAttrs, so there is no copying afterwards.
struct OpenAttrsOp : HandsReplyBack<OpenAttrsOp> {
  using Request = GetTableOpenAttrsRequest;
  using Reply = GetTableOpenAttrsResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(GetTableOpenAttrsProc);

  Fid table;
  bool wantBasicAttrs = false;
  bool wantBasicStats = false;
  Reply* out = nullptr;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    // Both wishes are set even when false, so the server is told of each explicitly.
    request.set_wantbasicattrs(wantBasicAttrs);
    request.set_wantbasicstats(wantBasicStats);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetTableOpenAttrsProc table %u.%u.%u", VEKT_FID(table));
  }
};

// Reads a table's schema in one of two shapes, picked by `wantLcFields`: attributes with replicas,
// or attributes with ACEs and, if wished, upstreams. Column families are not asked for in either.
struct SchemaOp : HandsReplyBack<SchemaOp> {
  using Request = GetTableSchemaRequest;
  using Reply = GetTableSchemaResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_DB_PROC(GetTableSchemaProc);

  Fid table;
  bool wantUpstreams = false;
  bool wantLcFields = false;
  Reply* out = nullptr;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    request.set_wantcfs(false);
    request.set_wantattr(true);
    // This wish outranks `wantUpstreams`: when both are true, upstreams are still requested as
    // false.
    if (wantLcFields) {
      request.set_wantaces(false);
      request.set_wantreplicas(true);
      request.set_wantupstreams(false);
    } else {
      // Here `wantreplicas` is left unset, not sent as false.
      request.set_wantaces(true);
      request.set_wantupstreams(wantUpstreams);
    }
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetTableSchemaProc table %u.%u.%u", VEKT_FID(table));
  }
};

// Carries a change of attributes in which a part the caller does not give is left out of the
// request instead of being sent empty. The pointers are borrowed from the caller of
// ModifyTableAttr and must stay valid until the call has ended.
struct AttrModifyOp : HandsReplyBack<AttrModifyOp> {
  using Request = AttrModifyRequest;
  using Reply = AttrModifyResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(AttrModifyProc);

  Fid table;
  const TableAttr* attr = nullptr;
  const TableAces* aces = nullptr;
  bool genUuid = false;
  // Must already be a valid value; ModifyTableAttr checks the plain number before it casts.
  SecurityPolicyOperation op = SPOP_NONE;
  const S3BucketVnInfo* verifyVnInfo = nullptr;
  Reply* out = nullptr;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    // Unset is not the same as empty here: a null `attr` leaves the field absent, while an empty
    // TableAttr is sent as a present but empty message.
    if (attr != nullptr) *request.mutable_attr() = *attr;
    if (verifyVnInfo != nullptr) *request.mutable_verifys3bucketvninfo() = *verifyVnInfo;
    // The server reads an empty set of expressions as "remove them all".
    if (aces != nullptr && (aces->aces_size() > 0 || aces->defaultcolumnfamilyaces_size() > 0)) {
      *request.mutable_tableaces() = *aces;
    }
    // The flag is sent only when true, and the tag operation below only when it is not SPOP_NONE,
    // so a plain attribute change carries neither.
    if (genUuid) request.set_genuuid(true);
    if (op != SPOP_NONE) request.set_securitypolicytagop(op);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "AttrModifyProc table %u.%u.%u", VEKT_FID(table));
  }
};

}  // namespace

// Runs one OpenAttrsOp and returns its error unchanged. `reply` is handed to the op unchecked, and
// nothing in it is looked at here.
int TableAdmin::FetchOpenTableAttrs(const Fid& table, bool wantBasicAttrs, bool wantBasicStats,
                                    GetTableOpenAttrsResponse* reply) {
  VEKT_TRACE(Client, Debug, "-- Enter FetchTableOpenAttrs -- table %llu.%llu.%llu",
             VEKT_FID(table));
  const int err = RunTableCall(calls_, OpenAttrsOp{.table = table,
                                                   .wantBasicAttrs = wantBasicAttrs,
                                                   .wantBasicStats = wantBasicStats,
                                                   .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "FetchOpenTableAttrs failed for fid %llu.%llu.%llu", VEKT_FID(table));
  } else {
    VEKT_TRACE(Client, Debug, "FetchOpenTableAttrs: success for fid %llu.%llu.%llu",
               VEKT_FID(table));
  }
  VEKT_TRACE(Client, Debug, "-- Exit FetchTableOpenAttrs -- table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

// Runs one SchemaOp straight into the caller's `reply`, then keeps a note of what the answer says
// the cluster supports. This is how dbStreamsV6SupportEnabled and its sibling get their values, so
// until a first read succeeds `v6dot1_` stays false.
int TableAdmin::GetTableAttr(const Fid& table, bool wantUpstreams, bool wantLcFields,
                             GetTableSchemaResponse* reply) {
  VEKT_TRACE(Client, Debug, "-- Enter GetTableAttr -- table %llu.%llu.%llu", VEKT_FID(table));
  const int err = RunTableCall(calls_, SchemaOp{.table = table,
                                                .wantUpstreams = wantUpstreams,
                                                .wantLcFields = wantLcFields,
                                                .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(table));
  } else {
    VEKT_TRACE(Client, Debug, "GetTableAttr: success");
    // Stored on success only, so a failed read leaves the earlier answer standing. Relaxed order
    // is enough because no other data is published through these flags, but a reader on another
    // thread may see one of the two updated before the other.
    v6_.store(reply->dbstreamsv6supportenabled(), std::memory_order_relaxed);
    v6dot1_.store(reply->dbstreamsv6dot1supportenabled(), std::memory_order_relaxed);
    // Done after the call, so it replaces whatever the answer held in this field.
    table.CopyTo(reply->mutable_tablefid());
  }
  VEKT_TRACE(Client, Debug, "-- Exit GetTableAttr -- table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

// Checks its arguments, sends one AttrModifyOp and sorts the result: success yields the new
// version, a refused type change gets a message of its own, and any other error goes through
// TraceRefusal. `*vn` is written on success only.
int TableAdmin::ModifyTableAttr(const Fid& table, const TableAttr* attr, const TableAces* aces,
                                bool genUuid, int op, uint64_t* vn,
                                const S3BucketVnInfo* verifyVnInfo, ExtendedError* eerror) {
  // Both checks come before anything is sent. `vn` is written through later without another test,
  // and `op` is cast to the enum, which would accept any number.
  if (vn == nullptr || !SecurityPolicyOperation_IsValid(op)) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", VEKT_FID(table));
  AttrModifyResponse reply;
  int err = RunTableCall(calls_, AttrModifyOp{.table = table,
                                              .attr = attr,
                                              .aces = aces,
                                              .genUuid = genUuid,
                                              .op = static_cast<SecurityPolicyOperation>(op),
                                              .verifyVnInfo = verifyVnInfo,
                                              .out = &reply});
  if (err == 0) {
    *vn = reply.vn();
    VEKT_TRACE(Client, Debug, "ModifyTableAttr success");
  } else if (err == EOPNOTSUPP) {
    VEKT_TRACE(Client, Err,
               "ModifyTableAttr failed, cannot change table type, it can be set only at table "
               "creation.\n error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(table));
  } else {
    // The result may differ from the errno that came in, since TraceRefusal is given the reply and
    // `eerror` and its return value takes the place of `err`.
    err = TraceRefusal(err, reply, eerror, Module::Client, "ModifyTableAttr failed", "", table);
  }
  VEKT_TRACE(Client, Debug, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

}  // namespace vekt::fs

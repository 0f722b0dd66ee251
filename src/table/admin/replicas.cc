// Adding, changing and removing a table's replicas, secondary indexes and change logs.
#include "proto/dbserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Adds a replica, an index or a change log to `table`; which one it is shows only in `desc`. The
// pointers are borrowed from the caller of AddTableReplica and must stay valid until the call has
// ended. The server's answer lands in `out`, from which AddTableReplica takes the schema version
// and the three info codes.
struct ReplicaAddOp : HandsReplyBack<ReplicaAddOp> {
  using Request = TableReplicaAddRequest;
  using Reply = TableReplicaAddResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;

  Fid table;
  const TableReplicaDesc* desc;
  // Null when the caller gave no setup; the request then carries no such field at all.
  const TableReplAutoSetupInfo* ainfo;
  Reply* out;

  // A replica that is to be filled by a copy first has a procedure of its own.
  Proc Procedure(const ServerFeatures&) const {
    // Decided by `rstate` alone: REPLICA_STATE_REPLICATING takes the plain procedure, and a
    // descriptor in any other state goes to the one that copies. Both take the same request, so
    // Fill need not look at the state.
    return desc->rstate() == REPLICA_STATE_REPLICATING ? VEKT_DB_PROC(TableReplicaAddProc)
                                                       : VEKT_DB_PROC(TableReplicaAddWithCopyProc);
  }
  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_tablefid());
    *request.mutable_desc() = *desc;
    // Must follow the copy of the whole descriptor, which would otherwise overwrite it. Whatever
    // source the caller put into `desc` is replaced by this table.
    table.CopyTo(request.mutable_desc()->mutable_srctablefid());
    // The setup is copied first and its user cleared in the copy, so the caller's `ainfo` stays as
    // it was.
    if (ainfo != nullptr) {
      *request.mutable_autosetupinfo() = *ainfo;
      // Replication runs as whom the server chooses, never as a user the client names.
      request.mutable_autosetupinfo()->clear_repluser();
    }
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableReplicaAddProc table %u.%u.%u", VEKT_FID(table));
  }
};

// Changes the replica of `table` that `cname` and `rpath` name, with `desc` as its description.
// Unlike ReplicaAddOp it sends the descriptor's source as the caller gave it. Neither name may be
// null, for Fill hands both to string setters unchecked; EditTableReplica sees to that.
struct ReplicaEditOp : HandsReplyBack<ReplicaEditOp> {
  using Request = TableReplicaEditRequest;
  using Reply = TableReplicaEditResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableReplicaEditProc);

  Fid table;
  const char* cname;
  const char* rpath;
  const char* topicname;
  const TableReplicaDesc* desc;
  bool allowAllCfs;
  Reply* out;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_tablefid());
    request.set_replicaclustername(cname);
    request.set_replicatablepath(rpath);
    // A null topic leaves the field unset, whereas an empty string is sent as an empty topic.
    if (topicname != nullptr) request.set_replicatopicname(topicname);
    request.set_allowallcfs(allowAllCfs);
    *request.mutable_replica() = *desc;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableReplicaEditProc table %u.%u.%u", VEKT_FID(table));
  }
};

// Removes the replica or index that `desc` describes. It has no `out`, so RemoveTableReplica
// learns nothing but the error code.
struct ReplicaRemoveOp : NamesItsFid<ReplicaRemoveOp> {
  using Request = TableReplicaRemoveRequest;
  using Reply = TableReplicaRemoveResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableReplicaRemoveProc);

  Fid table;
  const TableReplicaDesc* desc;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_tablefid());
    *request.mutable_desc() = *desc;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableReplicaRemoveProc table %u.%u.%u", VEKT_FID(table));
  }
};

// Words for the trace of a failed index add; the caller gets the code itself through `siInfo`. A
// code without a case here gives an empty text, so with error 22 the trace ends in "error (22)".
const char* IndexReason(SIInfo info) {
  switch (info) {
    case SI_GATEWAYS_NOT_CONFIGURED:
      return "gateways not configured or are unreachable";
    case SI_INCL_FIELD_SPANS_MULTI_CF:
      return "included field data may not span more than one column family";
    case SI_NOT_SUPPORTED:
      return " not supported";
    default:
      return "";
  }
}

// The counterpart of IndexReason for change logs, fed from the reply's `cloginfo`. A new
// ChangelogInfo value gives the empty text until it gets a case of its own.
const char* ChangeLogReason(ChangelogInfo info) {
  switch (info) {
    case CLOG_NOT_SUPPORTED:
      return " not supported";
    case CLOG_GATEWAYS_NOT_CONFIGURED:
      return "gateways not configured";
    default:
      return "";
  }
}

}  // namespace

// Sends one ReplicaAddOp and sorts the result three ways: success, too many children, any other
// error. Only the second changes the returned code; the others differ in what is traced.
int TableAdmin::AddTableReplica(const Fid& table, const TableReplicaDesc& desc,
                                const TableReplAutoSetupInfo* ainfo, uint64_t* retVN, int* dcinfo,
                                int* cloginfo, int* siInfo) {
  VEKT_TRACE(Client, Debug, "-- Enter AddTableReplica -- table %llu.%llu.%llu", VEKT_FID(table));
  TableReplicaAddResponse reply;
  int err = RunTableCall(
      calls_, ReplicaAddOp{.table = table, .desc = &desc, .ainfo = ainfo, .out = &reply});
  if (err == 0) {
    // Stored on success only; after a failure `*retVN` keeps what the caller had in it.
    if (retVN != nullptr) *retVN = reply.schemavn();
    VEKT_TRACE(Client, Debug, "AddTableReplica: success");
  } else if (TooManyChildren(err)) {
    // Indexes are added through this method too. Whether the descriptor has `siinfo` picks the
    // wording, not the result.
    if (desc.has_siinfo()) {
      VEKT_TRACE(Client, Err,
                 "AddTableIndex failed, number of indexes exceeds the maximum supported value "
                 "(%lld).",
                 kMaxTableChildren);
    } else {
      VEKT_TRACE(Client, Err,
                 "AddTableReplica failed, number of replicas exceeds the maximum supported value "
                 "(%lld).",
                 kMaxTableChildren);
    }
    // Set after the trace, and whatever code reported the limit is not handed on.
    err = EINVAL;
  } else {
    // A freshly made message serves as a set of constants: its unset fields return the defaults of
    // the proto definition, among them the class names that mark an index and a change log.
    const DBInternalDefaults defaults;
    if (desc.replicaclassname() == defaults.replicaclassnameforsindex()) {
      VEKT_TRACE(Client, Err, "AddTableIndex failed, error %s(%lld)", IndexReason(reply.siinfo()),
                 err);
    } else if (desc.replicaclassname() == defaults.replicaclassnameforchangelog()) {
      VEKT_TRACE(Client, Err, "AddTableChangeLog failed, error %s(%lld)",
                 ChangeLogReason(reply.cloginfo()), err);
    } else {
      VEKT_TRACE(Client, Err, "AddTableReplica failed, error %s(%lld)", STRERROR(err), err);
    }
  }
  // These three are written after a failure too. `reply` starts out empty, so when no answer was
  // stored in it they read "not supported" rather than keep a stale value.
  if (dcinfo != nullptr) *dcinfo = reply.has_dcinfo() ? reply.dcinfo() : DC_NOT_SUPPORTED;
  if (cloginfo != nullptr) *cloginfo = reply.has_cloginfo() ? reply.cloginfo() : CLOG_NOT_SUPPORTED;
  if (siInfo != nullptr) *siInfo = reply.has_siinfo() ? reply.siinfo() : SI_NOT_SUPPORTED;
  VEKT_TRACE(Client, Debug, "-- Exit AddTableReplica table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

int TableAdmin::EditTableReplica(const Fid& table, const char* cname, const char* rpath,
                                 const char* topicname, const TableReplicaDesc& desc,
                                 bool allowAllCfs, uint64_t* retVN) {
  // Refused before anything is traced or sent, so this EINVAL leaves no Enter line.
  if (cname == nullptr || rpath == nullptr) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter EditTableReplica -- table %llu.%llu.%llu", VEKT_FID(table));
  TableReplicaEditResponse reply;
  const int err = RunTableCall(calls_, ReplicaEditOp{.table = table,
                                                     .cname = cname,
                                                     .rpath = rpath,
                                                     .topicname = topicname,
                                                     .desc = &desc,
                                                     .allowAllCfs = allowAllCfs,
                                                     .out = &reply});
  if (err == 0) {
    if (retVN != nullptr) *retVN = reply.schemavn();
    VEKT_TRACE(Client, Debug, "EditTableReplica: success");
  } else {
    VEKT_TRACE(Client, Err, "EditTableReplica failed, error %s(%lld)", STRERROR(err), err);
  }
  VEKT_TRACE(Client, Debug, "-- Exit EditTableReplica table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

int TableAdmin::RemoveTableReplica(const Fid& table, const TableReplicaDesc& desc) {
  VEKT_TRACE(Client, Debug, "-- Enter RemoveTableReplica -- table %llu.%llu.%llu", VEKT_FID(table));
  const int err = RunTableCall(calls_, ReplicaRemoveOp{.table = table, .desc = &desc});
  // Only the trace depends on this; the same request removes an index and a replica. It is chosen
  // after the call, so the Enter line says RemoveTableReplica for both.
  const char* const what = desc.has_siinfo() ? "RemoveTableIndex" : "RemoveTableReplica";
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "%s success", what);
  } else {
    VEKT_TRACE(Client, Err, "%s failed, error %s(%lld)", what, STRERROR(err), err);
  }
  VEKT_TRACE(Client, Debug, "-- Exit %s table %llu.%llu.%llu", what, VEKT_FID(table));
  return err;
}

}  // namespace vekt::fs

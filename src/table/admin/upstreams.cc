// The upstreams of a table: the source tables whose changes flow into it.
#include "proto/dbserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The three differ in their procedure, their messages and whether they name an upstream.
template <typename RequestT, typename ReplyT>
struct UpstreamOp : NamesItsFid<UpstreamOp<RequestT, ReplyT>> {
  using Request = RequestT;
  using Reply = ReplyT;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;

  // The order of these fields is the order that the designated initialisers below must keep.
  Proc proc;
  Fid table;
  // Borrowed from the caller for the length of the call. It may stay null only when the request
  // has no description, as in a listing, since Fill dereferences it untested for the others.
  const TableUpstreamDesc* desc = nullptr;
  // Null when the caller wants only the error code; Apply then leaves the reply where it is.
  Reply* out = nullptr;

  Proc Procedure(const ServerFeatures&) const { return proc; }
  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_tablefid());
    if constexpr (requires { request.mutable_desc(); }) *request.mutable_desc() = *desc;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s table %u.%u.%u", proc.name, VEKT_FID(table));
  }
  // Takes the reply as non-const, unlike a reshape's Apply, so that a long list of upstreams can
  // be swapped out rather than copied. The swap does not depend on `err`, so an error's reply also
  // replaces what `out` held.
  int Apply(int err, Reply& reply) const {
    if (out != nullptr) out->Swap(&reply);
    return err;
  }
};

}  // namespace

int TableAdmin::AddTableUpstream(const Fid& table, const TableUpstreamDesc& desc, uint64_t* retVN) {
  // Refused before anything is sent; otherwise the upstream could be added with nowhere to put the
  // new schema version. On every later failure `*retVN` is left untouched.
  if (retVN == nullptr) return EINVAL;
  VEKT_TRACE(Client, Debug, "-- Enter AddTableUpstream -- table %llu.%llu.%llu", VEKT_FID(table));
  TableUpstreamAddResponse reply;
  int err = RunTableCall(calls_, UpstreamOp<TableUpstreamAddRequest, TableUpstreamAddResponse>{
                                     .proc = VEKT_DB_PROC(TableUpstreamAddProc),
                                     .table = table,
                                     .desc = &desc,
                                     .out = &reply});
  // Tested ahead of the general failure, so that this limit gets its own trace and reaches the
  // caller as EINVAL, the same code as a null `retVN`.
  if (TooManyChildren(err)) {
    VEKT_TRACE(Client, Err,
               "AddTableUpstream failed, number of upstreams exceeds the maximum supported value "
               "(%lld).",
               kMaxTableChildren);
    err = EINVAL;
  } else if (err != 0) {
    VEKT_TRACE(Client, Err, "AddTableUpstream failed, error %s(%lld)", STRERROR(err), err);
  } else {
    *retVN = reply.schemavn();
    // The caller's version is already stored by now, and the same number goes to the tablets as
    // the one to reach. The callback is optional, and without it the add still succeeds.
    VEKT_TRACE(Client, Debug, "AddTableUpstream: success");
    // The change has been made; how the tablets take it up does not change that.
    if (refreshTablets_) refreshTablets_(table, reply.schemavn());
  }
  VEKT_TRACE(Client, Debug, "-- Exit AddTableUpstream table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

int TableAdmin::RemoveTableUpstream(const Fid& table, const TableUpstreamDesc& desc) {
  VEKT_TRACE(Client, Debug, "-- Enter RemoveTableUpstream -- table %llu.%llu.%llu",
             VEKT_FID(table));
  // No `out` is given, so nothing of the reply is kept and the error code is the whole result.
  const int err = RunTableCall(
      calls_, UpstreamOp<TableUpstreamRemoveRequest, TableUpstreamRemoveResponse>{
                  .proc = VEKT_DB_PROC(TableUpstreamRemoveProc), .table = table, .desc = &desc});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "RemoveTableUpstream failed, error %s(%lld)", STRERROR(err), err);
  } else {
    VEKT_TRACE(Client, Debug, "RemoveTableUpstream success");
  }
  VEKT_TRACE(Client, Debug, "-- Exit RemoveTableUpstream table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

int TableAdmin::ListTableUpstreams(const Fid& table, TableUpstreamListResponse* reply) {
  VEKT_TRACE(Client, Debug, "-- Enter ListTableUpstreams -- table %llu.%llu.%llu", VEKT_FID(table));
  // The caller's `reply` is itself the `out` of the operation, so its earlier contents may be
  // replaced even when an error is returned; read it as a listing only after 0. Errors pass
  // through unchanged, with no mapping like the one for an add.
  const int err = RunTableCall(
      calls_, UpstreamOp<TableUpstreamListRequest, TableUpstreamListResponse>{
                  .proc = VEKT_DB_PROC(TableUpstreamListProc), .table = table, .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ListTableUpstreams failed, error %s(%lld)", STRERROR(err), err);
  } else {
    VEKT_TRACE(Client, Debug, "TableUpstreamList: success");
  }
  VEKT_TRACE(Client, Debug, "-- Exit ListTableUpstreams table %llu.%llu.%llu", VEKT_FID(table));
  return err;
}

}  // namespace vekt::fs

// Creating a table in a directory, in one request to the server of the directory's container.
#include "proto/dbserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct TableCreateOp {
  using Request = TableCreateRequest;
  using Reply = TableCreateResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableCreateProc);

  Fid parent;
  const char* name;
  const char* user;
  int mode;
  const TableAttr* attr;
  const TableAces* aces;
  int auditValue;
  Reply* out;

  Fid Target() const { return parent; }
  CallUser User() const { return CallUser::Named(user); }
  // The new table belongs to whom the request is for.
  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    request.set_name(name);
    if (attr != nullptr) *request.mutable_tattr() = *attr;
    if (aces != nullptr) *request.mutable_tableaces() = *aces;
    request.mutable_sattr()->set_mode(static_cast<uint32_t>(mode));
    if (auditValue != -1) request.mutable_sattr()->set_audit(auditValue == 1);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableCreateProc parent %u.%u.%u name %s", VEKT_FID(parent), name);
  }
  int Apply(int err, Reply& reply) const {
    out->Swap(&reply);
    return err;
  }
};

}  // namespace

int TableAdmin::CreateTableRPC(const char* name, const Fid& parent, const char* user, int mode,
                               const TableAttr* attr, const TableAces* aces, Fid* fid,
                               int auditValue, ExtendedError* eerror) {
  VEKT_TRACE(Client, Debug, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu",
             name != nullptr ? name : "(nil)", VEKT_FID(parent));
  if (name == nullptr || fid == nullptr) return EINVAL;
  TableCreateResponse reply;
  int err =
      RunTableCall(calls_, TableCreateOp{parent, name, user, mode, attr, aces, auditValue, &reply});
  if (err == 0) {
    *fid = reply.has_child() ? Fid(reply.child()) : Fid();
  } else if (HasExtendedError(reply, eerror)) {
    err = TakeExtendedError(err, reply, eerror);
    VEKT_TRACE(Client, Err,
               "CreateTable failed for table %s, extended error %s (%lld) for fid %llu.%llu.%llu",
               name, ExtendedErrorText(err), err, VEKT_FID(parent));
  } else if (reply.has_eerror()) {
    VEKT_TRACE(Client, Err,
               "CreateTable failed for table %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(parent));
  }
  VEKT_TRACE(Client, Debug, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
             name, VEKT_FID(parent), err);
  return err;
}

}  // namespace vekt::fs

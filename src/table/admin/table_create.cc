// Creating a table in a directory, in one request to the server of the directory's container.
#include <optional>

#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "table/admin/extended_error.h"
#include "table/admin/table_admin.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "table/tablet/row_key.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The name, owner and mode travel in one message, and the server links the table into the
// directory itself because `skipdirconnect` stays unset. The pointers are borrowed: what they
// point at has to outlive the RunTableCall that is given the op.
struct TableCreateOp : HandsReplyBack<TableCreateOp> {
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

  // The request is sent by the directory's fid, since the table has none until the reply comes.
  Fid Target() const { return parent; }
  CallUser User() const { return CallUser::Named(user); }
  // The new table belongs to whom the request is for.
  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  // Optional parts are left unset when their pointer is null, so the message shows them as absent
  // rather than as present with default values.
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    request.set_name(name);
    if (attr != nullptr) *request.mutable_tattr() = *attr;
    if (aces != nullptr) *request.mutable_tableaces() = *aces;
    // `Owner` hands out this same submessage. Setting single fields keeps whatever else is in it;
    // assigning a whole SetattrMsg here could wipe the owner.
    request.mutable_sattr()->set_mode(static_cast<uint32_t>(mode));
    // Three cases share one int: -1 leaves the field unset, 1 sets it to true, and other values
    // such as 0 set it to false.
    if (auditValue != -1) request.mutable_sattr()->set_audit(auditValue == 1);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableCreateProc parent %u.%u.%u name %s", VEKT_FID(parent), name);
  }
};

// The table without a name, its first tablet ending where the first split key begins.
struct OrphanCreateOp : HandsReplyBack<OrphanCreateOp> {
  using Request = TableCreateRequest;
  using Reply = TableCreateResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableCreateProc);

  Fid parent;
  // Has to be non-null, as `Fill` copies it without a check. Owner and mode come from here, so
  // this op needs no user of its own.
  const SetattrMsg* sattr;
  const TableAttr* attr;
  const TableAces* aces;
  // Only the first key is used here, as the end of the initial tablet. The ranges after it are
  // made by one TabletCraftOp for each key.
  std::span<const std::string_view> splitKeys;
  int auditValue;
  Reply* out;

  Fid Target() const { return parent; }
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    // Tells the server to leave the directory alone. The name is put there later by DirConnectOp,
    // once the tablets exist.
    request.set_skipdirconnect(true);
    if (attr != nullptr) *request.mutable_tattr() = *attr;
    if (aces != nullptr) *request.mutable_tableaces() = *aces;
    // With keys "g" and "p" the initial tablet ends at "g". With no keys the end key stays unset
    // and this tablet is the table's only one.
    if (!splitKeys.empty()) {
      request.set_endkeyforinitialtablet(splitKeys[0].data(), splitKeys[0].size());
    }
    *request.mutable_sattr() = *sattr;
    // Has to follow the copy of `*sattr`, which replaces the whole submessage and would drop an
    // audit value set before it.
    if (auditValue != -1) request.mutable_sattr()->set_audit(auditValue == 1);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableCreateProc parent %u.%u.%u without a name", VEKT_FID(parent));
  }
};

// One tablet after the one made before it, in the container that `prevcid` names.
struct TabletCraftOp : HandsReplyBack<TabletCraftOp> {
  using Request = TabletCraftRequest;
  using Reply = TabletCraftResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TabletCraftProc);

  Fid parent;
  // The fid from the reply to OrphanCreateOp, so that request has to succeed first.
  Fid table;
  const TableAttr* attr;
  std::string_view start;
  // Empty for the last tablet, whose end key is then left unset in the request. An optional keeps
  // "no end" apart from an end key of zero length.
  std::optional<std::string_view> end;
  uint32_t prevcid;
  Reply* out;

  // Sent by the directory's fid, as the creation of the table was, although the message itself
  // names the table.
  Fid Target() const { return parent; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    request.set_startkey(start.data(), start.size());
    if (end) request.set_endkey(end->data(), end->size());
    request.set_prevcid(prevcid);
    if (attr != nullptr) *request.mutable_tattr() = *attr;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TabletCraftProc table %u.%u.%u prevcid %u", VEKT_FID(table), prevcid);
  }
};

// The last step of a pre-split creation: it enters a table that already exists into the directory
// under its name. It has no `out`, because its caller needs only the error code.
struct DirConnectOp : NamesItsFid<DirConnectOp> {
  using Request = DirConnectRequest;
  using Reply = DirConnectResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_FS_PROC(DirConnectProc);

  Fid parent;
  const char* name;
  Fid table;

  Fid Target() const { return parent; }
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    table.CopyTo(request.mutable_child());
    request.set_name(name);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "DirConnectProc parent %u.%u.%u name %s", VEKT_FID(parent), name);
  }
};

}  // namespace

// Makes the table and its tablets without a name first and links the name last, so that a lookup
// by name cannot find the table while tablets are still being added. `*fid` is written only when
// both steps succeed.
int TableAdmin::CreatePreSplitTableRPC(const char* name, const Fid& parent, const char* user,
                                       int mode, const TableAttr* attr, const TableAces* aces,
                                       std::span<const std::string_view> splitKeys, Fid* fid,
                                       int auditValue) {
  // Checked before the first request, so a bad argument leaves nothing behind on the server.
  if (name == nullptr || fid == nullptr) return EINVAL;
  // The owner is `user`; the requests are sent as the calling thread's user.
  SetattrMsg sattr;
  sattr.set_mode(static_cast<uint32_t>(mode));
  // AddCredentials takes a credentials message as well as the attributes. Only `sattr` is used
  // afterwards, so this one is dropped.
  CredentialsMsg scratch;
  (void)core_.AddCredentials(&scratch, user, &sattr);
  Fid table;
  int err =
      CreatePreSplitOrphanTable(name, parent, sattr, attr, aces, splitKeys, &table, auditValue);
  // Skipped after a failed creation, so a table that lacks some of its tablets is not given a
  // name.
  if (err == 0) err = DirConnectTable(parent, name, table);
  if (err == 0) *fid = table;
  return err;
}

// N split keys give N + 1 tablets. For "g" and "p", the create request makes the one ending at
// "g", then the loop makes "g" to "p" and "p" to no end. The keys have to be non-empty and
// strictly ascending.
int TableAdmin::CreatePreSplitOrphanTable(const char* tableName, const Fid& parent,
                                          const SetattrMsg& sattr, const TableAttr* attr,
                                          const TableAces* aces,
                                          std::span<const std::string_view> splitKeys, Fid* fid,
                                          int auditValue) {
  // The name is used only in traces here, so null is allowed; the substitute keeps a null pointer
  // away from the %s formats.
  const char* const shown = tableName != nullptr ? tableName : "(nil)";
  VEKT_TRACE(Client, Debug, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", shown,
             VEKT_FID(parent));
  // The whole key list is checked before any request, and the loop stops at the first bad key. A
  // refused list therefore creates nothing.
  int err = 0;
  // An empty key would start a tablet where the first one starts.
  for (size_t i = 0; err == 0 && i < splitKeys.size(); ++i) {
    if (splitKeys[i].empty()) {
      VEKT_TRACE(Client, Err,
                 "CreatePreSplitTable tableName %s, pfid %llu.%llu.%llu splitKeys has an empty key "
                 "at idx %lld",
                 shown, VEKT_FID(parent), i);
      err = EINVAL;
    } else if (i > 0 && CompareKeys(splitKeys[i], splitKeys[i - 1]) <= 0) {
      // Equal keys are refused along with descending ones: "g" followed by "g" would ask for a
      // tablet from "g" to "g", which can hold no row.
      VEKT_TRACE(Client, Err,
                 "CreatePreSplitTable tableName %s, pfid %llu.%llu.%llu splitKeys not sorted, key "
                 "at idx %lld <= key at idx %lld",
                 shown, VEKT_FID(parent), i, i - 1);
      err = EINVAL;
    }
  }
  Fid table;
  if (err == 0) {
    TableCreateResponse created;
    err = RunTableCall(calls_, OrphanCreateOp{.parent = parent,
                                              .sattr = &sattr,
                                              .attr = attr,
                                              .aces = aces,
                                              .splitKeys = splitKeys,
                                              .auditValue = auditValue,
                                              .out = &created});
    if (err != 0) {
      VEKT_TRACE(Client, Err, "CreateTable failed tableName %s, pfid %llu.%llu.%llu, error = %lld",
                 shown, VEKT_FID(parent), err);
    } else {
      table = created.has_child() ? Fid(created.child()) : Fid();
      // Starts the chain of containers: each tablet request names the container of the tablet made
      // just before it, beginning with the initial one.
      uint32_t lastCid = created.has_tablet() ? created.tablet().cid() : 0;
      TabletCraftResponse crafted;
      for (size_t i = 0; i < splitKeys.size(); ++i) {
        std::optional<std::string_view> end;
        // A tablet ends where the next key begins, so neighbours leave no gap or overlap. For the
        // last key `end` stays empty.
        if (i + 1 < splitKeys.size()) end = splitKeys[i + 1];
        VEKT_TRACE(Client, Debug, "Creating tablet for split %lld", i);
        // These calls have to run one after another, since each needs the `cid` from the reply
        // before it.
        err = RunTableCall(calls_, TabletCraftOp{.parent = parent,
                                                 .table = table,
                                                 .attr = attr,
                                                 .start = splitKeys[i],
                                                 .end = end,
                                                 .prevcid = lastCid,
                                                 .out = &crafted});
        if (err != 0) {
          VEKT_TRACE(Client, Err,
                     "CreateTablet failed tableName %s, pfid %llu.%llu.%llu, error = %lld", shown,
                     VEKT_FID(parent), err);
          break;
        }
        lastCid = crafted.has_tablet() ? crafted.tablet().cid() : 0;
      }
    }
  }
  // On any failure the caller's fid is left as it was, even if the table itself had been created
  // by then.
  if (err == 0) *fid = table;
  VEKT_TRACE(Client, Debug,
             "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld", shown,
             VEKT_FID(parent), err);
  return err;
}

// Also completes a table that came from CreatePreSplitOrphanTable. The name is required, because
// it becomes the directory entry and `Fill` passes it on as a C string.
int TableAdmin::DirConnectTable(const Fid& parent, const char* tableName, const Fid& table) {
  if (tableName == nullptr) return EINVAL;
  const int err =
      RunTableCall(calls_, DirConnectOp{.parent = parent, .name = tableName, .table = table});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld",
               tableName, VEKT_FID(parent), err);
  }
  return err;
}

// Unlike the pre-split way, a single request both creates the table and names it, so there is no
// step in between to fail.
int TableAdmin::CreateTableRPC(const char* name, const Fid& parent, const char* user, int mode,
                               const TableAttr* attr, const TableAces* aces, Fid* fid,
                               int auditValue, ExtendedError* eerror) {
  VEKT_TRACE(Client, Debug, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu",
             name != nullptr ? name : "(nil)", VEKT_FID(parent));
  if (name == nullptr || fid == nullptr) return EINVAL;
  TableCreateResponse reply;
  int err = RunTableCall(calls_, TableCreateOp{.parent = parent,
                                               .name = name,
                                               .user = user,
                                               .mode = mode,
                                               .attr = attr,
                                               .aces = aces,
                                               .auditValue = auditValue,
                                               .out = &reply});
  if (err == 0) {
    *fid = reply.has_child() ? Fid(reply.child()) : Fid();
  } else {
    // The result replaces `err`, so the caller gets the code that comes back from here. The reply
    // is passed along because it can describe a refusal in more detail than the code.
    err = TraceRefusal(err, reply, eerror, Module::Client, "CreateTable failed for table ", name,
                       parent);
  }
  VEKT_TRACE(Client, Debug, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
             name, VEKT_FID(parent), err);
  return err;
}

}  // namespace vekt::fs

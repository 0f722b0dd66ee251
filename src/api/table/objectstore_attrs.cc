/*
 * Reads and changes the object-store attributes of a table, on behalf of the user of the
 * connection behind the handle. The client calls name the table by fid and share one path: switch
 * the thread's user, open the table, run the call's own step, give the table back. The admin call
 * starts from a name, which may lead to another cluster's client, and so does its own opening.
 * After a successful change the open table's schema and attributes are fetched again, so that this
 * client doesn't go on with the old ones.
 */
#include "api/table/objectstore_attrs.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/table/entry.h"
#include "api/table/runtime/admin.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/writeback/file_sync.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_schema.h"
#include "table/ops/table_admin_ops.h"
#include "trace/error_text.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::FidMsg;
using vekt::fs::InodeRef;
using vekt::fs::OpTable;
using vekt::fs::STRERROR;

namespace {

// Acts as the connection's user until it goes; a thread without a user of its own already acts as
// the default one, which is what a connection without one acts as.
int32_t ActAs(const VektDBConnectionHandle& conn, std::optional<vekt::fs::ScopedUser>* scope) {
  // Leaves `scope` empty, which callers can read as "the thread's user was not switched". If the
  // thread has a user but the connection has none, the switch below is still needed, or the call
  // would run as the thread's user.
  if (conn.userInfo() == nullptr && vekt::fs::ThreadUser::Get() == nullptr) return 0;
  // The scope is set up before the user is changed, so the change ends with the caller's scope
  // even when SetThreadUser fails.
  scope->emplace();
  const int err = conn.SetThreadUser();
  if (err != 0) {
    VEKT_TRACE(ZSI, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
  }
  return err;
}

// Gives back the hold on a table as the other table calls do: the table's buffered rows and
// access times go out first, whatever the call's outcome.
void GiveBack(vekt::fs::VekClient& vek, InodeRef table) {
  // A null hold is accepted, so the error paths can call this without testing whether the open
  // returned a table.
  if (!table) return;
  // `class` is needed because an enumerator of the same name hides the type. Close is then called
  // through the FileSync base, and its result is dropped, so a failed flush doesn't alter what the
  // call returns.
  class vekt::fs::FileSync& sync = vek;  // Not the enumerator.
  (void)sync.Close(std::move(table), /*flush=*/true);
}

// Opens the table `fid` for `body(table, client)` as the connection's user; the hold is given back
// after it.
template <typename Body>
int32_t OnTableByFid(VektDBClientHandle& handle, const FidMsg& fid, bool forceRefresh, Body body) {
  // Lives until the function returns, so the flush in GiveBack also runs as the connection's user
  // and not just the open and the body.
  std::optional<vekt::fs::ScopedUser> scope;
  if (const int32_t err = ActAs(*handle.vdbConn, &scope)) return err;
  vekt::fs::VekClient& vek = *handle.vekClient;
  int err = 0;
  InodeRef table =
      vek.tableOpener().OpenTableWithFid(vekt::fs::Fid(fid), nullptr, &err, forceRefresh);
  // The sign is dropped so that callers see a positive errno: -2 and 2 both come back as 2.
  err = std::abs(err);
  // An open that reports success but gives no table becomes EIO, so `*table` is never reached with
  // a null hold.
  if (err == 0 && !table) err = EIO;
  if (err != 0) {
    VEKT_TRACE(ZSI, Err, "OpenTable failed with error %s(%lld), fid %llu.%llu.%llu", STRERROR(err),
               err, VEKT_FID(fid));
    // The open may have failed and still returned a hold, which has to be given back too.
    GiveBack(vek, std::move(table));
    return err;
  }
  // `op` is made from the held table, so it may be used only until GiveBack takes the hold away.
  // The body must not keep it.
  OpTable op = vek.OpTableOf(*table);
  err = body(op, vek);
  GiveBack(vek, std::move(table));
  return err;
}

// The attributes afresh from the table service, whatever the schema's version says: a change of
// attributes need not move it. Best effort.
void FetchAttrs(OpTable& table, vekt::fs::VekClient& vek) {
  vekt::fs::GetTableSchemaResponse attrs;
  // On failure the table keeps the attributes it had, and the caller isn't told.
  if (vek.tableAdmin().GetTableAttr(table.state.fid(), false, false, &attrs) == 0) {
    table.state.setTableAttr(attrs.attr());
  }
}

// After a change: the schema and the attributes.
void Refresh(OpTable& table, vekt::fs::VekClient& vek) {
  // A table may have no schema, hence the test. A failed schema update is ignored and the
  // attributes are fetched all the same, as they don't depend on it.
  if (vekt::fs::TableSchema* schema = table.state.schema()) (void)schema->UpdateSchema();
  FetchAttrs(table, vek);
}

}  // namespace

int32_t vdb_client_get_objectstore_attrs(vdb_client_t client, const FidMsg* tableFid,
                                         vekt::fs::ObjectStoreTableAttrs* attrs,
                                         bool forceRefresh) {
  return kTableApi.Run([&]() -> int32_t {
    if (client == nullptr) return VDB_REFUSE("client handle is NULL");
    VektDBClientHandle* const live = LiveClient(client);
    if (live == nullptr) return VDB_REFUSE("client handle is invalid");
    if (tableFid == nullptr) return VDB_REFUSE("tableFid is NULL");
    if (attrs == nullptr) return VDB_REFUSE("attrs ptr is NULL");
    return OnTableByFid(*live, *tableFid, forceRefresh, [&](OpTable& table, auto& vek) {
      // Forcing the open to refresh isn't enough, because the attributes can change while the
      // schema's version stays. If this fetch fails, the call still returns 0 with the attributes
      // the table already held.
      if (forceRefresh) FetchAttrs(table, vek);
      table.state.FillObjectStoreTableAttrs(attrs);
      return 0;
    });
  });
}

int32_t vdb_client_update_s3bucket_vn(vdb_client_t client, const FidMsg* tableFid,
                                      const vekt::fs::S3BucketVnInfo* vnInfo,
                                      const vekt::fs::S3BucketVnInfo* verifyVnInfo) {
  return kTableApi.Run([&]() -> int32_t {
    if (client == nullptr) return VDB_REFUSE("client handle is NULL");
    VektDBClientHandle* const live = LiveClient(client);
    if (live == nullptr) return VDB_REFUSE("client handle is invalid");
    if (tableFid == nullptr) return VDB_REFUSE("tableFid is NULL");
    if (vnInfo == nullptr) return VDB_REFUSE("vnInfo is NULL");
    return OnTableByFid(*live, *tableFid, false, [&](OpTable& table, auto& vek) {
      // `verifyVnInfo` is the one pointer not checked above: it is passed on as a pointer, so null
      // gets through, while `vnInfo` is dereferenced here.
      const int err =
          vekt::fs::apiCommonUpdateS3BucketVn(vek.tableAdmin(), *tableFid, *vnInfo, verifyVnInfo);
      if (err != 0) {
        VEKT_TRACE(ZSI, Err, "Failed to update s3BucketVn, error %s(%lld), fid %llu.%llu.%llu",
                   STRERROR(std::abs(err)), err, VEKT_FID(*tableFid));
      } else {
        // Done only after a successful update. Refresh returns nothing, so the caller gets 0 even
        // if the local copy could not be renewed.
        Refresh(table, vek);
      }
      // Returned with the sign the update gave it; abs is applied for the log text only. Errors
      // from the open, in contrast, have already been made positive.
      return err;
    });
  });
}

int32_t vdb_client_update_objectstore_attrs(vdb_client_t client, const FidMsg* tableFid,
                                            const vekt::fs::ObjectStoreTableAttrs* attrs) {
  return kTableApi.Run([&]() -> int32_t {
    if (client == nullptr) return VDB_REFUSE("client handle is NULL");
    VektDBClientHandle* const live = LiveClient(client);
    if (live == nullptr) return VDB_REFUSE("client handle is invalid");
    if (tableFid == nullptr) return VDB_REFUSE("tableFid is NULL");
    if (attrs == nullptr) return VDB_REFUSE("attrs is NULL");
    // The table is opened without a forced refresh, since the update goes to the table service by
    // fid and not through the held attributes.
    return OnTableByFid(*live, *tableFid, false, [&](OpTable& table, auto& vek) {
      const int err =
          vekt::fs::apiCommonUpdateObjectStoreAttrs(vek.tableAdmin(), *tableFid, *attrs);
      if (err != 0) {
        VEKT_TRACE(ZSI, Err,
                   "Failed to update objectStoreAttrs, error %s(%lld), fid %llu.%llu.%llu",
                   STRERROR(std::abs(err)), err, VEKT_FID(*tableFid));
      } else {
        // Without this the open table would keep its old attributes, and
        // vdb_client_get_objectstore_attrs without `forceRefresh` could hand them out.
        Refresh(table, vek);
      }
      return err;
    });
  });
}

// The namespace is ignored; the table is found by `tableName` alone.
int32_t vdb_admin_table_set_as_olt(const vdb_admin_t admin, const char* /*nameSpace*/,
                                   const char* tableName) {
  return kTableApi.Run([&]() -> int32_t {
    if (admin == nullptr) return VDB_REFUSE("admin handle is NULL");
    VektDBAdminHandle* const live = Live<VektDBAdminHandle>(admin, CKind::kAdmin);
    if (live == nullptr) return VDB_REFUSE("admin handle is invalid");
    if (tableName == nullptr) return VDB_REFUSE("tableName is NULL");
    // An empty optional means that the name can't be turned into a table path, and the call ends
    // with EINVAL before any user is switched.
    const std::optional<std::string> path = vekt::fs::getTablePath(tableName);
    if (!path) {
      VEKT_TRACE(ZSI, Err, "Table %s could not be interpretted as Vekt Table", tableName);
      return EINVAL;
    }
    auto& handle = *live;
    std::optional<vekt::fs::ScopedUser> scope;
    if (const int32_t err = ActAs(*handle.vdbConn, &scope)) return err;
    // Later opens through the connection see the new attribute.
    handle.vdbConn->expireTable(*path);
    vekt::fs::VekClient* tableClient = nullptr;
    std::string_view inCluster;
    // The path decides which client serves the table. It may be another cluster's, so from here on
    // `tableClient` is used and not the handle's own client.
    int err = VektDBConnectionHandle::ClientOf(*path, handle.vekClient, &tableClient, &inCluster);
    if (err != 0) {
      VEKT_TRACE(ZSI, Err, "Could not open table %s. err = %s(%lld)", *path, STRERROR(err), err);
      return err;
    }
    // Nothing to redo when `scope` is empty, as the thread's user was never switched, or when the
    // table is on the handle's own client, for which ActAs has already set the user.
    if (scope && tableClient != handle.vekClient) {
      // On another cluster the connection's user is the one that cluster's client acts as.
      if (const int32_t refused = handle.vdbConn->SetThreadUser(tableClient); refused != 0) {
        VEKT_TRACE(ZSI, Err, "Error setting the thread user: %s(%d)", STRERROR(refused), refused);
        return refused;
      }
    }
    vekt::fs::VekClient& vek = *tableClient;
    // "/vekt/CLUSTER" alone is that cluster's root, which is no table.
    const std::string opened(inCluster.empty() ? std::string_view("/") : inCluster);
    // The open takes a C string, and a string_view need not end in a NUL, which is why the path
    // was copied into `opened`.
    InodeRef table = vekt::fs::apiCommonOpenTable(vek.tableOpener(), opened.c_str(), nullptr, &err);
    err = std::abs(err);
    // Catches an error as well as an open that gives no table without one; the latter becomes EIO,
    // so the call can't return 0 with nothing changed.
    if (err != 0 || !table) {
      if (err == 0) err = EIO;
      VEKT_TRACE(ZSI, Err, "Could not open table %s. err = %s(%lld)", *path, STRERROR(err), err);
      GiveBack(vek, std::move(table));
      return err;
    }
    OpTable op = vek.OpTableOf(*table);
    // The change is addressed by the fid of the table just opened, not by its path, so it applies
    // to that same table.
    FidMsg fid;
    op.state.fid().CopyTo(&fid);
    err = vekt::fs::apiCommonModifyTableAttrOLT(vek.tableAdmin(), fid, nullptr);
    if (err != 0) {
      VEKT_TRACE(ZSI, Err, "Failed to set OLT on table %s, err: %s%lld)", *path,
                 STRERROR(std::abs(err)), err);
    } else {
      Refresh(op, vek);
    }
    // Success and failure both pass here, after the last use of `op`. The hold goes back while the
    // user switch is still in force, and `err` keeps the result of the change.
    GiveBack(vek, std::move(table));
    return err;
  });
}

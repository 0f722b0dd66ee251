// Admins and the synchronous administration of tables: existence, deletion, the connection's
// cache of the table, the client-side flags, creation and column families.
#include "api/table/runtime/admin.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "api/table/entry.h"
#include "api/table/runtime/column_desc.h"
#include "api/table/runtime/connection.h"
#include "client/paths/file_info.h"
#include "client/paths/path_names.h"
#include "client/paths/remove_rename.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "table/ops/table_admin_ops.h"
#include "trace/error_text.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::STRERROR;

int32_t vdb_admin_create(vdb_connection_t connection, vdb_admin_t* admin_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (connection == nullptr) return VDB_REFUSE("connection handle is NULL");
    auto* const conn = Live<VektDBConnectionHandle>(connection, CKind::kConnection);
    if (conn == nullptr) return VDB_REFUSE("connection handle is invalid");
    if (admin_ptr == nullptr) return VDB_REFUSE("admin pointer is NULL");
    VektDBAdminHandle* const made = conn->getAdminHandle();
    if (!made->Publish(CKind::kAdmin)) {
      made->Destroy(nullptr, nullptr);
      return ENOMEM;
    }
    *admin_ptr = made->cHandle();
    return 0;
  });
}

int32_t vdb_admin_destroy(vdb_admin_t admin, hb_admin_disconnection_cb cb, void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    // The handle ends here, so that no later call reaches the admin while its destroy waits.
    VektDBAdminHandle* const handle =
        admin != nullptr ? TakeLive<VektDBAdminHandle>(admin, CKind::kAdmin) : nullptr;
    if (handle == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "admin handle is %s", admin == nullptr ? "NULL" : "invalid");
      if (cb != nullptr) cb(EINVAL, admin, userContext);
      return 0;
    }
    handle->Destroy(cb, userContext);
    return 0;
  });
}

namespace {

// What a table call works on.
struct Call {
  VektDBAdminHandle& admin;
  const char* tableName;    // As the caller gave it, for the messages.
  const std::string& path;  // What the connection's calls take, which may name a cluster.
  // The file client of the table's cluster, and the path there; for a call that reaches the
  // cluster only.
  vekt::fs::VekClient* tableClient = nullptr;
  std::string inCluster;

  VektDBConnectionHandle& conn() const { return *admin.vdbConn; }
  vekt::fs::VekClient* client() const { return tableClient; }
  const char* pathInCluster() const { return inCluster.c_str(); }
};

enum class Acts { kAsConnection, kLocally };

// Checks the handle and the name, maps the name to its path and, for a call that reaches the
// cluster, acts as the connection's user until it returns: the caller's thread keeps its own.
template <typename Body>
int32_t OnTable(const vdb_admin_t admin, const char* tableName, Acts acts, Body body) {
  return kTableApi.Run([&]() -> int32_t {
    if (admin == nullptr) return VDB_REFUSE("admin handle is NULL");
    VektDBAdminHandle* const live = Live<VektDBAdminHandle>(admin, CKind::kAdmin);
    if (live == nullptr) return VDB_REFUSE("admin handle is invalid");
    if (tableName == nullptr) return VDB_REFUSE("tableName is NULL");
    const std::optional<std::string> path = vekt::fs::getTablePath(tableName);
    if (!path) return VDB_REFUSE("Table %s could not be interpretted as Vekt Table", tableName);
    auto& handle = *live;
    // A thread without a user of its own already acts as the default user, which is what a
    // connection without one acts as.
    std::optional<vekt::fs::ScopedUser> asConnection;
    if (acts == Acts::kAsConnection &&
        (handle.vdbConn->userInfo() != nullptr || vekt::fs::ThreadUser::Get() != nullptr)) {
      asConnection.emplace();
      if (const int err = handle.vdbConn->SetThreadUser(); err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
        return err;
      }
    }
    Call call{handle, tableName, *path};
    if (acts == Acts::kAsConnection) {
      std::string_view inCluster;
      if (const int err = VektDBConnectionHandle::ClientOf(*path, handle.vekClient,
                                                           &call.tableClient, &inCluster);
          err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Could not reach the cluster of table %s: %s(%d)", tableName,
                   STRERROR(err), err);
        return err;
      }
      // On another cluster the connection's user is the one that cluster's client acts as.
      if (asConnection && call.tableClient != handle.vekClient) {
        if (const int err = handle.vdbConn->SetThreadUser(call.tableClient); err != 0) {
          VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
          return err;
        }
      }
      // "/vekt/CLUSTER" alone is that cluster's root, which is no table.
      call.inCluster = inCluster.empty() ? std::string_view("/") : inCluster;
    }
    return body(call);
  });
}

int32_t Answer(int err, bool yes) { return err != 0 ? err : yes ? 0 : VDB_ANSWER_NO; }

}  // namespace

int32_t vdb_admin_table_exists(const vdb_admin_t admin, const char* /*nameSpace*/,
                               const char* tableName) {
  return OnTable(admin, tableName, Acts::kAsConnection, [](const Call& call) {
    return vekt::fs::lookupattr(call.client(), call.pathInCluster());
  });
}

int32_t vdb_admin_table_delete(const vdb_admin_t admin, const char* /*nameSpace*/,
                               const char* tableName) {
  return OnTable(admin, tableName, Acts::kAsConnection, [](const Call& call) {
    // Gone from the cache even when the removal fails, and again after it, should another
    // thread have opened the table meanwhile.
    call.conn().expireTable(call.path);
    const int err = vekt::fs::remove(call.client(), call.pathInCluster(), /*recursive=*/false);
    call.conn().expireTable(call.path);
    return err;
  });
}

int32_t vdb_admin_table_expire(const vdb_admin_t admin, const char* /*nameSpace*/,
                               const char* tableName) {
  return OnTable(admin, tableName, Acts::kLocally, [](const Call& call) {
    call.conn().expireTable(call.path);
    return 0;
  });
}

int32_t vdb_admin_table_enabled(const vdb_admin_t admin, const char* /*nameSpace*/,
                                const char* tableName) {
  return OnTable(admin, tableName, Acts::kAsConnection, [](const Call& call) {
    bool enabled = false;
    const int err = call.conn().isTableEnabled(call.path, &enabled);
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not check if table %s is enabled: %s(%d)", call.tableName,
                 STRERROR(err), err);
    }
    return Answer(err, enabled);
  });
}

namespace {

int32_t SetEnabled(const vdb_admin_t admin, const char* tableName, bool enabled) {
  return OnTable(admin, tableName, Acts::kAsConnection, [enabled](const Call& call) {
    const int err = call.conn().setTableEnabled(call.path, enabled);
    if (err != 0) {
      if (enabled) {
        VEKT_TRACE(LibHdfsApi, Err, "Could not enable table %s: %s(%d)", call.tableName,
                   STRERROR(err), err);
      } else {
        VEKT_TRACE(LibHdfsApi, Err, "Could not disable table %s: %s(%d)", call.tableName,
                   STRERROR(err), err);
      }
    }
    return err;
  });
}

}  // namespace

int32_t vdb_admin_table_disable(const vdb_admin_t admin, const char* /*nameSpace*/,
                                const char* tableName) {
  return SetEnabled(admin, tableName, false);
}

int32_t vdb_admin_table_enable(const vdb_admin_t admin, const char* /*nameSpace*/,
                               const char* tableName) {
  return SetEnabled(admin, tableName, true);
}

int32_t vdb_admin_table_isolt(const vdb_admin_t admin, const char* /*nameSpace*/,
                              const char* tableName) {
  return OnTable(admin, tableName, Acts::kAsConnection, [](const Call& call) {
    bool isOLT = false;
    const int err = call.conn().isOLT(call.path, &isOLT);
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not check if table %s is OLT: %s(%d)", call.tableName,
                 STRERROR(err), err);
    }
    return Answer(err, isOLT);
  });
}

namespace {

constexpr int kTableMode = 0644;
constexpr int kAuditUnset = -1;

// The column descriptor behind a live handle, else null.
const VektDBColDescHandle* Desc(vdb_columndesc family) {
  return Live<VektDBColDescHandle>(family, CKind::kColDesc);
}

int FamilyFailed(const Call& call, int err) {
  VEKT_TRACE(LibHdfsApi, Err, "Failed to create column family on table %s, err: %s%lld)",
             call.tableName, STRERROR(err), err);
  return err;
}

// Creates the table at the path through the operation layer, or finds the one that is there,
// into `*fid`.
int CreateOrFind(const Call& call, vekt::fs::FidMsg* fid) {
  vekt::fs::VekClient* const client = call.client();
  const vekt::fs::ParentLookup parentOf = [client](const char* path, vekt::fs::Fid* parent,
                                                   vekt::fs::VekClntFileAttr* attr) {
    return vekt::fs::GetParentFid(client, path, parent, attr);
  };
  int err = vekt::fs::apiCommonCreateTable(client->tableAdmin(), parentOf, call.pathInCluster(),
                                           fid, nullptr, kTableMode, nullptr, nullptr, nullptr, 0,
                                           kAuditUnset, nullptr);
  if (err == EEXIST) {
    vekt::fs::VekClntFileAttr fattr;
    vekt::fs::Fid found;
    err = vekt::fs::lookupattr(client, call.pathInCluster(), &fattr, &found);
    if (err == 0 && found.cid == 0) err = ENOENT;  // Nothing to add families to.
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "CreateTable lookup table attr failed with error: %s(%lld)",
                 STRERROR(err), err);
      return err;
    }
    found.CopyTo(fid);
    return 0;
  }
  if (err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "CreateTable failed with error: %s(%lld)", STRERROR(err), err);
  }
  return err;
}

}  // namespace

int32_t vdb_admin_table_create(const vdb_admin_t admin, const char* /*nameSpace*/,
                               const char* tableName, const vdb_columndesc* families,
                               size_t numFamilies) {
  return OnTable(admin, tableName, Acts::kAsConnection, [&](const Call& call) -> int {
    // Refused before anything is created.
    if (families == nullptr && numFamilies != 0) return VDB_REFUSE("families is NULL");
    for (size_t i = 0; i < numFamilies; ++i) {
      if (families[i] == nullptr) return VDB_REFUSE("column descriptor %zu is NULL", i);
      if (Desc(families[i]) == nullptr) return VDB_REFUSE("column descriptor %zu is invalid", i);
    }
    vekt::fs::FidMsg table;
    if (const int err = CreateOrFind(call, &table); err != 0) return err;
    for (size_t i = 0; i < numFamilies; ++i) {
      const VektDBColDescHandle& family = *Desc(families[i]);
      const int err = vekt::fs::apiCommonCreateColumnFamily(call.client()->tableAdmin(), table,
                                                            family.familyName.c_str(),
                                                            *family.schFamily, nullptr);
      if (err != 0 && err != EEXIST) return FamilyFailed(call, err);
    }
    return 0;
  });
}

namespace {

enum class FamilyChange { kAdd, kModify };

int32_t ChangeFamily(const vdb_admin_t admin, const char* tableName, vdb_columndesc family,
                     FamilyChange change) {
  return OnTable(admin, tableName, Acts::kAsConnection, [&](const Call& call) -> int {
    if (family == nullptr) return VDB_REFUSE("column descriptor handle is NULL");
    if (Desc(family) == nullptr) return VDB_REFUSE("column descriptor handle is invalid");
    // Out of the cache before the change and again after it, so that nobody keeps using the
    // old schema.
    call.conn().expireTable(call.path);
    int err = 0;
    vekt::fs::InodeRef table = vekt::fs::apiCommonOpenTable(call.client()->tableOpener(),
                                                            call.pathInCluster(), nullptr, &err);
    if (err == 0 && !table) err = EIO;
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", call.path,
                 STRERROR(err), err);
      return err;
    }
    const VektDBColDescHandle& desc = *Desc(family);
    vekt::fs::TableAdmin& tables = call.client()->tableAdmin();
    vekt::fs::FidMsg fid;
    table->primaryFid().CopyTo(&fid);
    err =
        change == FamilyChange::kAdd
            ? vekt::fs::apiCommonCreateColumnFamily(tables, fid, desc.familyName.c_str(),
                                                    *desc.schFamily, nullptr)
            : vekt::fs::apiCommonModifyColumnFamily(tables, fid, desc.familyName.c_str(),
                                                    *desc.schFamily, vekt::fs::SPOP_NONE, nullptr);
    if (err != 0) FamilyFailed(call, err);
    class vekt::fs::FileSync& sync = *call.client();  // Not the enumerator.
    (void)sync.Close(std::move(table), true);
    call.conn().expireTable(call.path);
    return err;
  });
}

}  // namespace

int32_t vdb_admin_table_add_column_family(const vdb_admin_t admin, const char* /*nameSpace*/,
                                          const char* tableName, const vdb_columndesc family) {
  return ChangeFamily(admin, tableName, family, FamilyChange::kAdd);
}

int32_t vdb_admin_table_modify_column_family(const vdb_admin_t admin, const char* /*nameSpace*/,
                                             const char* tableName, const vdb_columndesc family) {
  return ChangeFamily(admin, tableName, family, FamilyChange::kModify);
}

// Connections: the cluster's file client, the caller's identity, and the worker pools that carry
// the asynchronous operations.
#include "api/table/runtime/connection.h"

#include <unistd.h>

#include <memory>

#include "api/table/entry.h"
#include "client/connect.h"
#include "client/vek_client.h"
#include "cluster/identity/accounts.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "trace/error_text.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::STRERROR;

int32_t vdb_connection_create(const char* hosts, const char* /*dummy*/, vdb_connection_t* conn_ptr,
                              const char* user) {
  return kTableApi.Run([&]() -> int32_t {
    if (conn_ptr == nullptr) return VDB_REFUSE("connection handle pointer is NULL");
    vekt::fs::VekClient* const client =
        vekt::fs::connectVektDBCluster(hosts != nullptr ? hosts : "default");
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "Failed to connect to VektDB");
      *conn_ptr = nullptr;
      return 1;
    }
    std::unique_ptr<VektCUserInfo> identity;
    if (user != nullptr) {
      // The identity is built all the same; applying it falls back to the process's user.
      if (!client->ImpersonationEnabled()) {
        VEKT_TRACE(LibHdfsApi, Err,
                   "Impersonation is disabled; all attempts at impersonation will use the process "
                   "user");
      }
      const uint32_t self = getuid();
      uint32_t uid = 0;
      if (const int err = vekt::fs::GetUid(user, &uid); err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Unable to get user id for the user %s", user);
        return err;
      }
      identity = std::make_unique<VektCUserInfo>(user);
      if (self != uid) {
        VEKT_TRACE(LibHdfsApi, Debug, "Process user %d is impersonating user %d(%s)", self, uid,
                   user);
        identity->setImpersonating(true);
      }
      if (const int err = vekt::fs::apiCommonGetUserInfo(*client, identity.get()); err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Unable to get user info for user %s", user);
        return err;
      }
    }
    auto* const conn = new VektDBConnectionHandle(client, std::move(identity));
    // Without its pools a connection could send nothing: their error comes first.
    int32_t result = 0;
    if (const int err = vekt::fs::VektThreadPool::Init(); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Unable to initialize the Vekt Thread Pool: %s(%d)",
                 STRERROR(err), err);
      result = err;
    }
    if (const int err = vekt::fs::AsyncTaskExecutor::Init(2); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Unable to initialize the Async Task Executor: %s(%d)",
                 STRERROR(err), err);
      if (result == 0) result = err;
    }
    if (!conn->Publish(CKind::kConnection)) {
      conn->DropUserInfo();
      conn->shutdown();
      delete conn;
      *conn_ptr = nullptr;
      return ENOMEM;
    }
    *conn_ptr = conn->cHandle();  // The caller's to destroy, whatever the result.
    return result;
  });
}

uint64_t vdb_connection_get_client(vdb_connection_t connection) {
  auto* const conn = Live<VektDBConnectionHandle>(connection, CKind::kConnection);
  if (conn == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "connection handle is %s",
               connection == nullptr ? "NULL" : "invalid");
    return 0;
  }
  return reinterpret_cast<uint64_t>(conn->vekClient());
}

int32_t vdb_connection_destroy(vdb_connection_t connection) {
  return kTableApi.Run([&]() -> int32_t {
    if (connection == nullptr) return VDB_REFUSE("connection handle is NULL");
    // Of destroys that race, one ends the handle and is given the connection.
    auto* const conn = TakeLive<VektDBConnectionHandle>(connection, CKind::kConnection);
    if (conn == nullptr) return VDB_REFUSE("connection handle is invalid");
    conn->DropUserInfo();
    // The file client stays in the registry for the next connection to the cluster.
    conn->shutdown();
    delete conn;
    FlushThreadTrace();
    return 0;
  });
}

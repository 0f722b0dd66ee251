// Clients: made on a connection; their flushes and destroys complete through callbacks.
#include "api/table/runtime/client.h"

#include "api/table/entry.h"
#include "api/table/runtime/connection.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

int32_t vdb_client_create(vdb_connection_t connection, vdb_client_t* client_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (connection == nullptr) return VDB_REFUSE("connection handle is NULL");
    auto* const conn = Live<VektDBConnectionHandle>(connection, CKind::kConnection);
    if (conn == nullptr) return VDB_REFUSE("connection handle is invalid");
    if (client_ptr == nullptr) return VDB_REFUSE("client handle pointer is NULL");
    VektDBClientHandle* const made = conn->getClientHandle();
    if (!made->Publish(CKind::kClient)) {
      made->enqueueDestroyCall([](int32_t, hb_client_t, void*) {}, nullptr);
      return ENOMEM;
    }
    *client_ptr = made->cHandle();
    return 0;
  });
}

namespace {

// A flush and a destroy check the callback first, and report a missing client through it. `find`
// gives the client of a live handle: a destroy ends the handle there, so that no later call
// reaches the client while the destroy waits for what is in flight.
template <typename Callback, typename Find, typename Record>
int32_t Complete(vdb_client_t client, Callback cb, void* extra, Find find, Record record) {
  return kTableApi.Run([&]() -> int32_t {
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    VektDBClientHandle* const handle = client != nullptr ? find(client) : nullptr;
    if (handle == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "client handle is %s", client == nullptr ? "NULL" : "invalid");
      cb(EINVAL, client, extra);
      return 0;
    }
    record(*handle);
    return 0;
  });
}

}  // namespace

int32_t vdb_client_flush(vdb_client_t client, hb_client_flush_cb cb, void* extra) {
  return Complete(client, cb, extra, LiveClient,
                  [&](VektDBClientHandle& handle) { handle.enqueueFlushCall(cb, extra); });
}

int32_t vdb_client_destroy(vdb_client_t client, hb_client_disconnection_cb cb, void* extra) {
  return Complete(
      client, cb, extra,
      [](vdb_client_t c) { return TakeLive<VektDBClientHandle>(c, CKind::kClient); },
      [&](VektDBClientHandle& handle) { handle.enqueueDestroyCall(cb, extra); });
}

// Clients: made on a connection; their flushes and destroys complete through callbacks.
#include "api/table/runtime/client.h"

#include "api/table/entry.h"
#include "api/table/runtime/connection.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

int32_t vdb_client_create(vdb_connection_t connection, vdb_client_t* client_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (connection == nullptr) return VDB_REFUSE("connection handle is NULL");
    if (client_ptr == nullptr) return VDB_REFUSE("client handle pointer is NULL");
    *client_ptr = static_cast<VektDBConnectionHandle*>(connection)->getClientHandle();
    return 0;
  });
}

namespace {

// A flush and a destroy check the callback first, and report a missing client through it.
template <typename Callback, typename Record>
int32_t Complete(vdb_client_t client, Callback cb, void* extra, Record record) {
  return kTableApi.Run([&]() -> int32_t {
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "client handle is NULL");
      cb(EINVAL, nullptr, extra);
      return 0;
    }
    record(*static_cast<VektDBClientHandle*>(client));
    return 0;
  });
}

}  // namespace

int32_t vdb_client_flush(vdb_client_t client, hb_client_flush_cb cb, void* extra) {
  return Complete(client, cb, extra,
                  [&](VektDBClientHandle& handle) { handle.enqueueFlushCall(cb, extra); });
}

int32_t vdb_client_destroy(vdb_client_t client, hb_client_disconnection_cb cb, void* extra) {
  return Complete(client, cb, extra,
                  [&](VektDBClientHandle& handle) { handle.enqueueDestroyCall(cb, extra); });
}

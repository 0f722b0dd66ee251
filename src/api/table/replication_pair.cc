// The operations on a source table and one of its replicas, named by path: each checks its
// arguments on the caller's thread and queues an operation of its own through the admin.
#include <cerrno>
#include <new>

#include "api/table/entry.h"
#include "api/table/runtime/admin.h"
#include "api/table/runtime/repl_handle.h"
#include "vekt/table_replication.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// Every refusal reaches the callback, on this thread, with the arguments as they were given.
int32_t QueuePair(vdb_admin_t admin, const char* src, const char* dst, VdbReplPairCb cb,
                  void* userContext, VDB_REPL_OP_TYPE op, const char* noMemory) {
  return kTableApi.Run([&]() -> int32_t {
    // The only refusal told through the return value; with no callback there is no other way to
    // report it.
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    // Gives 0 because the callback has had the error already. A null message, used when the queue
    // refuses, skips the trace.
    const auto refuse = [&](int32_t err, const char* message) {
      if (message != nullptr) VEKT_TRACE(LibHdfsApi, Err, "%s", message);
      cb(err, admin, src, dst, userContext);
      return 0;
    };
    if (admin == nullptr) return refuse(EINVAL, "admin handle is NULL");
    auto* const owner = Live<VektDBAdminHandle>(admin, CKind::kAdmin);
    if (owner == nullptr) return refuse(EINVAL, "admin handle is invalid");
    if (src == nullptr) return refuse(EINVAL, "source table is NULL");
    if (dst == nullptr) return refuse(EINVAL, "replica table is NULL");
    // Each call makes a handle of its own, so unlike the descriptor operations nothing has to be
    // claimed in isInq first. The non-throwing new turns a lack of memory into ENOMEM through the
    // callback.
    auto* const handle = new (std::nothrow) VektDBReplHandle();
    if (handle == nullptr) return refuse(ENOMEM, noMemory);
    handle->vdbAdmin = owner;
    // Both paths are lent, not copied: they must stay in place until the callback.
    handle->param.table = src;
    handle->param.is_table_set = true;
    handle->param.replica = dst;
    handle->param.is_replica_set = true;
    // All that tells the worker which of the five calls this was; they share one callback type and
    // fill the same fields.
    handle->replType = op;
    handle->pairCb = cb;
    handle->userContext = userContext;
    // Once queued, the handle is the worker's and may be gone already.
    if (owner->enqueueRepl(handle)) return 0;
    // A handle the queue refused still belongs to this call. It can go before `refuse` runs, which
    // uses only the caller's arguments.
    delete handle;
    return refuse(ENOBUFS, nullptr);
  });
}

}  // namespace

int32_t vdb_admin_repl_add_upstream(vdb_admin_t admin, const char* src, const char* dst,
                                    hb_repl_add_upstream_cb cb, void* userContext) {
  return QueuePair(admin, src, dst, cb, userContext, UPSTREAM_ADD,
                   "memory allocation failed for add upstream");
}

int32_t vdb_admin_repl_remove_replica(vdb_admin_t admin, const char* src, const char* dst,
                                      hb_repl_remove_replica_cb cb, void* userContext) {
  return QueuePair(admin, src, dst, cb, userContext, REPLICA_REMOVE,
                   "memory allocation failed for remove replica");
}

int32_t vdb_admin_repl_remove_upstream(vdb_admin_t admin, const char* src, const char* dst,
                                       hb_repl_remove_upstream_cb cb, void* userContext) {
  return QueuePair(admin, src, dst, cb, userContext, UPSTREAM_REMOVE,
                   "memory allocation failed for remove upstream");
}

// The operation code carries the request; param.pause and its flag are not set, as they would be
// by vdb_repl_set_pause.
int32_t vdb_admin_repl_pause_replica(vdb_admin_t admin, const char* src, const char* dst,
                                     hb_repl_pause_replica_cb cb, void* userContext) {
  return QueuePair(admin, src, dst, cb, userContext, REPLICA_PAUSE,
                   "memory allocation failed for pause replica");
}

int32_t vdb_admin_repl_resume_replica(vdb_admin_t admin, const char* src, const char* dst,
                                      hb_repl_resume_replica_cb cb, void* userContext) {
  return QueuePair(admin, src, dst, cb, userContext, REPLICA_RESUME,
                   "memory allocation failed for resume replica");
}

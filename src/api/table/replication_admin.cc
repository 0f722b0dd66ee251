// The operations on a replication descriptor: each checks the descriptor on the caller's thread and
// lends it to an operation queued through the admin, which gives it back through the callback.
#include <cerrno>

#include "api/table/entry.h"
#include "api/table/runtime/admin.h"
#include "api/table/runtime/repl_handle.h"
#include "vekt/table_replication.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// Every refusal reaches the callback, on this thread, with the arguments as they were given, and
// leaves the descriptor as it was.
int32_t QueueDescriptor(vdb_admin_t admin, vdb_repl_desc_t rp, VdbReplDescCb cb, void* userContext,
                        VDB_REPL_OP_TYPE op, const char* inFlight) {
  return kTableApi.Run([&]() -> int32_t {
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    const auto refuse = [&](int32_t err, const char* message) {
      VEKT_TRACE(LibHdfsApi, Err, "%s", message);
      cb(err, admin, rp, userContext);
      return 0;
    };
    if (admin == nullptr) return refuse(EINVAL, "admin handle is NULL");
    auto* const owner = Live<VektDBAdminHandle>(admin, CKind::kAdmin);
    if (owner == nullptr) return refuse(EINVAL, "admin handle is invalid");
    if (rp == nullptr) return refuse(EINVAL, "replication handle is NULL");
    auto* const handle = Live<VektDBReplHandle>(rp, CKind::kReplDesc);
    if (handle == nullptr) return refuse(EINVAL, "replication handle is invalid");
    if (handle->param.table == nullptr) return refuse(EINVAL, "src table is NULL");
    if (handle->param.replica == nullptr) return refuse(EINVAL, "replica table is NULL");
    // Answered whether or not an operation is in flight: no server would accept it.
    if (op == SETUP_AUTO && handle->param.multimaster && handle->param.ereplica) {
      return refuse(VDB_REPL_MULTIMASTER_EXISTING,
                    "cannot use multi-master option with pre-existing replica table");
    }
    // Claimed before it is filled in, so that of two threads queueing it at once one is refused.
    bool idle = false;
    if (!handle->isInq.compare_exchange_strong(idle, true)) {
      return refuse(VDB_REPL_IN_FLIGHT, inFlight);
    }
    handle->vdbAdmin = owner;
    handle->replType = op;
    handle->descCb = cb;
    handle->userContext = userContext;
    // Once queued, the descriptor is the worker's until its callback.
    if (handle->vdbAdmin->enqueueRepl(handle)) return 0;
    handle->isInq.store(false);
    cb(ENOBUFS, admin, rp, userContext);
    return 0;
  });
}

}  // namespace

int32_t vdb_admin_repl_add_replica(vdb_admin_t admin, vdb_repl_desc_t rp, hb_repl_add_replica_cb cb,
                                   void* userContext) {
  return QueueDescriptor(admin, rp, cb, userContext, REPLICA_ADD, "add replica not finished");
}

int32_t vdb_admin_repl_edit_replica(vdb_admin_t admin, vdb_repl_desc_t rp,
                                    hb_repl_edit_replica_cb cb, void* userContext) {
  return QueueDescriptor(admin, rp, cb, userContext, REPLICA_EDIT, "edit replica not finished");
}

int32_t vdb_admin_repl_auto_setup(vdb_admin_t admin, vdb_repl_desc_t rp, hb_repl_auto_setup_cb cb,
                                  void* userContext) {
  return QueueDescriptor(admin, rp, cb, userContext, SETUP_AUTO,
                         "replication autosetup not finished");
}

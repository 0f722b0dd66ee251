/*
 * Adds deltas to columns of one row through an RPC addressed to the row's tablet. The request is
 * encoded once, the row's buffered puts are flushed if asked, the tablet is looked up, and
 * FollowTablet then drives the send through a callback. The entry point holds the key around all
 * this and refreshes the schema last.
 */
#include <cerrno>
#include <string_view>

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/data/row_updates.h"
#include "table/ops/follow_tablet.h"
#include "table/ops/row_ops.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct IncrementNotes {
  const std::string& table;
  void Range() const {
    VEKT_TRACE(ApiCommon, Debug,
               "Table %s, ERANGE in increment operation. Retrying with new tablet.", table);
  }
  void Moved() const {
    VEKT_TRACE(ApiCommon, Debug,
               "Table %s, ESTALE in increment operation. Retrying with new tablet.", table);
  }
  void Unmoved() const {
    VEKT_TRACE(ApiCommon, Err, "Error in increment operation for table %s, error: %s(%lld)", table,
               "Stale File handle", ESTALE);
  }
  void Failed(int err) const {
    if (err == EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "Cannot perform IncrementRPC since the bulkload attribute is set on the table");
    }
    Error(err);
  }
  void Error(int err) const {
    VEKT_TRACE(ApiCommon, Err, "Error in increment operation for table %s, error: %s(%lld)", table,
               STRERROR(err), err);
  }
};

int Increment(ApiCommonIncrement* inc, OpTable& table, bool shouldFlush, std::string_view key,
              bool& updateSchema) {
  IncrementRequest request;
  inc->encodeRowConstraintMsg(request.mutable_constraint(), table.isJson(), table.isRunnel());
  inc->encodeIncDeltas(&request);
  request.set_key(key.data(), key.size());
  const std::string name = table.name();
  if (shouldFlush) {
    // A flush error ends the call here, before any increment is sent.
    if (const int err = FlushRowRange(table, key, name)) return err;
  }
  TabletEntry tablet;
  if (const int err = table.state.GetTabletEntry(key, &tablet)) return err;
  VEKT_TRACE(ApiCommon, Debug, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld", name,
             key.size(), inc->getNumColumns());

  const IncrementNotes notes{name};
  IncrementResponse reply;
  const int err = FollowTablet(
      table, key, tablet,
      [&](const TabletEntry& to) {
        // Set per send, not with the rest of the request, so that another attempt carries the
        // table's current schema version.
        request.set_schemaversion(table.schemaVersion());
        reply.Clear();
        const int sent = DBIncrementRPC(table.core, table.ref(), to.fid(), &request, &reply);
        // Only ever set, so one attempt that reports an old schema is enough for the refresh.
        if (reply.schemaversionold()) updateSchema = true;
        return sent;
      },
      notes);
  if (err == 0) {
    const int taken = inc->processResponse(reply);
    if (taken != 0) notes.Error(taken);
    return taken;
  }
  return err;
}

}  // namespace

int apiCommonIncrement(ApiCommonIncrement* inc, OpTable& table, bool shouldFlush) {
  StringRef* key = inc->getKey();
  bool updateSchema = false;
  const int err = Increment(inc, table, shouldFlush, key->view(), updateSchema);
  // The view of the key is used until Increment returns, so the key goes back only now, on success
  // and failure alike.
  inc->releaseKey(key);
  if (updateSchema) RefreshSchema(table);
  return err;
}

}  // namespace vekt::fs

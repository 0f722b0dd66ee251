/*
 * Appends values to one row. apiCommonAppend accepts only row puts, has Append build and send the
 * request, then releases what the put lent and refreshes the schema if a reply asked for it.
 * Append gives FollowTablet a callback that sends one attempt to the tablet it is given, and
 * passes the final reply to the put when results are wanted.
 */
#include <cerrno>
#include <string_view>

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/data/row_updates.h"
#include "table/ops/follow_tablet.h"
#include "table/ops/row_ops.h"
#include "table/request/api_common.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The traces that FollowTablet's outcomes are reported with. The table name is held by reference,
// so the string must outlive the FollowTablet call.
struct AppendNotes {
  const std::string& table;
  Fid fid;
  void Range() const {
    VEKT_TRACE(ApiCommon, Debug, "ERANGE in append operation. Retrying with new tablet.");
  }
  void Moved() const {
    VEKT_TRACE(ApiCommon, Debug, "Table %s, ESTALE in append operation. Retrying with new tablet.",
               table);
  }
  void Unmoved() const {
    VEKT_TRACE(ApiCommon, Err,
               "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld", table,
               VEKT_FID(fid), ESTALE);
  }
  void Failed(int err) const {
    if (err == EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "Cannot perform append since the bulkload attribute is set on the table");
    }
    VEKT_TRACE(ApiCommon, Err,
               "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld", table,
               VEKT_FID(fid), err);
  }
};

int Append(ApiCommonPut* put, OpTable& table, bool shouldFlush, bool needResult,
           std::string_view key, bool& updateSchema) {
  AppendRequest request;
  if (const int err = put->readKeyValues(request.mutable_constraint(), &request, table.isJson())) {
    VEKT_TRACE(ApiCommon, Err, "Error in reading KeyValues from VektPut");
    return err;
  }
  request.set_needresults(needResult);
  request.set_key(key.data(), key.size());
  // Buffered puts for this key go out first, so that the append does not overtake them; if the
  // flush fails, no append is sent.
  if (shouldFlush) {
    if (const int err = FlushRange(table, key)) {
      VEKT_TRACE(ApiCommon, Err, "Failed to flush buffered puts in range or key=%s, error = %lld",
                 PrintableKey(key).c_str(), err);
      return err;
    }
  }
  TabletEntry tablet;
  if (const int err = table.state.GetTabletEntry(key, &tablet)) return err;

  const std::string name = table.name();
  AppendResponse reply;
  const int err = FollowTablet(
      table, key, tablet,
      [&](const TabletEntry& to) {
        // Set for each attempt, as is the cleared reply, so that a retry carries the table's
        // current version and no values from an earlier answer.
        request.set_schemaversion(table.schemaVersion());
        reply.Clear();
        const int sent = DBAppendRPC(table.core, table.ref(), to.fid(), &request, &reply);
        // Only ever raised: a later attempt with a good reply must not cancel the refresh that an
        // earlier one asked for.
        if (reply.schemaversionold()) updateSchema = true;
        return sent;
      },
      AppendNotes{name, table.inode().primaryFid()});
  if (err != 0 || !needResult) return err;
  // Each value sent needs one value back: 3 sent and 2 returned gives -EINVAL, and the put never
  // sees the reply.
  if (reply.newvalues_size() != request.values_size()) {
    VEKT_TRACE(ApiCommon, Err, "Invalid response for append requested (%lld),returned (%lld)",
               request.values_size(), reply.newvalues_size());
    return -EINVAL;
  }
  return put->processResponse(reply);
}

}  // namespace

int apiCommonAppend(ApiCommonPut* put, OpTable& table, bool shouldFlush, bool needResult) {
  StringRef* key = put->getKey();
  if (put->getType() != TYPE_PUT_ROW) {
    VEKT_TRACE(ApiCommon, Err, "Append takes a put of type %d only, not %d", TYPE_PUT_ROW,
               put->getType());
    put->releaseKey();
    return -EINVAL;
  }
  put->setNeedResult(needResult);
  bool updateSchema = false;
  // The view borrows the put's key, so the key is released only after Append has returned.
  const int err = Append(put, table, shouldFlush, needResult, key->view(), updateSchema);
  put->releaseKey();
  put->releaseAllKeyValues();
  // Done once, after the attempts, and also when the append failed.
  if (updateSchema) RefreshSchema(table);
  return err;
}

}  // namespace vekt::fs

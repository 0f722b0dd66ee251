// The update-and-get of one row of a binary table: the row's puts, encoded once by the put
// buffers' row writer with the condition's filter after them, sent until the tablet holds still.
#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/data/put_rows.h"
#include "table/ops/follow_tablet.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/putbuf/page_chain.h"
#include "table/putbuf/row_block.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// FollowTablet is given these for its trace lines, and they change neither the error nor the
// course of the retries. `table` is a borrowed reference, so the string has to outlive the notes;
// the caller passes its own local copy of the name.
struct UpdateNotes {
  const std::string& table;
  void Range() const {
    VEKT_TRACE(ApiCommon, Debug,
               "apiCommonUpdateAndGetRPC: Table %s, ERANGE in UpdateAndGet operation. Retrying "
               "with new tablet.",
               table);
  }
  void Moved() const {
    VEKT_TRACE(ApiCommon, Debug,
               "apiCommonUpdateAndGetRPC: Table %s, ESTALE in UpdateAndGet operation. Retrying "
               "with new tablet.",
               table);
  }
  void Unmoved() const {
    VEKT_TRACE(ApiCommon, Err,
               "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
               "%s(%lld)",
               table, "Stale File handle", ESTALE);
  }
  void Failed(int err) const {
    if (err == EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the bulkload "
                 "attributeis set on the table");
    } else if (err == ENOSYS) {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the server does not "
                 "support UpdateAndGetRPC");
    } else {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
                 "%s(%lld)",
                 table, STRERROR(err), err);
    }
  }
};

}  // namespace

// The steps run on only while `err` is 0: encode, flush, look the tablet up, send. What follows
// the send runs even when an earlier step failed, so the first put gets a status on every path but
// the one without puts.
int apiCommonUpdateAndGetRPC(std::vector<ApiCommonPut*>& puts, OpTable& table, bool shouldFlush,
                             const StringRef* key, bool checkForNonExist,
                             ApiCommonRowConstraint* checkConstraint, const StringRef* filter,
                             bool /*useCf*/, bool isChangelog) {
  const std::string name = table.name();
  const Fid fid = table.inode().primaryFid();
  VEKT_TRACE(ApiCommon, Debug,
             " -- enter apiCommonUpdateAndGetRPC table %s, fid = %llu.%llu.%llu, "
             "vektPuts.size=%lld",
             name, VEKT_FID(fid), puts.size());
  // Has to come before anything else uses the rows, because the status at the end goes to
  // `puts.front()`, which an empty vector does not have.
  if (puts.empty()) return EINVAL;
  const std::string_view row = key->view();
  UpdateAndGetRequest request;
  if (isChangelog) request.set_isreplop(true);
  UpdateAndGetRequest_RowWithCondition& condition = *request.add_rows();
  condition.set_checkfornonexist(checkForNonExist);
  // The constraint is read without a test for null, so the caller must give one even where only
  // the filter decides.
  checkConstraint->encodeRowConstraintMsg(condition.mutable_checkconstraint(), table.isJson(),
                                          table.isRunnel());
  // Set after the encoding, so that it holds whatever the encoder wrote into this field.
  condition.mutable_checkconstraint()->set_readallcfs(false);

  // The row's puts in key order, encoded once for every send, and the filter after them.
  IovBuffer block;
  // The pointer handed on tells "no filter" (null) from a filter of zero bytes, and it needs a
  // named view that outlives the call below.
  const std::string_view filterBytes = filter != nullptr ? filter->view() : std::string_view();
  int err = PrepareCompressedRowWithCond(row, filter != nullptr ? &filterBytes : nullptr, puts,
                                         &condition, block, false);
  VEKT_TRACE(ApiCommon, Debug,
             "apiCommonUpdateAndGetRPC finishes PrepareCompressedRowWithCond for table %s, row "
             "key=%s, fid = %llu.%llu.%llu, vektPuts.size=%lld",
             name, PrintableKey(row).c_str(), VEKT_FID(fid), puts.size());
  UpdateAndGetResponse reply;
  bool updateSchema = false;
  // The flush waits until the row is known to encode, so a row that cannot be sent causes no
  // flush. A failed flush skips the lookup and the send.
  if (err == 0 && shouldFlush) err = FlushRowRange(table, row, name);
  TabletEntry tablet;
  if (err == 0) err = table.state.GetTabletEntry(row, &tablet);
  if (err == 0) {
    // A view of the list that `block` holds, so `block` must stay unchanged until FollowTablet
    // returns.
    const std::span<const iovec> rows = block.iovs();
    err = FollowTablet(
        table, row, tablet,
        [&](const TabletEntry& to) {
          // Read again for each send, as the table's version can change between two tries.
          // Clearing the reply keeps rows of an earlier try from being taken for the answer to the
          // last one.
          request.set_schemaversion(table.schemaVersion());
          reply.Clear();
          const int sent =
              DBUpdateAndGetRPC(table.core, table.ref(), to.fid(), &request, &reply, rows);
          VEKT_TRACE(ApiCommon, Debug,
                     "apiCommonUpdateAndGetRPC return from vekClient->DBUpdateAndGetRPC(), Table "
                     "%s, fid=%llu.%llu.%llu, err=%d",
                     name, VEKT_FID(fid), sent);
          // Only ever set, never cleared: if the first reply calls the schema old and the retry's
          // reply does not, the schema is still refreshed.
          if (reply.schemaversionold()) updateSchema = true;
          return sent;
        },
        UpdateNotes{name});
  }
  if (updateSchema) RefreshSchema(table);
  // Any refusal of the condition fails the row; an update refused where the condition held is
  // the call's error.
  int outstatus = 0;
  // Without a row in the last reply, or with nothing sent, the status stays 0. A status of 0
  // therefore means success only together with a result of 0.
  if (reply.rows_size() > 0) {
    const UpdateAndGetResponse_Row& first = reply.rows(0);
    // With condition status 17 and no call error, the put gets 1 and the call returns 0. With
    // condition status 0 and update status 5, the put gets 0 and the call returns 5. An error
    // already in `err` is kept over the update status.
    if (first.condition_status() != 0) {
      outstatus = 1;
    } else if (err == 0 && first.update_status() != 0) {
      err = first.update_status();
    }
  }
  puts.front()->setStatus(outstatus);
  VEKT_TRACE(ApiCommon, Debug,
             " -- exit apiCommonUpdateAndGetRPC table %s, fid = %llu.%llu.%llu, updateSchema=%d, "
             "vektPuts.size=%lld, status=%d, err=%d",
             name, VEKT_FID(fid), updateSchema, puts.size(), outstatus, err);
  return err;
}

}  // namespace vekt::fs

// Listing a table's replicas and secondary indexes.
#include <algorithm>
#include <string>
#include <vector>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "file/writeback/file_sync.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/admin/replication_stats.h"
#include "table/admin/table_open.h"
#include "table/admin/table_schema.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "table/data/index_sync.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Fetches the list of a table's replicas or secondary indexes, two views of one request told apart
// by `getsindexes`. Index listings can be answered from the cache kept in the table's TableState,
// looked up for the calling thread's user. ListTableReplicas can also replace the container's
// statistics with totals gathered over the volume; GetTableIndices retries once with a refreshed
// schema; HaveIndexesSynced builds on ListTableReplicas to judge how far the indexes lag behind a
// put.
struct ReplicaListOp : HandsReplyBack<ReplicaListOp> {
  using Request = TableReplicaListRequest;
  using Reply = TableReplicaListResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableReplicaListProc);

  Fid table;
  const Request* given;  // All but the table and the credentials.
  Reply* out;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    // This assignment replaces the whole message, so the table's fid has to be set after it.
    request = *given;
    table.CopyTo(request.mutable_tablefid());
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableReplicaListProc table %u.%u.%u sindexes %d", VEKT_FID(table),
                    given->getsindexes());
  }
};

// What the table's own container says of a replica, added to the volume's total of it.
void AddToAggReplica(TableReplicaStatus& total, const TableReplicaStatus& own) {
  // The percentage is overwritten, not summed: a total of 40 with an own value of 100 becomes 100.
  // The errors are appended to those the total already has.
  total.set_copytablecompletionpct(own.copytablecompletionpct());
  for (const ExtendedError& error : own.eerrors()) *total.add_eerrors() = error;
}

}  // namespace

int TableOpener::ListTableReplicas(const Fid& fid, bool wantStats, bool skipFieldsReadPermCheck,
                                   bool refreshNow, bool getSindexes, bool getCompactInfo,
                                   uint64_t vn, TableReplicaListResponse* reply) {
  const uint32_t uid = core_.GetThreadLocalUserId();
  const char* const what = getSindexes ? "ListTableIndexes" : "ListTableReplicas";
  VEKT_TRACE(Client, Debug, "-- Enter %s -- table %llu.%llu.%llu", what, VEKT_FID(fid));
  VEKT_TRACE(Client, Debug, "wantStats is %d, getSindexes is %d, refreshNow is %d", wantStats,
             getSindexes, refreshNow);
  InodeRef inode;
  if (getSindexes) {
    int err = 0;
    // A failed open is not reported: `inode` is then empty, the cache is bypassed both ways and
    // the request is still sent.
    inode = OpenTableWithFid(fid, nullptr, &err, false);
    // Statistics have to be current, so a caller that wants them skips the cache and goes to the
    // server.
    if (inode && !wantStats) {
      bool found = false;
      TableState::Of(*inode, core_, attrs_).GetCachedIndexInfo(uid, reply, &found);
      if (found) {
        VEKT_TRACE(Client, Debug,
                   "TableIndexList: index info was obtained from the cache successfully");
        (void)sync_.Close(std::move(inode), true);
        VEKT_TRACE(Client, Debug, "-- Exit ListTableIndexes table %llu.%llu.%llu", VEKT_FID(fid));
        return 0;
      }
    }
    VEKT_TRACE(Client, Debug, "Sending TableIndexList RPC for table %llu.%llu.%llu", VEKT_FID(fid));
  } else {
    VEKT_TRACE(Client, Debug, "Sending TableReplicaList RPC for table %llu.%llu.%llu",
               VEKT_FID(fid));
  }
  TableReplicaListRequest request;
  if (wantStats) request.set_wantstats(true);
  request.set_getsindexes(getSindexes);
  request.set_skipfieldsreadpermcheck(skipFieldsReadPermCheck);
  request.set_schemavn(vn);
  request.set_siversion(SIndexInfo::v6dot1);
  request.set_getcompactinfo(getCompactInfo);
  int err =
      RunTableCall(core_.calls(), ReplicaListOp{.table = fid, .given = &request, .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "%s failed, error %s(%lld)", what, STRERROR(err), err);
  } else {
    VEKT_TRACE(Client, Debug, "%s: RPC successful",
               getSindexes ? "TableIndexList" : "TableReplicaList");
    // Done before the statuses are replaced below, so the cache is given the server's own answer
    // and not the volume's totals.
    if (inode) TableState::Of(*inode, core_, attrs_).UpdateIndexInfoCache(uid, *reply);
    // A copy, not a reference: the reply's list is overwritten further down while these entries
    // are still needed for the merge.
    const auto own = reply->replicastatus();
    // `refreshNow` has no effect without `wantStats`, and snapshot or mirror containers keep the
    // statuses of the first reply.
    if (refreshNow && wantStats && !core_.GetCidCache().IsSnapOrMirror(fid.cid)) {
      TableActivity volume;
      // A failure here becomes the result of the whole call, although the reply still holds the
      // list that the first request brought.
      err = GetTableReplicationStats(core_, fid, &volume, g_WriteQueue());
      if (err != 0) {
        VEKT_TRACE(Client, Err, "%s failed, error %s(%lld)",
                   getSindexes ? "GetTableIndexStats" : "GetTableReplicationStats", STRERROR(err),
                   err);
      } else {
        *reply->mutable_replicastatus() = volume.replicastatuses();
        // Merges by replica index. With totals for 1 and 2 and own entries for 2 and 3, replica 1
        // stays as it is, 2 takes the own percentage and errors, and 3 is added.
        for (const TableReplicaStatus& status : own) {
          auto& totals = *reply->mutable_replicastatus();
          auto it = std::ranges::find_if(totals, [&](const TableReplicaStatus& total) {
            return total.replicaidx() == status.replicaidx();
          });
          TableReplicaStatus* total = nullptr;
          if (it != totals.end()) {
            total = &*it;
          } else {
            // The added entry gets its index here and its percentage and errors from
            // AddToAggReplica; no other field of `status` is carried over.
            total = reply->add_replicastatus();
            total->set_replicaidx(status.replicaidx());
          }
          AddToAggReplica(*total, status);
        }
      }
    }
  }
  // The inode opened for an index listing is closed on success and failure alike; the cache hit
  // above closes it on its own way out.
  if (inode) (void)sync_.Close(std::move(inode), true);
  VEKT_TRACE(Client, Debug, "-- Exit %s table %llu.%llu.%llu", what, VEKT_FID(fid));
  return err;
}

// Tries the cache, then the server, at most twice. A first failure, whatever its code, refreshes
// the schema and starts again; the second outcome is final. If the refresh itself fails, its error
// is returned in place of the server's.
int TableOpener::GetTableIndices(const Fid& fid, Inode& inode, TableReplicaListResponse* results) {
  TableState& state = TableState::Of(inode, core_, attrs_);
  TableReplicaListRequest request;
  request.set_getsindexes(true);
  request.set_skipfieldsreadpermcheck(true);
  request.set_siversion(SIndexInfo::v6dot1);
  int err = 0;
  for (int pass = 0; pass < 2; ++pass) {
    bool found = false;
    state.GetCachedIndexInfo(core_.GetThreadLocalUserId(), results, &found);
    if (found) return 0;
    // Read again in each pass, since the refresh after a failed first pass may have changed the
    // version.
    request.set_schemavn(state.schemaVersion());
    err =
        RunTableCall(core_.calls(), ReplicaListOp{.table = fid, .given = &request, .out = results});
    if (err == 0 || pass == 1) break;
    // The server may know the indexes only by a newer schema.
    if (const int refreshed = state.schema()->UpdateSchema()) return refreshed;
  }
  return err;
}

// A result of 0 means that the question could be answered, not that the indexes are in step: that
// is in `state->caughtUp`, with `waitMillis` for a lag. On an error `*state` is not written.
int TableOpener::HaveIndexesSynced(Inode& inode, int64_t maxPutTs, IndexSyncState* state) {
  const std::string name = inode.name();
  VEKT_TRACE(Client, Debug, " -- Enter HaveIndexesSynced -- table %s", name);
  TableReplicaListResponse listing;
  // Asking for statistics keeps the listing from being served out of the cache, so the replicated
  // timestamps come from the server. With `refreshNow` false, no volume-wide gathering is done.
  const int err = ListTableReplicas(inode.primaryFid(), true, false, false, true, false,
                                    TableState::Of(inode, core_, attrs_).schemaVersion(), &listing);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ListTableReplicas failed err: %d", err);
    return err;
  }
  VEKT_TRACE(Client, Debug, "PUT TS: %ld", maxPutTs);
  // One timestamp per listed index, in the listing's order; the list is empty when the table has
  // no indexes.
  std::vector<int64_t> replicated;
  replicated.reserve(listing.replicastatus_size());
  for (const TableReplicaStatus& status : listing.replicastatus()) {
    VEKT_TRACE(Client, Debug, "lrpts: %ld", status.lastreplicatedputts());
    replicated.push_back(status.lastreplicatedputts());
  }
  *state = JudgeIndexSync(maxPutTs, replicated);
  if (state->caughtUp) {
    VEKT_TRACE(Client, Debug, "all indexes synced");
  } else {
    VEKT_TRACE(Client, Debug, "some indexes lagging %dms", state->waitMillis);
  }
  VEKT_TRACE(Client, Debug, " -- Exit HaveIndexesSynced -- table %s", name);
  return 0;
}

}  // namespace vekt::fs

/*
 * Gathers the replication progress of one table from the containers of its volume and folds it
 * into a single report. GetTableReplicationStats lists the containers through the cache, queues
 * one GetTableReplicationStatsOnCid job for each, and merges the page's reports once its jobs are
 * through. Each job writes to a record of its own and the merging is done on the calling thread,
 * so the caller's report needs no lock. After a failure that report keeps what had been merged by
 * then.
 */
#include "table/admin/replication_stats.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/dbserver.pb.h"
#include "proto/zivu.pb.h"
#include "table/admin/fan_out.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Asks one container how far the replicas of `table` have got. The call is directed by `cid`, not
// by the table's own container; the table is named only inside the request.
struct ReplicaStatsOp : HandsReplyBack<ReplicaStatsOp> {
  using Request = TableReplicaStatsRequest;
  using Reply = TableReplicaStatsResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(TableReplicaStatsProc);

  Fid table;
  uint32_t cid;
  const CredentialsMsg* creds;
  Reply* out;

  Fid Target() const { return Fid::OfContainer(cid); }
  // The user comes from `creds` because the op may run on a queue thread, whose own identity is
  // not the caller's.
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_tablefid());
    request.set_cid(cid);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TableReplicaStatsProc table %u.%u.%u cid %u", VEKT_FID(table), cid);
  }
};

// One container's request and what it brought back.
struct OnCid {
  uint32_t cid = 0;
  // Filled on the calling thread before the job is queued, then read by the job.
  CredentialsMsg creds;
  TableActivity report;
  // Written by the job and read only after the fan-out has returned, so it needs no atomic.
  int err = 0;
};

}  // namespace

int GetTableReplicationStatsOnCid(ClientCore& core, const Fid& table, uint32_t cid,
                                  const CredentialsMsg& creds, TableActivity* report) {
  VEKT_TRACE(Client, Debug,
             "-- Enter GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu",
             VEKT_FID(table), cid);
  TableReplicaStatsResponse reply;
  const int err = RunTableCall(
      core.calls(), ReplicaStatsOp{.table = table, .cid = cid, .creds = &creds, .out = &reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "TableReplicaStatsProc failed error %s(%lld) on cid %lld",
               STRERROR(err), err, cid);
  } else {
    VEKT_TRACE(Client, Debug, "TableReplicaStatsProc: success");
    // Replaces what `report` held, without merging; the old contents go away with `reply`. After a
    // failure `report` is untouched.
    report->Swap(reply.mutable_treport());
  }
  VEKT_TRACE(Client, Debug,
             "-- Exit GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu",
             VEKT_FID(table), cid);
  return err;
}

int GetTableReplicationStats(ClientCore& core, const Fid& table, TableActivity* report,
                             WriteQueue& queue) {
  VEKT_TRACE(Client, Debug, "-- Enter GetTableReplicationStats -- table %llu.%llu.%llu",
             VEKT_FID(table));
  CidCache& cache = core.GetCidCache();
  // The lowest container id still to be listed; each page starts here.
  uint32_t startCid = 0;
  int err = 0;
  while (err == 0) {
    zivu::VolumeContainersMapResponse page;
    err = cache.ListVolumeContainers(table.cid, startCid, &page);
    if (err != 0) break;
    // Held by pointer so that the records stay in place while the vector grows; the jobs keep raw
    // pointers to them.
    std::vector<std::unique_ptr<OnCid>> asked;
    std::vector<std::function<int()>> jobs;
    for (const zivu::ContainerInfo& info : page.containers()) {
      const auto cid = static_cast<uint32_t>(info.containerid());
      (void)cache.AddContainerInfo(cid, info, {.ctx = "GetTableReplicationStats"});
      // The table's own container is not asked, but it has been put into the cache like the
      // others.
      if (cid == table.cid) continue;
      auto& onCid = asked.emplace_back(std::make_unique<OnCid>());
      onCid->cid = cid;
      // Taken here, for the request runs on another thread.
      (void)core.AddCredentials(&onCid->creds);
      jobs.emplace_back([&core, &table, one = onCid.get()] {
        one->err = GetTableReplicationStatsOnCid(core, table, one->cid, one->creds, &one->report);
        return one->err;
      });
    }
    (void)WriteQueueFanOut(queue, jobs);
    // Merged last listed first; after a failure the rest are only waited for.
    for (auto it = asked.rbegin(); it != asked.rend() && err == 0; ++it) {
      // With containers 5, 6 and 7 listed and 6 failing, 7 is merged, the error of 6 becomes the
      // result and 5 is left out.
      if ((*it)->err != 0) {
        err = (*it)->err;
      } else {
        MergeTableActivityReports(*report, (*it)->report);
      }
    }
    // The test for an empty page also guards the index below, which would be -1.
    if (err != 0 || !page.hasmorecontainers() || page.containers().empty()) break;
    // A page that would not move the walk on ends it.
    const auto last =
        static_cast<uint32_t>(page.containers(page.containers_size() - 1).containerid());
    // With `startCid` 100, a page ending at 99 stops the walk and one ending at 100 moves it to
    // 101. After UINT32_MAX the addition would wrap to 0 and start over. Both stops return
    // success.
    if (last < startCid || last == UINT32_MAX) break;
    startCid = last + 1;
  }
  VEKT_TRACE(Client, Debug, "-- Exit GetTableReplicationStats -- table %llu.%llu.%llu",
             VEKT_FID(table));
  return err;
}

void MergeTableActivityReports(TableActivity& total, const TableActivity& incoming) {
  for (const TableReplicaStatus& in : incoming.replicastatuses()) {
    auto& statuses = *total.mutable_replicastatuses();
    const auto found = std::ranges::find_if(statuses, [&](const TableReplicaStatus& status) {
      return status.replicaidx() == in.replicaidx();
    });
    // The first report of a replica is taken over whole, including fields that later reports do
    // not change.
    if (found == statuses.end()) {
      *total.add_replicastatuses() = in;
      continue;
    }
    TableReplicaStatus& sum = *found;
    uint32_t minTs = sum.minpendingts();
    // Zero means that no minimum is known, so it must not win as the smallest: 0 and 500 give 500,
    // 500 and 0 give 500, 500 and 300 give 300.
    if (in.minpendingts() != 0 && (minTs == 0 || in.minpendingts() < minTs)) {
      minTs = in.minpendingts();
    }
    sum.set_minpendingts(minTs);
    sum.set_maxpendingts(std::max(sum.maxpendingts(), in.maxpendingts()));
    // Counts wrap as the peers' own do.
    sum.set_bucketspending(sum.bucketspending() + in.bucketspending());
    sum.set_bytespending(sum.bytespending() + in.bytespending());
    sum.set_putspending(sum.putspending() + in.putspending());
    sum.set_asyncbuckets(sum.asyncbuckets() + in.asyncbuckets());
    for (const ExtendedError& error : in.eerrors()) {
      // Codes already in the sum are skipped, so the error kept for a code is the one merged
      // first. As each one added is seen by the next check, repeats within `in` are dropped too.
      const bool known = std::ranges::any_of(
          sum.eerrors(), [&](const ExtendedError& had) { return had.ecode() == error.ecode(); });
      if (!known) *sum.add_eerrors() = error;
    }
  }
}

}  // namespace vekt::fs

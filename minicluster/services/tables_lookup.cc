// The table service: finding tablets and what is known about them.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"

namespace vekt::fs::minicluster {
namespace {

// Upper bound on the descriptors in one lookup reply, whatever number the request asks for.
constexpr uint32_t kMostTabletsListed = 1000;

// The node that holds the table's own container answers for its tablet map.
void LookupTablets(Call& call, const TabletLookupRequest& request, TabletLookupResponse& reply) {
  call.Container(request.table().cid());
  const TableRecord table = LoadTable(call.txn, request.table());
  // Both ends are bounded: a request for 0 tablets gets 1, and one for 5000 gets 1000.
  const uint32_t wanted = std::clamp(request.numfids(), 1u, kMostTabletsListed);
  for (const TabletRecord& tablet : TabletsFrom(call.txn, table.fid(), request.key(), wanted)) {
    TabletDesc& desc = *reply.add_desc();
    *desc.mutable_fid() = tablet.fid();
    desc.set_startkey(tablet.startkey());
    desc.set_endkey(tablet.endkey());
    const ContainerRecord container = LoadContainer(call.txn, tablet.fid().cid());
    if (container.has_snapshot()) desc.set_rwcid(container.original());
    if (tablet.has_runnelmaxts()) {
      desc.mutable_runneltimerange()->set_mints(tablet.runnelmints());
      desc.mutable_runneltimerange()->set_maxts(tablet.runnelmaxts());
    }
  }
  reply.set_version(table.tabletmapversion());
  // Counted over the whole table, not over the tablets listed above, so it can exceed the number
  // of descriptors in the reply.
  reply.set_numtotaltablets(static_cast<uint32_t>(TabletCount(call.txn, table.fid())));
}

// Computes the figures by walking the tablet's rows on each call, so the cost grows with the
// tablet.
void TabletStatistics(Call& call, const TabletStatRequest& request, TabletStatResponse& reply) {
  const TabletRecord tablet = ServedTablet(call, request.tablet());
  int64_t rows = 0, bytes = 0;
  TimeRange times;
  ScanRows(call.txn, tablet.fid(), "", [&](const RowRecord& row) {
    ++rows;
    // The size of the row's record in serialized form, which counts keys and field overhead as
    // well as values.
    bytes += static_cast<int64_t>(row.ByteSizeLong());
    for (const StoredFamily& family : row.families()) {
      for (WrittenCells cells(family.cells()); cells.Next();) {
        // The first cell sets both bounds, since neither is present yet; later cells only widen
        // the range.
        if (!times.has_mints() || cells.time() < times.mints()) times.set_mints(cells.time());
        if (!times.has_maxts() || cells.time() > times.maxts()) times.set_maxts(cells.time());
      }
    }
    return true;
  });
  SpaceUsage& usage = *reply.mutable_usage();
  usage.set_numrows(rows);
  // Rounds up to whole blocks of 8192 bytes: 0 bytes give 0 blocks, 1 byte gives 1, and 8193 give
  // 2.
  usage.set_numlogicalblocks((bytes + 8191) / 8192);
  usage.set_numphysicalblocks(usage.numlogicalblocks());
  if (rows > 0) *usage.mutable_timerange() = times;
}

// The keys as they are scripted, in their order, whatever that is.
void PartitionSplits(Call& call, const GetPartitionSplitsRequest& request,
                     GetPartitionSplitsResponse& reply) {
  *reply.mutable_startkeys() = ServedTablet(call, request.tablet()).splitkeys();
}

// The reply has no fields to fill: success means that the table's schema is at least as new as the
// version named, and a newer one is refused.
void RefreshSchema(Call& call, const SchemaRefreshRequest& request, SchemaRefreshResponse&) {
  const TabletRecord tablet = ServedTablet(call, request.tablet());
  Require(request.vn() <= LoadTable(call.txn, tablet.table()).schemaversion(), EINVAL);
}

// Replicas and indexes have caught up when each holds the tablet's last put.
void ReplicationTimes(Call& call, const TabletBucketReplTimeRequest& request,
                      TabletBucketReplTimeResponse& reply) {
  const TabletRecord tablet = ServedTablet(call, request.tabletfid());
  RequireKeyIn(tablet, request.startkey());
  // An empty end key means no upper bound, so only a tablet that is itself unbounded accepts it. A
  // tablet ending at "m" accepts "k" or "m", but refuses "t" and "".
  Require(
      tablet.endkey().empty() || (!request.endkey().empty() && request.endkey() <= tablet.endkey()),
      ERANGE);
  const auto& times = tablet.replicatimes();
  if (times.empty()) {
    reply.set_timestamp(tablet.lastputtime());
    reply.set_replicacaughtup(true);
    return;
  }
  // The slowest copy decides: with times 5 and 9 and a last put at 9, the reply says 5 and not
  // caught up.
  reply.set_timestamp(*std::ranges::min_element(times));
  reply.set_replicacaughtup(reply.timestamp() >= tablet.lastputtime());
}

}  // namespace

void AddTableLookupProcedures(Program& program) {
  program.Add(TabletLookupProc, Access::kRead, LookupTablets);
  program.Add(TabletStatProc, Access::kRead, TabletStatistics);
  program.Add(GetPartitionSplitsProc, Access::kRead, PartitionSplits);
  program.Add(SchemaRefreshProc, Access::kRead, RefreshSchema);
  program.Add(TabletBucketReplTimeRequestProc, Access::kRead, ReplicationTimes);
}

}  // namespace vekt::fs::minicluster

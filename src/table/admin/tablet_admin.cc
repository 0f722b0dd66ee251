/*
 * Pages through a table's tablets and queues one schema refresh job for each tablet of a page, and
 * separately reads one tablet's space usage. In the walk the pager calls back into the table for
 * its listings, and a page's jobs are handed to the queue before the next page is asked for. The
 * walk returns nothing, so its failures show only in the trace, while the usage call hands its
 * error back.
 */
#include "table/admin/tablet_admin.h"

#include <functional>
#include <string>
#include <vector>

#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "table/admin/fan_out.h"
#include "table/call/schema_refresh.h"
#include "table/call/table_call.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_lookup.h"
#include "table/tablet/tablet_pager.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The most tablets of one listing page, and so of requests in flight.
constexpr uint32_t kTabletsPerPage = 1000;

}  // namespace

void RefreshSchemaOnAllTablets(ClientCore& core, TableState& table, uint64_t vn,
                               WriteQueue& queue) {
  const std::string name(table.TableName());
  VEKT_TRACE(Client, Debug, "-- Enter RefreshSchemaOnAllTablets -- table %s", name);
  TabletPager pager(
      [&](std::string_view key, TabletLookupResponse* page) {
        return table.GetTabletsRPC(key, kTabletsPerPage, page);
      },
      {});
  TabletLookupResponse page;
  std::vector<std::function<int()>> jobs;
  while (!pager.done()) {
    if (pager.Next(&page) != 0) break;
    jobs.clear();
    jobs.reserve(page.desc_size());
    for (const TabletDesc& desc : page.desc()) {
      const Fid tablet = desc.has_fid() ? Fid(desc.fid()) : Fid();
      // The credentials are the caller's, taken on its thread.
      auto request = std::make_shared<SchemaRefreshRequest>();
      (void)core.AddCredentials(request->mutable_creds());
      // The job copies the tablet and version and shares ownership of its request, since `page`
      // and its descriptors are overwritten by the next listing. Only `core` is held by reference
      // and must outlive the jobs.
      jobs.emplace_back([&core, tablet, vn, request] {
        SchemaRefreshResponse reply;
        return SchemaRefresh(core.calls(), tablet, vn, request.get(), &reply);
      });
    }
    // Each failure has been traced by the refresh itself.
    (void)WriteQueueFanOut(queue, jobs);
  }
  VEKT_TRACE(Client, Debug, "-- Exit RefreshSchemaOnAllTablets -- table %s", name);
}

int TabletStat(ClientCore& core, const Fid& tablet, TabletStatResponse* reply) {
  VEKT_TRACE(Client, Debug, "-- Enter TabletStat -- table %llu.%llu.%llu", VEKT_FID(tablet));
  TabletStatResponse last;
  const int err = RunTableCall(
      core.calls(),
      TabletStatOp{.proc = VEKT_DB_PROC(TabletStatProc), .tablet = tablet, .out = &last});
  // Swapped in before the error is looked at, so whatever `reply` held on entry is gone even when
  // the call fails.
  reply->Swap(&last);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(tablet));
  } else {
    VEKT_TRACE(Client, Debug, "TabletStat: success");
  }
  VEKT_TRACE(Client, Debug, "-- Exit TabletStat -- table %llu.%llu.%llu", VEKT_FID(tablet));
  return err;
}

}  // namespace vekt::fs

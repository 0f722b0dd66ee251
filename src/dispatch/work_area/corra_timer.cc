/*
 * Runs a timer that queues itself again after each tick, while every connection swaps in the
 * client that the next tick will check.
 */
#include "dispatch/work_area/corra_timer.h"

#include <mutex>

#include "dispatch/dispatch.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/work_area/async_wa_slabs.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kPeriodMillis = 60'000;

void CorraTimer(void* arg, int /*err*/) {
  auto* wa = static_cast<CorraTimerWA*>(arg);
  wa->client.load()->CheckMemoryThresholds();
  ++wa->minutesElapsed;
  // Queued again only at the end of a tick, so the single gdWA is never queued twice.
  GlobalDispatch::AddTimed(kPeriodMillis, CorraTimer, wa, 0, 0, &wa->gdWA);
}

}  // namespace

void CorraTimerInit(CorraClient& client, bool directTieredReads) {
  // Set before the start, because the first tick already dereferences it.
  gCorraTimerWA.client = &client;
  static std::once_flag started;
  std::call_once(started, [&] {
    g_isCorra = true;
    g_asyncWASlabs.Init(AsyncWASlabs::Client::S3);
    if (directTieredReads) client.InitForVcdReads();
    GlobalDispatch::ExecuteAt(kFirstZivuWorkQueue, CorraTimer, &gCorraTimerWA, 0, 0,
                              &gCorraTimerWA.gdWA);
  });
}

}  // namespace vekt::fs

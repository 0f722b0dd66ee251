/*
 * Counts served calls in a block of memory whose address arrives as a plain integer, and fills the
 * block's slab rows on request. InitZIVURpcStats publishes the pointer that counting and copying
 * load first; while it is null, both return without effect.
 */
#include "rpc/front/rpc_stats.h"

#include <atomic>

#include "base/time_keeper.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/front/thr_work_area.h"
#include "rpc/server/call_context.h"

namespace vekt::fs {
namespace {

constinit std::atomic<ZIVURpcStats*> g_zivuRpcStats = nullptr;

// Guards the array indexing in CountServedCall: a server index from 0 up and a procedure below 443
// fit the table.
bool IsValidRpcStatsIndex(int serverIdx, uint16_t procId) {
  return serverIdx >= 0 && serverIdx < MAX_RPC_THREADS_PER_INSTANCE &&
         procId < ZIVURpcStats::kNumProcs;
}

}  // namespace

ZIVURpcStats* zivuRpcStats() { return g_zivuRpcStats.load(std::memory_order_acquire); }

void CountServedCall(int serverIdx, uint16_t procId, uint64_t ZIVURpcStat::*counter,
                     uint64_t amount) {
  ZIVURpcStats* block = zivuRpcStats();
  if (block == nullptr || !IsValidRpcStatsIndex(serverIdx, procId)) return;
  // A call of procedure 22 on index 1 adds to stats[1][22] and then to stats[1][0], the total. The
  // two additions are separately atomic, so a reader may see one without the other.
  for (const int entry : {int{procId}, 0}) {
    std::atomic_ref(block->stats[serverIdx][entry].*counter)
        .fetch_add(amount, std::memory_order_relaxed);
  }
}

int RpcThr::InitZIVURpcStats(int64_t addr) {
  g_zivuRpcStats = reinterpret_cast<ZIVURpcStats*>(addr + ZIVURpcStats::kOffset);
  (void)TimeKeeper::Start();  // Without it, timing a call merely costs more.
  return 0;
}

void RpcThr::CopyRpcSlabInfo() {
  ZIVURpcStats* block = zivuRpcStats();
  if (block == nullptr) return;
  for (int i = 0; i < MAX_RPC_THREADS_PER_INSTANCE; ++i) {
    RpcBindingInstance* instance = RpcBindingInstance::Find(0, i);
    // An index without an instance gets zero counts, which overwrite whatever the row held.
    const auto counts = instance != nullptr ? instance->contexts().counts() : ContextPool::Counts{};
    block->slabs[0][i] = {counts.active, counts.avail, sizeof(RpcCallContext)};
    block->slabs[1][i] = {0, 0, sizeof(RpcThrWorkArea)};  // They are not pooled.
  }
}

}  // namespace vekt::fs

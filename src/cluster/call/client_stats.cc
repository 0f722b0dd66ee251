/*
 * Counts RPCs as in progress and completed, in total, by program and by procedure.
 * ClientStatsRpcStart and ClientStatsRpcEnd look up the same pairs and update them in the block
 * that g_stats points to, which is private until InitClientStats swaps in shared memory. Counts
 * made before the swap are not copied, so that call belongs ahead of the first RPC.
 */
#include "cluster/call/client_stats.h"

#include <atomic>
#include <cstddef>

#include "base/stats.h"
#include "cluster/call/proc.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Other processes read this layout, so a change of size or position must fail the build. The
// client block takes 79 * 8 = 632 bytes, from offset 480 up to 1112.
static_assert(sizeof(ClientStats) == 79 * sizeof(uint64_t) && sizeof(Stats) == 6528);
static_assert(offsetof(Stats, client) == 480);

constinit Stats g_privateStats{};
constinit std::atomic<Stats*> g_stats = &g_privateStats;
constinit std::atomic<int> g_shmid = -1;

// Holds member pointers, not addresses, so a pair can be a constant and still apply to whichever
// block is current. Both are null when there is nothing to count.
struct CounterPair {
  StatCounter ClientStats::*inProgress = nullptr;
  StatCounter ClientStats::*completed = nullptr;
};

#define VEKT_PAIR(stem) \
  CounterPair { &ClientStats::stem##inprogress, &ClientStats::stem##completed }

// Written out because its second name does not follow the stem pattern of VEKT_PAIR.
constexpr CounterPair kEveryRpc{&ClientStats::rpcsinprogress, &ClientStats::totalrpcscompleted};

CounterPair ProgramCounters(uint16_t progId) {
  if (progId == kFileServerProgram) return VEKT_PAIR(fsrpcs);
  if (progId == kGatewayProgram) return VEKT_PAIR(ferrygwrpcs);
  return {};
}

// Program in the upper 16 bits, procedure in the lower, so no two pairs collide: program 2,
// procedure 5 gives 0x20005.
constexpr uint32_t Key(uint16_t progId, uint16_t procId) { return uint32_t{progId} << 16 | procId; }

// A switch rather than an array, since this is on the path of every RPC.
CounterPair ProcedureCounters(uint16_t progId, uint16_t procId) {
  // clang-format off
  switch (Key(progId, procId)) {
    case Key(kFileServerProgram, 1):   return VEKT_PAIR(getattrrpcs);
    case Key(kFileServerProgram, 2):
    case Key(kFileServerProgram, 125): return VEKT_PAIR(setattrrpcs);
    case Key(kFileServerProgram, 11):  return VEKT_PAIR(createrpcs);
    case Key(kFileServerProgram, 13):  return VEKT_PAIR(unlinkrpcs);
    case Key(kFileServerProgram, 21):  return VEKT_PAIR(pathwalkrpcs);
    case Key(kFileServerProgram, 22):
    case Key(kFileServerProgram, 122): return VEKT_PAIR(readrpcs);
    case Key(kFileServerProgram, 23):
    case Key(kFileServerProgram, 123): return VEKT_PAIR(writerpcs);
    case Key(kFileServerProgram, 35):  return VEKT_PAIR(kvstorescan);
    case Key(kTableProgram, 1):        return VEKT_PAIR(putrpcs);
    case Key(kTableProgram, 2):        return VEKT_PAIR(scanrpcs);
    case Key(kTableProgram, 3):        return VEKT_PAIR(getrpcs);
    case Key(kTableProgram, 4):        return VEKT_PAIR(incrrpcs);
    case Key(kTableProgram, 6):        return VEKT_PAIR(apprpcs);
    case Key(kTableProgram, 10):       return VEKT_PAIR(multitabletgetrpcs);
    case Key(kTableProgram, 22):       return VEKT_PAIR(schemarpcs);
    case Key(kTableProgram, 33):       return VEKT_PAIR(cfscanrpcs);
    case Key(kStreamProgram, 1):       return VEKT_PAIR(messagefetchrpcs);
    case Key(kGatewayProgram, 16):     return VEKT_PAIR(newcidtaskrpcs);
    case Key(kGatewayProgram, 17):     return VEKT_PAIR(cidtaskstatusrpcs);
    case Key(kGatewayProgram, 19):     return VEKT_PAIR(allocvouchersrpcs);
    case Key(kGatewayProgram, 20):     return VEKT_PAIR(freevouchersrpcs);
    case Key(kObjectIndexProgram, 1):  return VEKT_PAIR(zsiputrpcs);
    default:                           return {};
  }
  // clang-format on
}

#undef VEKT_PAIR

// Fetches the block once, so one pass stays within one block. File server procedure 22 moves three
// pairs; table procedure 5, which has no case, moves only the total.
template <typename Count>
void ForEachPair(uint16_t progId, uint16_t procId, Count count) {
  ClientStats& stats = ClientCounters();
  for (const CounterPair pair :
       {kEveryRpc, ProgramCounters(progId), ProcedureCounters(progId, procId)}) {
    if (pair.inProgress != nullptr) count(stats.*pair.inProgress, stats.*pair.completed);
  }
}

}  // namespace

void InitClientStats() {
  // Makes a repeated call harmless after success; after a failure the id is still -1, so a later
  // call tries again.
  if (g_shmid >= 0) return;
  int shmid = -1;
  Stats* shared = Stats::CreateAnonymousShm(sizeof(Stats), &shmid, StatsProcessIdClient);
  if (shared == nullptr) {
    VEKT_TRACE(Client, Warn, "Failed to allocate shared memory for saving client statistics");
    return;
  }
  // Stored before the id, so a thread that sees the id also finds ProcessStats on the segment.
  g_stats = shared;
  g_shmid = shmid;
}

Stats* ProcessStats() { return g_stats.load(std::memory_order_acquire); }

ClientStats& ClientCounters() { return ProcessStats()->client; }

int ClientStatsShmid() { return g_shmid; }

void ClientStatsRpcStart(uint16_t progId, uint16_t procId) {
  ForEachPair(progId, procId, [](StatCounter& inProgress, StatCounter&) {
    inProgress.fetch_add(1, std::memory_order_relaxed);
  });
}

// Needs the same ids as the matching Start, or the in-progress counters drift.
void ClientStatsRpcEnd(uint16_t progId, uint16_t procId) {
  ForEachPair(progId, procId, [](StatCounter& inProgress, StatCounter& completed) {
    inProgress.fetch_sub(1, std::memory_order_relaxed);
    completed.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace vekt::fs

// The client's counters, in the statistics segment that monitoring tools attach. Any thread.
#pragma once

#include <cstdint>

namespace vekt::fs {

struct Stats;
struct ClientStats;

// Moves the counters into a new shared-memory segment, if one can be had. Part of start-up: until
// then, and without a segment, they are private to the process.
void InitClientStats();

// Never null. Update a counter only by atomic addition.
Stats* ProcessStats();
ClientStats& ClientCounters();

// The id of the segment, or -1.
int ClientStatsShmid();

// Around every try of every RPC to a file server or gateway. No lock, no allocation.
void ClientStatsRpcStart(uint16_t progId, uint16_t procId);
void ClientStatsRpcEnd(uint16_t progId, uint16_t procId);

}  // namespace vekt::fs

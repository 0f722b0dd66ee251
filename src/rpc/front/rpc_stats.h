// Counters of served calls, kept in memory that the Java side supplies and another process reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

struct ZIVURpcStat {
  uint64_t numRpcs;     // Calls handed to a Java fetcher.
  uint64_t numRejects;  // Calls rejected, or answered as busy.
  uint64_t timeTaken;   // Milliseconds from arrival to reply.
};

struct SlabStat {
  uint64_t activeCount;
  uint64_t availCount;
  uint64_t unitSize;
};

struct ZIVURpcStats {
  static constexpr size_t kOffset = 264;  // In the memory supplied.
  static constexpr int kNumProcs = 443;

  // By server index and procedure. Procedure 0 also holds the total of its index.
  ZIVURpcStat stats[4][kNumProcs];
  SlabStat slabs[4][4];  // By server index: row 0 the call contexts, row 1 the front's work areas.
  SlabStat jniReplyWASlab;
};
static_assert(sizeof(ZIVURpcStats) == 42936);
static_assert(offsetof(ZIVURpcStats, slabs) == 42528);
static_assert(offsetof(ZIVURpcStats, jniReplyWASlab) == 42912);

// Null before RpcThr::InitZIVURpcStats. Any thread.
ZIVURpcStats* zivuRpcStats();

// Adds to a counter of a procedure and to the total. Does nothing without the block, or for a
// procedure that has no entry. Any thread.
void CountServedCall(int serverIdx, uint16_t procId, uint64_t ZIVURpcStat::*counter,
                     uint64_t amount = 1);

}  // namespace vekt::fs

// Reads of a tiered volume's VCD-map rows for a window of a file's clusters: a range scan for a
// run of consecutive VCD ids and one batch get for the ids that stand alone. Both fill the entry of
// each id they find at its cluster's position in the file server's reply, and leave the others
// with `exists` false; concurrent reads of one vector touch disjoint entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/call/async.h"

namespace vekt::fs {

class LocalVcdidMsg;
class ScanFileClustersResponse;
struct OpTable;
struct VcdMapEntry;

// One offloaded cluster: its position in the reply, which is also its entry's, and its VCD id,
// borrowed from the reply.
struct OffloadedClusterRef {
  int clstRespIdx = 0;
  const LocalVcdidMsg* lVcdid = nullptr;
};

// A scan delivers at most this many rows per batch, and at most kVcdScanMaxRows in all.
inline constexpr size_t kVcdScanBatchRows = 1024;
inline constexpr uint32_t kVcdScanMaxRows = 32768;
// A scanner that asks to be repeated is replaced, this many times in a row without a row.
inline constexpr int kVcdScanAgainTries = 5;

// Scans the rows of refs[first..last], whose ids are one cycle's consecutive sequence numbers, with
// one scanner, batch after batch. 0; the scanner's error; EIO when no scanner can be made; ENAVAIL
// when the scanner brings rows past the last id; the parse error of a row that ended the scan; or
// EAGAIN when new scanners kept asking to be repeated. `mayBlock`: the caller's thread may block
// and the scan starts on it, so the first scanner opens there rather than in a blocking step.
// An id without a row keeps its entry not found. `table`, `refs` and `entries` must outlive it.
// A scanner is opened in a blocking step; its batches wait for the table's replies holding no
// thread.
Async VcdScanAsync(OpTable& table, std::span<const OffloadedClusterRef> refs, int first, int last,
                   std::vector<VcdMapEntry>* entries, bool mayBlock = false);

// Gets, all at once, the rows of the purged clusters at the reply positions `positions`, up to the
// first whose index lies past the window [clusterIdx, clusterIdx + count - 1]; clusters that are
// not purged are skipped. 0; EINVAL for a position outside the reply; the get's error; or the parse
// error of the first row that fails, an absent row included. Blocks: not on an RPC, dispatch or
// write-queue thread.
[[nodiscard]] int BatchGetVcdMapEntries(OpTable& table, const ScanFileClustersResponse& reply,
                                        uint32_t clusterIdx, uint32_t count,
                                        std::span<const int> positions,
                                        std::vector<VcdMapEntry>* entries);

}  // namespace vekt::fs

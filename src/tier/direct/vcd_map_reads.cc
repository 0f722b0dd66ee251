#include "tier/direct/vcd_map_reads.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "proto/fileserver.pb.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/scans.h"
#include "table/request/get.h"
#include "table/request/scan.h"
#include "table/result/result.h"
#include "table/scan/scanner.h"
#include "tier/direct/vcd_map_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A batch's result slots, one per row it may bring.
class ScanSlots {
 public:
  ScanSlots() = default;
  ScanSlots(const ScanSlots&) = delete;
  ScanSlots& operator=(const ScanSlots&) = delete;
  ~ScanSlots() { Clear(); }

  void Rebuild(size_t count, uint64_t schemaVersion) {
    Clear();
    for (size_t i = 0; i < count; ++i) {
      results_.push_back(new VektCResult(nullptr, 0, nullptr, 0, nullptr, 0, schemaVersion,
                                         /*isRowcolCF=*/true, /*isJson=*/false));
    }
  }
  std::vector<ApiCommonResult*>& results() { return results_; }
  const VektCResult* at(size_t i) const { return static_cast<const VektCResult*>(results_[i]); }

 private:
  void Clear() {
    for (ApiCommonResult* result : results_) delete result;
    results_.clear();
  }

  std::vector<ApiCommonResult*> results_;
};

}  // namespace

Async VcdScanAsync(OpTable& table, std::span<const OffloadedClusterRef> refs, int first, int last,
                   std::vector<VcdMapEntry>* entries, bool mayBlock) {
  const LocalVcdidMsg& lastId = *refs[last].lVcdid;
  const VcdMapKey stopKey = EncodeVcdidKey(lastId.cycleid(), lastId.seqnum() + 1);
  int current = first;  // The first id not yet dealt with.
  VcdMapKey startKey{};
  std::unique_ptr<VektCScan> request;
  std::unique_ptr<Scanner> scanner;
  // A scanner from the first id not yet dealt with. Opening finds the first tablet, which may wait
  // for the cluster.
  const auto open = [&](bool here) -> Async {
    const LocalVcdidMsg& from = *refs[current].lVcdid;
    startKey = EncodeVcdidKey(from);
    request = std::make_unique<VektCScan>();
    request->setStartRow(startKey.data(), startKey.size());
    request->setStopRow(stopKey.data(), stopKey.size());
    request->rowConstraint().setNumVersions(1);
    request->setMaxRows(kVcdScanMaxRows);
    const auto make = [&] {
      scanner.reset(apiCommonGetScanner(request.get(), table));
      return scanner != nullptr ? 0 : EIO;
    };
    if ((here ? make() : co_await Blocking(make)) != 0) {
      VEKT_TRACE(Client, Err, "DoScanRangeAsync: apiCommonGetScanner failed for range [%d..%d]",
                 current, last);
      VEKT_TRACE(Client, Err, "VcdScanDone: scan error %d for range [%d..%d]", EIO, first, last);
      co_return EIO;
    }
    VEKT_TRACE(Client, Debug, "DoScanRangeAsync: scanning %d rows from cycleId=%lu seqNum=%lu",
               last - current + 1, from.cycleid(), from.seqnum());
    co_return 0;
  };
  if (const int err = co_await open(mayBlock); err != 0) co_return err;

  ScanSlots slots;
  ClientScanWA wa;
  int status = 0;
  int tries = 0;  // Of the batches in a row that asked to be repeated and brought no row.
  for (;;) {
    const size_t numSlots = std::min<size_t>(last - current + 1, kVcdScanBatchRows);
    slots.Rebuild(numSlots, table.schemaVersion());
    int rows = 0;
    int err = co_await Completion([&](CallbackFunc* cb, void* arg) {
      apiCommonAsyncScan(&slots.results(), table, *scanner, &rows, cb, arg, &wa);
    });
    err = err < 0 ? -err : err;  // The scanner reports some refusals negated.
    VEKT_TRACE(Client, Debug, "Scan callback received for range %d to %d with %lu results, err=%d",
               first, last, rows, err);
    if (err != 0 && err != EAGAIN) {
      VEKT_TRACE(Client, Err, "VcdScanDone: scan error %d for range [%d..%d]", err, first, last);
      status = err;
      break;
    }
    int batchStatus = err;
    bool overrun = false;
    if (static_cast<size_t>(rows) < numSlots && rows > 0) {
      VEKT_TRACE(Client, Debug,
                 "Scan returned fewer rows %d than expected %d for range [%d..%d], validating "
                 "returned rows",
                 rows, static_cast<int>(numSlots), first, last);
    }
    // Rows and ids are walked together by key, even for a full batch: after a row that failed to
    // parse, the rows behind it in its batch are gone, and the next batch no longer lines up.
    for (int row = 0; row < rows;) {
      if (current > last) {
        overrun = true;
        break;
      }
      const OffloadedClusterRef& ref = refs[current];
      if (!ResultKeyMatchesVcdid(*ref.lVcdid, *slots.at(row))) {
        ++current;  // This id has no row.
        continue;
      }
      if (const int parseErr =
              ParseIntoVcdMapEntry(slots.at(row), ref.clstRespIdx, &(*entries)[ref.clstRespIdx]);
          parseErr != 0) {
        VEKT_TRACE(Client, Err, "VcdScanDone: ParseIntoVcdMapEntry failed for index %d err=%d",
                   ref.clstRespIdx, parseErr);
        batchStatus = parseErr;
        break;
      }
      ++current;
      ++row;
    }
    if (overrun && err == 0) {
      status = ENAVAIL;
      break;
    }
    if (batchStatus == EAGAIN) {
      // A scanner that asks to be repeated may keep that answer for every later batch: the rest
      // is asked of a new one, from the first id not yet dealt with, a few times.
      tries = rows > 0 ? 1 : tries + 1;
      if (current > last) break;
      if (tries > kVcdScanAgainTries) {
        status = EAGAIN;
        break;
      }
      VEKT_TRACE(Client, Debug, "VcdScanDone: re-issuing scan, got %d rows so far", rows);
      (void)co_await scanner->CloseAsync();
      scanner.reset();
      co_await Delay(std::chrono::milliseconds(100 * tries));
      if (const int openErr = co_await open(false); openErr != 0) co_return openErr;
      continue;
    }
    // The id at which a parse stopped counts as dealt with.
    const int remaining = last - current + (batchStatus != 0 ? 0 : 1);
    if (rows > 0 && remaining > 0) {
      if (batchStatus != 0) ++current;
      VEKT_TRACE(Client, Debug, "VcdScanDone: re-issuing scan, got %d rows so far", rows);
      continue;
    }
    status = batchStatus;
    break;
  }
  (void)co_await scanner->CloseAsync();
  co_return status;
}

int BatchGetVcdMapEntries(OpTable& table, const ScanFileClustersResponse& reply,
                          uint32_t clusterIdx, uint32_t count, std::span<const int> positions,
                          std::vector<VcdMapEntry>* entries) {
  const uint32_t finalClusterIdx = clusterIdx + count - 1;
  VEKT_TRACE(Client, Debug, "Invoking BatchGetVcdMapEntries for clusterIdx %u numVcd %d",
             clusterIdx, reply.clusters_size());
  // Both walks take the same clusters: the j-th taken gets the j-th result.
  const auto walk = [&](auto&& take) -> int {
    for (const int p : positions) {
      if (p < 0 || p >= reply.clusters_size()) {
        VEKT_TRACE(Client, Err, "BatchGetVcdMapEntries: invalid cluster index %d", p);
        return EINVAL;
      }
      const ScanFileClustersResponse::Cluster& cluster = reply.clusters(p);
      if (cluster.idx() > finalClusterIdx) break;
      if (!cluster.purged()) continue;
      if (const int err = take(p, cluster); err != 0) return err;
    }
    return 0;
  };
  std::vector<VcdMapKey> keys;
  keys.reserve(positions.size());
  std::vector<std::unique_ptr<VektCGet>> gets;
  gets.reserve(positions.size());
  int err = walk([&](int p, const ScanFileClustersResponse::Cluster& cluster) {
    keys.push_back(EncodeVcdidKey(cluster.lvcdid()));
    auto& get = gets.emplace_back(std::make_unique<VektCGet>());
    get->setRow(keys.back().data(), keys.back().size());
    get->rowConstraint().setNumVersions(1);
    VEKT_TRACE(Client, Debug, "vektGets populated for cluster %d idx %u purged %d", p,
               cluster.idx(), cluster.purged());
    return 0;
  });
  if (err != 0 || gets.empty()) return err;
  std::vector<ApiCommonGet*> requests;
  requests.reserve(gets.size());
  for (const auto& get : gets) requests.push_back(get.get());
  err = apiCommonGet(requests, /*shouldFlush=*/false, table, /*userArena=*/nullptr,
                     /*isChangelog=*/false, /*vektGetsFreeMem=*/true);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "BatchGetVcdMapEntries: apiCommonGet failed err=%d", err);
    return err;
  }
  VEKT_TRACE(Client, Debug,
             "BatchGetVcdMapEntries: apiCommonGet succeeded for %d offloaded clusters",
             static_cast<int>(gets.size()));
  size_t j = 0;
  err = walk([&](int p, const ScanFileClustersResponse::Cluster&) {
    VcdMapEntry& entry = (*entries)[p];
    const int parseErr = ParseIntoVcdMapEntry(gets[j++]->getResult(), p, &entry);
    if (parseErr != 0) {
      VEKT_TRACE(Client, Err,
                 "BatchGetVcdMapEntries: ParseIntoVcdMapEntry failed for index %d err=%d", p,
                 parseErr);
    }
    return parseErr;
  });
  // The results point into the replies' arenas, whose chain the first get was handed.
  Arena* const arenas = gets.front()->getAllocator();
  gets.clear();
  apiCommonFreeArenas(arenas);
  return err;
}

}  // namespace vekt::fs

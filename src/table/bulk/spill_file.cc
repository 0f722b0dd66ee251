// Writing a spill into its file: the writer's regions, gathered into runs of adjacent bytes with
// the same compression, each run one buffered write from a cluster boundary. A run lists the
// regions' own buffers, which the writer and the spill keep until the file is written, so the
// bytes are copied only by the write itself.
#include <cerrno>

#include "base/check.h"
#include "base/clock.h"
#include "file/data/dangling_files.h"
#include "file/path/file_opener.h"
#include "file/writeback/file_sync.h"
#include "file/writeback/file_writer.h"
#include "format/spill/spill_writer.h"
#include "proto/common.pb.h"
#include "table/bulk/bulk_load_spill.h"
#include "table/bulk/bulk_loader.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kClusterSize = 65536;
constexpr uint64_t kBlockSize = 8192;

// The 8 KiB blocks that `length` bytes at `start` touch.
uint32_t BlocksCovered(uint64_t start, uint64_t length) {
  const uint64_t first = start / kBlockSize * kBlockSize;
  const uint64_t end = (start + length + kBlockSize - 1) / kBlockSize * kBlockSize;
  return static_cast<uint32_t>((end - first) / kBlockSize);
}

// Adds the buffers of the region's `len` bytes to the end of the run.
void Gather(const SpillWriteRegion& region, SpillRun& run) {
  size_t missing = region.len;
  for (uint32_t i = 0; i < region.numIov && missing > 0; ++i) {
    const size_t take = std::min(missing, region.iovs[i].iov_len);
    if (take != 0) run.pieces.push_back({region.iovs[i].iov_base, take});
    run.length += take;
    missing -= take;
  }
}

}  // namespace

int BulkLoadSpill::WriteRun(uint64_t start, SpillRun& run, bool canCompress, uint8_t compressorType,
                            bool markCompressFailed, uint32_t* blocks) {
  // The writer puts every region that does not continue the one before on a cluster boundary.
  VEKT_CHECK(start % kClusterSize == 0);
  const uint64_t length = run.length;
  WriteOptions options{.useInCompressType = true,
                       .canCompress = canCompress,
                       .compressorType = compressorType,
                       .markCompressFailed = markCompressFailed,
                       .creds = &loader_.creds()};
  const int ret = loader_.client().writer.WriteBuffered(
      *spillInode_, start, static_cast<int>(length), run.pieces, options);
  run.pieces.clear();
  run.length = 0;
  if (ret < 0) return -ret;
  *blocks += BlocksCovered(start, length);
  return 0;
}

int BulkLoadSpill::WriteToFile() {
  const bool incremental = loader_.isIncrBulkLoad();
  if (spillInode_) (void)loader_.client().sync.Close(std::move(spillInode_), true);
  bool createNewSpill = true;
  // Made by the first write, on a worker's thread rather than the caller's.
  if (!spillWriter_) spillWriter_ = std::make_unique<SpillWriter>();
  struct FreeWriter {
    SpillWriter& writer;
    ~FreeWriter() { writer.FreeMem(); }
  } freeWriter{*spillWriter_};
  if (const int err =
          spillWriter_->Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &familyInfoBuilder_,
                             false, false, incremental, &loader_.uuid(), &createNewSpill)) {
    return err;
  }

  const uint64_t started = MonotonicMillis();
  int err = loader_.client().dangling.CreateDanglingWithTimeout(
      tabletFid_.cid, loader_.table().fid(), FTRegular,
      incremental ? FSTRegSortedBucket : FSTRegSpill, 0, &loader_.creds(), &spillFid_);
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err,
               "Failed to create dangling spill with error %s(%lld) for tablet fid "
               "%llu.%llu.%llu, incr=%lld",
               STRERROR(err), err, VEKT_FID(tabletFid_), incremental ? 1 : 0);
    return err;
  }
  BulkLoadStats& stats = loader_.stats();
  stats.numCreates += 1;
  stats.totalCreateTimeMillis += MonotonicMillis() - started;
  spillFid_.CopyTo(&spillFidMsg_);
  spillWriter_->UpdateSpillFid(&spillFidMsg_);

  err = loader_.client().opener.OpenFidWithParams(spillFid_, KnownServers{}, 0, 0, &spillInode_);
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err,
               "Failed to open dangling spill with error %s(%lld) for spillfid %llu.%llu.%llu "
               "tabletfid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(spillFid_), VEKT_FID(tabletFid_));
    return err;
  }

  SpillWriteRegion r;
  SpillWriteRegion savedRegion;
  bool savedRegionValid = false;
  SpillRun run;
  uint32_t numLogicalBlocks = 0;
  totalNumLogicalBlocks_ = 0;
  uint64_t runLength = 0;
  int runPieces = 0;
  const auto writeRun = [&] {
    runLength = run.length;
    runPieces = static_cast<int>(run.pieces.size());
    return WriteRun(savedRegion.offset, run, savedRegion.canCompress, savedRegion.compressorType,
                    savedRegion.markCompressFailed, &numLogicalBlocks);
  };
  const auto failed = [&](int error, bool atFlush) {
    if (atFlush) {
      VEKT_TRACE(BulkLoadClient, Err,
                 "Failed to flush to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
                 "tabletfid %llu.%llu.%llu",
                 STRERROR(error), error, VEKT_FID(spillFid_), VEKT_FID(tabletFid_));
    } else {
      VEKT_TRACE(BulkLoadClient, Err,
                 "Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
                 "tabletfid %llu.%llu.%llu",
                 STRERROR(error), error, VEKT_FID(spillFid_), VEKT_FID(tabletFid_));
    }
    return error;
  };
  while (!r.writeDone) {
    if (const int regionErr = spillWriter_->GetNextWriteRegion(&r)) {
      return failed(regionErr, false);
    }
    VEKT_TRACE(BulkLoadClient, Debug, "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
               spillWriter_->GetState(), r.len, r.offset, r.needFlush ? 1 : 0, run.length,
               savedRegion.offset);
    // A region without bytes only signals: its other fields are left from an earlier region, so
    // it neither ends a run nor starts one. The type means nothing for bytes not compressed.
    const bool continues =
        r.len == 0 || (savedRegionValid && r.offset == savedRegion.offset + run.length &&
                       r.canCompress == savedRegion.canCompress &&
                       (!r.canCompress || r.compressorType == savedRegion.compressorType));
    if (!continues) {
      if (run.length != 0) {
        if (const int writeErr = writeRun()) return failed(writeErr, false);
        VEKT_TRACE(BulkLoadClient, Debug,
                   "Writing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, "
                   "numLogicalBlocks %u %d",
                   VEKT_FID(spillFid_), savedRegion.offset, runLength, runPieces, numLogicalBlocks,
                   r.offset);
      }
      savedRegion.offset = r.offset;
      savedRegion.canCompress = r.canCompress;
      savedRegion.compressorType = r.compressorType;
      savedRegion.markCompressFailed = r.markCompressFailed;
    }
    Gather(r, run);
    if (r.len != 0) savedRegionValid = true;
    if (r.needFlush) {
      if (run.length != 0) {
        if (const int writeErr = writeRun()) return failed(writeErr, true);
        VEKT_TRACE(BulkLoadClient, Debug,
                   "Flushing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, "
                   "numLogicalBlocks %u",
                   VEKT_FID(spillFid_), savedRegion.offset, runLength, runPieces, numLogicalBlocks);
      }
      VEKT_TRACE(BulkLoadClient, Debug,
                 "Writing to FID %llu.%llu.%llu updating numLogicalBlocks %u", VEKT_FID(spillFid_),
                 numLogicalBlocks);
      spillWriter_->AddSpillUsageNumBlocks(0, numLogicalBlocks);
      totalNumLogicalBlocks_ += numLogicalBlocks;
      numLogicalBlocks = 0;
    }
  }
  // The writer ends every spill with a flush point before its last region.
  VEKT_CHECK(run.length == 0);
  (void)FileSync::FlushBuffersNoWait(*spillInode_);
  VEKT_TRACE(BulkLoadClient, Debug,
             "Successfully completed write to spillfile with spillfid %llu.%llu.%llu tabletfid "
             "%llu.%llu.%llu numLogicalBlocks %lu",
             VEKT_FID(spillFid_), VEKT_FID(tabletFid_), totalNumLogicalBlocks_);
  return 0;
}

int BulkLoadSpill::FlushFile() {
  if (!spillInode_) return 0;
  const int err = loader_.client().sync.Close(std::move(spillInode_), true);
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err,
               "Failed to flush/close spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
               "tabletfid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(spillFid_), VEKT_FID(tabletFid_));
  }
  return err;
}

}  // namespace vekt::fs

// Importing written spills: requests of consecutive spills of one tablet, each reply's status per
// spill, and the repairs that send a spill again: a wait, a tablet refresh, a rewrite of its file
// in its new tablet's container, or a cut at the key the server names.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "proto/dbserver.pb.h"
#include "table/bulk/bulk_loader.h"
#include "table/bulk/import_calls.h"
#include "table/bulk/import_verdict.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr auto kBusyWait = std::chrono::seconds(20);
// EBUSY waits in a row before the spill's tablet is refreshed and its file rewritten.
constexpr int kMaxBusyWaits = 6;
constexpr uint64_t kSlowImportMillis = 60000;
// Before a spill goes back to a tablet that refused it and that the map still gives it: 100 ms
// after the first refusal, doubling with each refusal in a row, at most the EBUSY wait. The eight
// waits before the import gives up span about 25 s, time for the map to catch up with a split or
// a move.
constexpr std::chrono::microseconds kFirstRefusalWait = std::chrono::milliseconds(100);

std::chrono::microseconds RefusalWait(int refusals) {
  std::chrono::microseconds wait = kFirstRefusalWait;
  for (int i = 1; i < refusals && wait < kBusyWait; ++i) wait *= 2;
  return std::min<std::chrono::microseconds>(wait, kBusyWait);
}

// The start and end keys, tablet and file of a spill, as most messages show them.
#define VEKT_SPILL_ARGS(spill)                                                                   \
  Printable((spill).FirstKey()), Printable((spill).LastKey()), VEKT_FID((spill).GetTabletFid()), \
      VEKT_FID((spill).GetSpillFid())

}  // namespace

void BulkLoader::InitImportReq(const BulkLoadSpill& spill, ImportSegmentRequest* segmentReq,
                               ImportSegmentResponse* segmentResp, ImportBucketRequest* bucketReq,
                               ImportBucketResponse* bucketResp) const {
  if (isIncrBulkLoad_) {
    bucketReq->Clear();
    bucketResp->Clear();
    spill.GetTabletFid().CopyTo(bucketReq->mutable_tablet());
    *bucketReq->mutable_creds() = creds_;
    spill.GetSpillFid().CopyTo(bucketReq->mutable_bucketfid());
    bucketReq->set_schemaversion(table_->schemaVersion());
    return;
  }
  segmentReq->Clear();
  segmentResp->Clear();
  spill.GetTabletFid().CopyTo(segmentReq->mutable_tablet());
  *segmentReq->mutable_creds() = creds_;
  segmentReq->set_schemaversion(table_->schemaVersion());
}

void BulkLoader::AddImportInfo(const BulkLoadSpill& spill, ImportSegmentRequest* segmentReq,
                               ImportBucketRequest* bucketReq) const {
  if (isIncrBulkLoad_) {
    spill.AddBucketImportInfo(bucketReq);
  } else {
    spill.AddSpillImportInfo(segmentReq->add_segments());
  }
}

int BulkLoader::SendImportRequest(const ImportSegmentRequest& segmentReq,
                                  ImportSegmentResponse* segmentResp,
                                  const ImportBucketRequest& bucketReq,
                                  ImportBucketResponse* bucketResp) const {
  CallLoop& calls = client_->core.calls();
  if (isIncrBulkLoad_) {
    return RunImport(calls, ImportBucketOp{.proc = VEKT_DB_PROC(ImportBucketProc),
                                           .tablet = Fid(bucketReq.tablet()),
                                           .prepared = &bucketReq,
                                           .creds = &creds_,
                                           .out = bucketResp});
  }
  const Fid tablet(segmentReq.tablet());
  const int err = RunImport(calls, ImportSegmentOp{.proc = VEKT_DB_PROC(ImportSegmentProc),
                                                   .tablet = tablet,
                                                   .prepared = &segmentReq,
                                                   .creds = &creds_,
                                                   .out = segmentResp});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ImportSegmentProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(tablet));
  }
  return err;
}

void BulkLoader::ImportSpillsFromList(SpillList& list) {
  SpillList loadList;
  SpillList retrySpillList;
  int busyCount = 0;
  int result = 0;
  const std::string table = tableName();
  ImportSegmentRequest segmentReq;
  ImportSegmentResponse segmentResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;

  // Ends the import: every spill it holds is destroyed, and `err` saved.
  const auto fail = [&](int err) {
    UpdateSavedError(err);
    list.Free();
    loadList.Free();
    retrySpillList.Free();
  };

  while (!list.empty() && result == 0) {
    // A load that has failed elsewhere, or is being abandoned, imports nothing more: what the
    // lists hold is freed below, repairs under way too.
    if (GetSavedError() != 0) break;
    // Gather consecutive spills of one tablet, one in an incremental load.
    bool haveTablet = false;
    Fid tablet;
    uint64_t dataSize = 0;
    while (std::unique_ptr<BulkLoadSpill> spill = list.Remove()) {
      if (!haveTablet) {
        InitImportReq(*spill, &segmentReq, &segmentResp, &bucketReq, &bucketResp);
      } else if (spill->GetTabletFid() != tablet) {
        list.AddToFront(std::move(spill));
        break;
      }
      if (VEKT_TRACE_ON(BulkLoadClient, Debug)) {
        VEKT_TRACE(BulkLoadClient, Debug,
                   "\"Sending import req for spill \"tablet startkey=[%s], endkey=[%s]tablet "
                   "%llu.%llu.%llu spillfid %llu.%llu.%llu",
                   VEKT_SPILL_ARGS(*spill));
      }
      haveTablet = true;
      tablet = spill->GetTabletFid();
      dataSize += spill->Size();
      BulkLoadSpill& added = *spill;
      loadList.Append(std::move(spill));
      AddImportInfo(added, &segmentReq, &bucketReq);
      if (const int err = added.FlushFile()) {
        VEKT_TRACE(BulkLoadClient, Err,
                   "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
                   "%llu.%llu.%llu",
                   table, STRERROR(err), err, VEKT_FID(added.GetSpillFid()));
        return fail(err);
      }
      if (isIncrBulkLoad_) break;
    }
    if (loadList.empty()) break;

    VEKT_TRACE(BulkLoadClient, Debug,
               "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
               table, VEKT_FID(tablet));
    const uint64_t started = MonotonicMillis();
    const int err = SendImportRequest(segmentReq, &segmentResp, bucketReq, &bucketResp);
    const uint64_t elapsed = MonotonicMillis() - started;
    stats_.totalImportRpcTimeMillis += elapsed;
    stats_.numImportRpcs += 1;
    stats_.numImportSpills += loadList.Count();
    stats_.totalImportDataSize += dataSize;
    if (elapsed > kSlowImportMillis && VEKT_TRACE_ON(BulkLoadClient, Debug)) {
      VEKT_TRACE(BulkLoadClient, Debug,
                 "Import segment/bucket req took longer time to complete, tablet startkey=[%s], "
                 "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu,  took %llu (ms), "
                 "numelem in req %u, err %u",
                 VEKT_SPILL_ARGS(*loadList.Peek()), elapsed, loadList.Count(), err);
    }

    const ImportVerdict verdict =
        JudgeImportReply(isIncrBulkLoad_, err, segmentResp, bucketResp, loadList.Count());
    if (verdict.fatal != 0) {
      if (isIncrBulkLoad_) {
        VEKT_TRACE(BulkLoadClient, Err,
                   "import bucket req for table %s, failed error %s(%lld) to tablet "
                   "%llu.%llu.%llu spill %llu.%llu.%llu",
                   table, STRERROR(verdict.fatal), verdict.fatal, VEKT_FID(tablet),
                   VEKT_FID(loadList.Peek()->GetSpillFid()));
      } else {
        VEKT_TRACE(BulkLoadClient, Err,
                   "import segment req for table %s, failed error %s(%lld) to tablet "
                   "%llu.%llu.%llu",
                   table, STRERROR(verdict.fatal), verdict.fatal, VEKT_FID(tablet));
      }
      return fail(verdict.fatal);
    }
    if (verdict.mismatch) {
      VEKT_TRACE(BulkLoadClient, Err, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                 err, bucketResp.status(), VEKT_FID(loadList.Peek()->GetSpillFid()));
    }
    result = verdict.result;

    // The longest wait that a refusal of this pass asks for, waited once before the next pass.
    std::chrono::microseconds refusalWait{0};
    // A refusal of the spill's range or file: counted over every tablet the spill has been bound
    // to, and, when the spill is bound to the same tablet `again`, in a row and paced by that
    // count. `status` when the spill has had its passes.
    const auto refused = [&](BulkLoadSpill& spill, int status, bool again) {
      if (spill.CountRefusedPass() > kMaxRefusedPasses) return status;
      if (!again) return 0;
      const int refusals = spill.CountRefusal();
      if (refusals > kMaxStalePasses) return status;
      refusalWait = std::max(refusalWait, RefusalWait(refusals));
      return 0;
    };
    // A file is neither written again nor cut once the load has failed elsewhere or is being
    // abandoned: the error saved is the one the load reports.
    const auto stopped = [&] { return GetSavedError() != 0; };
    for (size_t i = 0; i < verdict.statuses.size(); ++i) {
      std::unique_ptr<BulkLoadSpill> spill = loadList.Remove();
      const int status = verdict.statuses[i];
      bool requeue = true;
      int repairErr = 0;
      switch (status) {
        case 0:
          VEKT_TRACE(BulkLoadClient, Debug,
                     "\"Successfully completed import segment/bucket for spill \"tablet "
                     "startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu",
                     VEKT_SPILL_ARGS(*spill));
          spill.reset();
          requeue = false;
          busyCount = 0;
          break;
        case EBUSY:
          if (busyCount < kMaxBusyWaits) {
            VEKT_TRACE(BulkLoadClient, Warn,
                       "Received EBUSY err for table %s, spill %llu.%llu.%llu, tab "
                       "%llu.%llu.%llu, Sleeping for %lld secs",
                       table, VEKT_FID(spill->GetSpillFid()), VEKT_FID(spill->GetTabletFid()),
                       static_cast<long long>(kBusyWait.count()));
            ++busyCount;
            if (!WaitUnlessStopped(kBusyWait)) return fail(GetSavedError());
            break;
          }
          VEKT_TRACE(BulkLoadClient, Debug,
                     "\"Retrying the spill \" \"after rewriting bucket file,\"tablet "
                     "startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu, "
                     "status %u",
                     VEKT_SPILL_ARGS(*spill), status);
          repairErr = spill->RefreshTablet();
          if (repairErr != 0) {
            VEKT_TRACE(BulkLoadClient, Err,
                       "RefreshTablet ret error%lld spill %llu.%llu.%llu, tab %llu.%llu.%llu",
                       repairErr, VEKT_FID(spill->GetSpillFid()), VEKT_FID(spill->GetTabletFid()));
            break;
          }
          if (stopped()) return fail(GetSavedError());
          repairErr = spill->ReWriteToFile();
          busyCount = 0;
          break;
        case ERANGE:
        case ESTALE:
          VEKT_TRACE(BulkLoadClient, Debug,
                     "\"Retrying the spill \" \"after refreshing tablet,\"tablet startkey=[%s], "
                     "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
                     VEKT_SPILL_ARGS(*spill), status);
          if (status == ESTALE) {
            const bool exhausted = spill->CountStale() > kMaxStalePasses ||
                                   spill->CountRefusedPass() > kMaxRefusedPasses;
            repairErr = exhausted ? ESTALE : spill->CheckStale();
          } else {
            const Fid refusing = spill->GetTabletFid();
            repairErr = spill->RefreshTablet();
            // Tablets that refuse the rows while the map gives them the rows, again and again or
            // in turn, are not sent them for ever.
            if (repairErr == 0) {
              repairErr = refused(*spill, ERANGE, spill->GetTabletFid() == refusing);
            }
          }
          if (repairErr != 0) {
            VEKT_TRACE(BulkLoadClient, Err,
                       "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu, "
                       "tab%llu.%llu.%llustatus%lld",
                       repairErr, VEKT_FID(spill->GetSpillFid()), VEKT_FID(spill->GetTabletFid()),
                       status);
          }
          break;
        case EBADFD: {
          VEKT_TRACE(BulkLoadClient, Debug,
                     "\"Retrying the spill \" \"after refreshing tablet,\"tablet startkey=[%s], "
                     "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
                     VEKT_SPILL_ARGS(*spill), status);
          const Fid refusing = spill->GetTabletFid();
          repairErr = spill->RefreshTablet();
          if (repairErr != 0) {
            VEKT_TRACE(BulkLoadClient, Err,
                       "RefreshTablet ret error%lld spill%llu.%llu.%llu, tab%llu.%llu.%llu",
                       repairErr, VEKT_FID(spill->GetSpillFid()), VEKT_FID(spill->GetTabletFid()));
            break;
          }
          const bool hasSplitKey = isIncrBulkLoad_
                                       ? bucketResp.has_splitkey()
                                       : segmentResp.segments(static_cast<int>(i)).has_splitkey();
          // A file refused again and again, by the same tablet or by tablets in turn, is not
          // written for them for ever.
          if (!hasSplitKey) {
            repairErr = refused(*spill, EBADFD, spill->GetTabletFid() == refusing);
            if (repairErr != 0) break;
            if (stopped()) return fail(GetSavedError());
            repairErr = spill->ReWriteToFile();
            break;
          }
          if (stopped()) return fail(GetSavedError());
          const std::string& key = isIncrBulkLoad_
                                       ? bucketResp.splitkey()
                                       : segmentResp.segments(static_cast<int>(i)).splitkey();
          VEKT_TRACE(BulkLoadClient, Debug,
                     "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu "
                     "spillfid %llu.%llu.%llu",
                     Printable(key), VEKT_FID(spill->GetTabletFid()),
                     VEKT_FID(spill->GetSpillFid()));
          std::unique_ptr<BulkLoadSpill> halves[2];
          repairErr = SplitSpill(StringRef(key), *spill, &halves[0], &halves[1]);
          spill.reset();
          requeue = false;
          // A cut that divides the rows makes smaller spills, so cuts along one line of halves
          // end of themselves, however many tablets the rows span. A key that leaves the spill
          // whole is a refusal like any other: the half, which carries the spill's count, is
          // not cut for ever.
          if (repairErr == 0 && !halves[0] != !halves[1]) {
            BulkLoadSpill& whole = halves[0] ? *halves[0] : *halves[1];
            repairErr = refused(whole, EBADFD, false);
          }
          for (std::unique_ptr<BulkLoadSpill>& half : halves) {
            if (!half || repairErr != 0) continue;
            if (stopped()) return fail(GetSavedError());
            repairErr = half->WriteToFile();
            if (repairErr != 0) {
              VEKT_TRACE(BulkLoadClient, Err,
                         "Failed to write to fill for spill %llu.%llu.%llu, tablet fid "
                         "%llu.%llu.%llu error %u",
                         VEKT_FID(half->GetSpillFid()), VEKT_FID(half->GetTabletFid()), repairErr);
            }
            retrySpillList.Append(std::move(half));
          }
          break;
        }
        default:
          VEKT_TRACE(BulkLoadClient, Err,
                     "\"Import segment/bucket failed,\" startkey=[%s], endkey=[%s]tablet "
                     "%llu.%llu.%llu spillfid %llu.%llu.%llu, err %u",
                     VEKT_SPILL_ARGS(*spill), status);
          repairErr = status;
          break;
      }
      if (repairErr != 0) return fail(repairErr);
      if (requeue) {
        stats_.numRetries += 1;
        retrySpillList.Append(std::move(spill));
      }
    }
    list.MoveListToFront(retrySpillList);
    if (refusalWait.count() != 0 && result == 0 && !WaitUnlessStopped(refusalWait)) {
      return fail(GetSavedError());
    }
  }
  if (result != 0) UpdateSavedError(result);
  list.Free();
  loadList.Free();
  retrySpillList.Free();
}

}  // namespace vekt::fs

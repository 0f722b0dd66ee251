/*
 * Reduces an import's outcome to either one fatal error or a status for each spill sent.
 */
#include "table/bulk/import_verdict.h"

#include <cerrno>

#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

// The statuses that a spill survives: it is repaired and sent again.
bool Repairable(int status) {
  return status == EBUSY || status == ERANGE || status == EBADFD || status == ESTALE;
}

}  // namespace

ImportVerdict JudgeImportReply(bool incremental, int err, const ImportSegmentResponse& segmentResp,
                               const ImportBucketResponse& bucketResp, size_t sent) {
  ImportVerdict verdict;
  if (incremental) {
    const int status = bucketResp.status();
    if (err != 0 && !Repairable(err)) {
      verdict.fatal = err;
      return verdict;
    }
    // With err EBUSY and a reply status of ERANGE, this is set and the spills get EBUSY.
    verdict.mismatch = err != 0 && status != 0 && status != err;
    verdict.statuses.assign(sent, err != 0 ? err : status);
    return verdict;
  }
  const int status = segmentResp.status();
  // Staleness applies to the whole request, so the per-segment statuses are not read; result stays
  // 0 when only the reply reported it.
  if (err == ESTALE || (err == 0 && status == ESTALE)) {
    verdict.statuses.assign(sent, ESTALE);
    verdict.result = err;
    return verdict;
  }
  if (err != 0 || status != 0) {
    verdict.fatal = err != 0 ? err : status;
    return verdict;
  }
  // Three spills sent but two statuses returned would leave one spill's outcome unknown, so
  // nothing from such a reply is used.
  if (static_cast<size_t>(segmentResp.segments_size()) != sent) {
    verdict.fatal = EPROTO;
    return verdict;
  }
  for (const ImportSegmentStatus& segment : segmentResp.segments()) {
    verdict.statuses.push_back(segment.status());
  }
  return verdict;
}

}  // namespace vekt::fs

// What an import's reply asks of each spill it carried, decided from the call's result and the
// reply alone.
#pragma once

#include <cstddef>
#include <vector>

namespace vekt::fs {

class ImportBucketResponse;
class ImportSegmentResponse;

struct ImportVerdict {
  int fatal = 0;              // Not 0: the import ends with this error, every spill destroyed.
  int result = 0;             // Of the cycle: saved once the spills have been handled.
  std::vector<int> statuses;  // One per spill sent, in the request's order.
  bool mismatch = false;      // A bucket import's result and reply status disagree.
};

// `err` is the call's result and `sent` the number of spills in the request. Every spill sent
// gets a status: a segment reply that accepts the request must answer each (EPROTO otherwise), and
// a whole-request ESTALE stands for each.
ImportVerdict JudgeImportReply(bool incremental, int err, const ImportSegmentResponse& segmentResp,
                               const ImportBucketResponse& bucketResp, size_t sent);

}  // namespace vekt::fs

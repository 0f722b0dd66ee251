/*
 * Copies the gathered counts into the message for the spill's map entry, leaving out those whose
 * flag marks them as not valid.
 */
#include "format/spill/space_usage.h"

#include "proto/dbserver.pb.h"

namespace vekt::fs {

void DBSpaceUsage::Reset() { *this = DBSpaceUsage(); }

void DBSpaceUsage::CopyTo(SpaceUsage* to, bool wantTimeRange) const {
  to->set_numlogicalblocks(numLogicalBlocks_);
  to->set_numphysicalblocks(numPhysicalBlocks_);
  to->set_numrows(numRows_);
  if (hasValidRowsWithDelete_) to->set_numrowswithdelete(numRowsWithDelete_);
  if (hasValidRowsWithHasDeletes_) to->set_numrowswithhasdeletes(numRowsWithHasDeletes_);
  if (hasValidSegmentCount_) {
    to->set_numremoteblocks(numRemoteBlocks_);
    to->set_numspills(numSpills_);
    to->set_numsegments(numSegments_);
  }
  // A range whose minimum lies above its maximum holds no time and is left out; equal ends, a
  // single time, are written.
  if (wantTimeRange && timeRange_.mints_ <= timeRange_.maxts_) {
    to->mutable_timerange()->set_mints(timeRange_.mints_);
    to->mutable_timerange()->set_maxts(timeRange_.maxts_);
  }
}

}  // namespace vekt::fs

/*
 * Marks the file ids of a spill map entry that lie in a given container with a local container id.
 */
#include "format/spill/spill_map_entry.h"

#include "proto/dbserver.pb.h"

namespace vekt::fs {

namespace {

constexpr uint32_t kLocalContainer = 0xFFFFFFFF;

}  // namespace

void LocalizeSpillMapEntry(SpillMapEntry* destination, const SpillMapEntry& source, uint32_t cid) {
  if (destination != &source) *destination = source;
  // Compared before set_cid runs, since `source` may be `destination` and would then show the new
  // id.
  const bool fidIsLocal = source.fid().cid() == cid;
  FidMsg* fid = destination->mutable_fid();
  if (fidIsLocal) fid->set_cid(kLocalContainer);
  if (source.has_backingbucketfid()) {
    const bool bucketIsLocal = source.backingbucketfid().cid() == cid;
    FidMsg* bucket = destination->mutable_backingbucketfid();
    if (bucketIsLocal) bucket->set_cid(kLocalContainer);
  }
}

}  // namespace vekt::fs

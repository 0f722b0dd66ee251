/*
 * Holds one Info for each family id passed in, in that order, and looks them up with a hint kept
 * between calls.
 */
#include "format/spill/family_info.h"

#include "format/spill/hinted_search.h"

namespace vekt::fs {

void FamilyInfoBuilder::InitWithFamilyIds(std::span<const int32_t> ids, bool wantCellTSRange,
                                          bool wantMaxEntryTm) {
  infos_.clear();
  for (const int32_t id : ids) infos_.push_back(Info{.familyId = id});
  hint_ = 0;
  wantCellTSRange_ = wantCellTSRange;
  wantMaxEntryTm_ = wantMaxEntryTm;
}

FamilyInfoBuilder::Info* FamilyInfoBuilder::Get(int familyId) {
  const int i =
      HintedSearch(nFamilies(), &hint_, [&](int k) { return infos_[k].familyId == familyId; });
  // The pointer leads into infos_, so it does not outlast the next InitWithFamilyIds or Release.
  return i < 0 ? nullptr : &infos_[i];
}

void FamilyInfoBuilder::Release() {
  infos_.clear();
  infos_.shrink_to_fit();
  hint_ = 0;
}

}  // namespace vekt::fs

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/rowcol/row_meta.h"

namespace vekt::fs {

// Per family of a spill, the time range of its cells, which the bulk loader gathers and the spill
// writer puts into the map entry. One thread at a time.
class FamilyInfoBuilder {
 public:
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
    RowColEntryTime maxEntryTm;
  };

  // One record per id, in that order, each with an empty range.
  void InitWithFamilyIds(std::span<const int32_t> ids, bool wantCellTSRange, bool wantMaxEntryTm);
  // The family's record, or null. Lookups in stored order each find theirs at the first try.
  Info* Get(int familyId);
  Info* GetByIndex(int i) { return &infos_.at(i); }
  // The records in stored order, nFamilies() of them, for a caller that has checked its indexes.
  Info* Infos() { return infos_.data(); }
  int nFamilies() const { return static_cast<int>(infos_.size()); }
  void Release();

  bool wantCellTSRange_ = false;
  bool wantMaxEntryTm_ = false;

 private:
  std::vector<Info> infos_;
  int hint_ = 0;
};

}  // namespace vekt::fs

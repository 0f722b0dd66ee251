#pragma once

#include <span>
#include <vector>

#include "format/rowcol/row_col_time.h"

namespace vekt::fs {

// The deletes of a row or of one column. Each kind is held newest first.
class VEKT_EXPORT RowColDeleteList {
 public:
  enum DeleteType { DeleteTypeAll = 0, DeleteTypeExact = 1, DeleteTypeMax = 2 };

  void Add(const RowColTime& time, DeleteType kind);
  void Clear() {
    for (auto& list : delLists_) list.clear();
  }
  std::span<const RowColTime> DelList(DeleteType kind) const { return delLists_[kind]; }

  // Whether a value with this time is deleted. A delete removes only what entered before it.
  bool Matches(const RowColTime& value) const;
  // Whether such a delete would add nothing.
  bool SubsumesDelete(const RowColTime& time, DeleteType kind) const;
  // Replaces `folded` by the deletes that must be written out again.
  void Fold(const RowColDeleteList* exclude, int64_t minCellTS, int64_t minEntryTS,
            bool supportsMultiDelAll, RowColDeleteList* folded) const;

 private:
  std::vector<RowColTime> delLists_[DeleteTypeMax];
};

}  // namespace vekt::fs

#pragma once

#include <span>
#include <vector>

#include "format/rowcol/row_col_time.h"

namespace vekt::fs {

// The deletes of a row or of one column. Each kind is held newest first.
class VEKT_EXPORT RowColDeleteList {
 public:
  enum DeleteType { DeleteTypeAll = 0, DeleteTypeExact = 1, DeleteTypeMax = 2 };

  // Walks one kind from the newest delete to the oldest.
  class Iterator {
   public:
    Iterator(const RowColDeleteList& list, DeleteType kind) : list_(list.DelList(kind)) {}
    bool IsValid() const { return curIdx_ < list_.size(); }
    const RowColTime& Time() const { return list_[curIdx_]; }
    void Advance() { ++curIdx_; }

   private:
    std::span<const RowColTime> list_;
    size_t curIdx_ = 0;
  };

  void Add(const RowColTime& time, DeleteType kind);
  // For a caller that adds in the order of the list.
  void Append(const RowColTime& time, DeleteType kind) { delLists_[kind].push_back(time); }
  void Clear() {
    for (auto& list : delLists_) list.clear();
  }
  std::span<const RowColTime> DelList(DeleteType kind) const { return delLists_[kind]; }
  bool IsEmpty(DeleteType kind) const { return delLists_[kind].empty(); }
  int NumDeletes(DeleteType kind) const { return static_cast<int>(delLists_[kind].size()); }
  // Position by position, by cell time, entry time and uniquifier.
  bool Equals(const RowColDeleteList& other) const;

  // Debugging checks: each kind strictly newest first, and, of a folded list, no exact delete that
  // the delete-alls cover. They print the broken rule and return false.
  bool ValidateList() const;
  bool ValidateFoldedList() const;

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

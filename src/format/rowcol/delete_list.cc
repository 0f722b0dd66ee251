/*
 * Keeps delete-alls and exact deletes in two vectors and answers which values or other deletes
 * they cover. Both are sorted by falling cell time, then by falling entry time. Searches stop at
 * the first delete older than the version asked about, so an Append out of order would hide the
 * deletes behind it. Fold filters the lists with the same search.
 */
#include "format/rowcol/delete_list.h"

#include <algorithm>
#include <cstdio>

namespace vekt::fs {
namespace {

bool IsNewer(const RowColTime& del, const RowColTime& time) { return del.CmpEntryTS(time) > 0; }

// If either side lacks an entry time, the cell time alone decides. Equal entry times count as
// covered, so a repeated delete can be dropped; IsNewer is strict.
bool Covers(const RowColTime& del, const RowColTime& time) {
  return !del.HasEntryTS() || !time.HasEntryTS() || del.CmpEntryTS(time) >= 0;
}

// Whether `relation` holds for a delete of `kind` that reaches the version of `time`.
bool AnyReaches(const RowColDeleteList& list, RowColDeleteList::DeleteType kind,
                const RowColTime& time, bool (*relation)(const RowColTime&, const RowColTime&)) {
  for (const RowColTime& del : list.DelList(kind)) {
    const int order = del.CmpCellTS(time);
    // The rest are older still. For version 70, a delete-all at 90 reaches it, an exact delete at
    // 90 does not, and a delete at 50 ends the search.
    if (order < 0) break;
    if ((order == 0 || kind == RowColDeleteList::DeleteTypeAll) && relation(del, time)) return true;
  }
  return false;
}

}  // namespace

void RowColDeleteList::Add(const RowColTime& time, DeleteType kind) {
  const auto order = [&](const RowColTime& held) {
    const int byCell = time.CmpCellTS(held);
    return byCell != 0 ? byCell : time.CmpEntryTS(held);
  };
  std::vector<RowColTime>& list = delLists_[kind];
  // Finds the first held delete that is not newer: 80 goes between 90 and 70. A delete equal in
  // cell and entry time is not added again.
  const auto place = std::ranges::find_if(list, [&](const auto& held) { return order(held) >= 0; });
  if (place == list.end() || order(*place) != 0) list.insert(place, time);
}

bool RowColDeleteList::Matches(const RowColTime& value) const {
  return AnyReaches(*this, DeleteTypeAll, value, IsNewer) ||
         AnyReaches(*this, DeleteTypeExact, value, IsNewer);
}

bool RowColDeleteList::SubsumesDelete(const RowColTime& time, DeleteType kind) const {
  return AnyReaches(*this, DeleteTypeAll, time, Covers) ||
         (kind == DeleteTypeExact && AnyReaches(*this, DeleteTypeExact, time, Covers));
}

void RowColDeleteList::Fold(const RowColDeleteList* exclude, int64_t minCellTS, int64_t minEntryTS,
                            bool supportsMultiDelAll, RowColDeleteList* folded) const {
  // `folded` must be a different list, since it is emptied before this one is read.
  folded->Clear();
  for (const DeleteType kind : {DeleteTypeAll, DeleteTypeExact}) {
    for (const RowColTime& del : delLists_[kind]) {
      if (del.CellTS() <= minCellTS) continue;
      // A limit of zero is no limit; under any other, a delete without an entry time is dropped
      // too.
      if (minEntryTS != 0 && (!del.HasEntryTS() || del.EntryTS() <= minEntryTS)) continue;
      if (exclude != nullptr && exclude->SubsumesDelete(del, kind)) continue;
      // Delete-alls go first, so exact deletes are tested against those kept. After a delete-all
      // at 100 entered at 5, one at 80 entered at 3 adds nothing, but one entered at 9 stays
      // because it removes values that entered later.
      if (folded->SubsumesDelete(del, kind)) continue;
      folded->delLists_[kind].push_back(del);
      if (kind == DeleteTypeAll && !supportsMultiDelAll) break;
    }
  }
}

bool RowColDeleteList::Equals(const RowColDeleteList& other) const {
  const auto same = [](const RowColTime& a, const RowColTime& b) { return a.Equals(b); };
  return std::ranges::equal(delLists_[DeleteTypeAll], other.delLists_[DeleteTypeAll], same) &&
         std::ranges::equal(delLists_[DeleteTypeExact], other.delLists_[DeleteTypeExact], same);
}

bool RowColDeleteList::ValidateList() const {
  for (const auto& list : delLists_) {
    for (size_t i = 1; i < list.size(); ++i) {
      const int cmp = list[i].CmpCellTS(list[i - 1]);
      if (cmp > 0) return puts("cmp <= 0"), false;
      if (cmp == 0 && list[i].CmpEntryTS(list[i - 1]) >= 0) return puts("cmp < 0"), false;
    }
  }
  return true;
}

bool RowColDeleteList::ValidateFoldedList() const {
  if (!ValidateList()) return false;
  RowColDeleteList alls;
  // Only the delete-alls are copied, since an exact delete in the list would cover itself.
  alls.delLists_[DeleteTypeAll] = delLists_[DeleteTypeAll];
  for (const RowColTime& time : delLists_[DeleteTypeExact]) {
    if (alls.SubsumesDelete(time, DeleteTypeExact)) {
      return puts("!tmpList.SubsumesDelete(ts, DeleteTypeExact)"), false;
    }
  }
  return true;
}

}  // namespace vekt::fs

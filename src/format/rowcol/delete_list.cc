#include "format/rowcol/delete_list.h"

#include <algorithm>

namespace vekt::fs {
namespace {

bool IsNewer(const RowColTime& del, const RowColTime& time) { return del.CmpEntryTS(time) > 0; }

bool Covers(const RowColTime& del, const RowColTime& time) {
  return !del.HasEntryTS() || !time.HasEntryTS() || del.CmpEntryTS(time) >= 0;
}

// Whether `relation` holds for a delete of `kind` that reaches the version of `time`.
bool AnyReaches(const RowColDeleteList& list, RowColDeleteList::DeleteType kind,
                const RowColTime& time, bool (*relation)(const RowColTime&, const RowColTime&)) {
  for (const RowColTime& del : list.DelList(kind)) {
    const int order = del.CmpCellTS(time);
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
  folded->Clear();
  for (const DeleteType kind : {DeleteTypeAll, DeleteTypeExact}) {
    for (const RowColTime& del : delLists_[kind]) {
      if (del.CellTS() <= minCellTS) continue;
      if (minEntryTS != 0 && (!del.HasEntryTS() || del.EntryTS() <= minEntryTS)) continue;
      if (exclude != nullptr && exclude->SubsumesDelete(del, kind)) continue;
      if (folded->SubsumesDelete(del, kind)) continue;
      folded->delLists_[kind].push_back(del);
      if (kind == DeleteTypeAll && !supportsMultiDelAll) break;
    }
  }
}

}  // namespace vekt::fs

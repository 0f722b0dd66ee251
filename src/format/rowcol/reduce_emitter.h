#pragma once

#include <optional>
#include <utility>

#include "base/string_ref.h"
#include "format/rowcol/cell_format.h"
#include "format/rowcol/delete_list.h"
#include "format/rowcol/row_meta.h"

namespace vekt::fs {

// The output of the binary reducer. It writes nothing for a column or a row that stays empty, and
// holds each value back until it knows whether that is the last of its column.
class ReduceEmitterV2 {
 public:
  ReduceEmitterV2(const CellWriter& out, DBTimeRange* range, RowMeta* meta)
      : out_(out), cellTSRange_(range), rowMeta_(meta) {}

  // To be filled before the first value.
  RowColDeleteList* rowDeletes() { return &rowDelFoldedList_; }

  void AddField(StringRef name) { name_ = name; }

  void AddValue(RowColValType type, const RowColTime& time, StringRef payload = {}) {
    if (pending_) {
      Write(*pending_, false);
    } else {
      if (!std::exchange(hasColumns_, true)) WriteRowList();
      out_.BeginColumn(name_.data(), name_.size());
    }
    pending_ = {type, time, payload};
  }

  void EndField() {
    if (pending_) Write(*pending_, true);
    pending_.reset();
  }

  void EndRow() {
    if (!hasColumns_ && !RowDeletes().empty()) WriteRowList();
  }

 private:
  struct Value {
    RowColValType type;
    RowColTime time;
    StringRef payload;
  };

  std::span<const RowColTime> RowDeletes() const {
    return rowDelFoldedList_.DelList(RowColDeleteList::DeleteTypeAll);
  }

  void WriteRowList() {
    out_.BeginRow();
    for (const RowColTime& time : RowDeletes()) {
      Write({kRowColDeleteAll, time}, !hasColumns_ && &time == &RowDeletes().back());
    }
    if (hasColumns_) out_.BeginColumns();
  }

  void Write(const Value& value, bool isLast) {
    if (cellTSRange_ != nullptr) cellTSRange_->Add(value.time.CellTS());
    const bool isDelete = value.type == kRowColDeleteAll || value.type == kRowColDeleteExact;
    if (rowMeta_ != nullptr && isDelete) rowMeta_->SetIsDelete(true);
    out_.BeginValue(value.type, isLast, value.time);
    out_.WriteBytes(value.payload.data(), value.payload.size());
  }

  CellWriter out_;
  DBTimeRange* const cellTSRange_;
  RowMeta* const rowMeta_;
  RowColDeleteList rowDelFoldedList_;
  bool hasColumns_ = false;
  StringRef name_;
  std::optional<Value> pending_;
};

}  // namespace vekt::fs

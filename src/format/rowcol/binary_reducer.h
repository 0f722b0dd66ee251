#pragma once

#include "base/string_ref.h"
#include "format/rowcol/reducer.h"

namespace vekt::fs {

// A cell as a filter sees it. The reducer knows neither the key nor the family's name.
struct KeyValue {
  StringRef key_;
  StringRef family_;
  StringRef qualifier_;
  StringRef value_;
  int64_t version_ = 0;
  int familyId_ = 0;
};

// True drops the value.
using PushDownFilterCB = bool(void* arg, KeyValue* cell);

// Merges rows of cells, the newest first. Inputs, projection and output are in ascending order of
// column; a column has its delete-alls, its exact deletes, then its values, each newest first.
class VEKT_EXPORT BinaryRowColReducerV2 : public RowColReducerV2 {
 public:
  // Of the versions below `maxCellTS`, a column counts at most `maxNumValues`, and those below
  // `minCellTS` only up to `minNumValues`. Those below `reqMinCellTS` count but are not written.
  void Init(int familyId, int64_t minCellTS, int64_t maxCellTS, int64_t reqMinCellTS,
            int64_t minDelEntryTS, int minNumValues, int maxNumValues, int nField,
            const char** field, size_t* fieldLen, bool keepDeletes, bool compressTime);
  // Raised to the newest entry time in the inputs.
  void SetMaxEntryTm(RowColEntryTime* time) { maxEntryTm_ = time; }
  void SetFilterKeyValueCB(PushDownFilterCB* filter, void* arg) {
    filterKeyValueCB_ = filter;
    filterKeyValueArg_ = arg;
  }

  // No output means that the row is gone. -1 for a malformed input; the output is then void.
  [[nodiscard]] int Reduce(int nBufs, const char** buf, size_t* bufLen, const RowColTime* defTS,
                           RowMeta* meta, PrinterCB cb, void* cbarg) override;
  using RowColReducerV2::Reduce;

 private:
  class Merge;

  int familyId_ = 0;
  int64_t maxCellTS_ = INT64_MAX;
  int minNumValues_ = 0;
  int maxNumValues_ = 0;
  bool compressTime_ = false;
  RowColEntryTime* maxEntryTm_ = nullptr;
  PushDownFilterCB* filterKeyValueCB_ = nullptr;
  void* filterKeyValueArg_ = nullptr;
};

}  // namespace vekt::fs

#pragma once

#include <cstddef>
#include <cstdint>

#include "format/printer.h"
#include "format/rowcol/row_col_time.h"
#include "format/rowcol/row_meta.h"

namespace vekt::fs {

class Arena;
class Document;
struct JsonRCRV2Callbacks;
struct TimeAndUniq;

// Merges the versions of a row. Each kind of reducer answers -1 to the forms of the other. One
// thread at a time; what a reducer is pointed at must outlive its use.
class VEKT_EXPORT RowColReducerV2 {
 public:
  static constexpr int64_t ReducerMinVersion = INT64_MIN;

  virtual ~RowColReducerV2() = default;

  [[nodiscard]] virtual int Reduce(int /*nBufs*/, const char** /*buf*/, size_t* /*bufLen*/,
                                   const RowColTime* /*defTS*/, RowMeta*, PrinterCB,
                                   void* /*cbarg*/) {
    return -1;
  }
  [[nodiscard]] virtual int Reduce(Arena*, int /*nDocs*/, Document**, const TimeAndUniq* /*defV*/,
                                   RowMeta*, JsonRCRV2Callbacks*) {
    return -1;
  }
  [[nodiscard]] virtual int ReduceJson(Arena*, int /*nBufs*/, const char** /*buf*/,
                                       size_t* /*bufLen*/, const RowColTime* /*defV*/,
                                       JsonRCRV2Callbacks*) {
    return -1;
  }

  // Every later result widens `range`. Call it after Init.
  void SetTimeRange(DBTimeRange* range) { common_.cellTSRange = range; }

  struct Settings {
    int64_t minCellTS = 0;      // Older versions have expired.
    int64_t minDelEntryTS = 0;  // Older deletes are not kept.
    int64_t reqMinCellTS = ReducerMinVersion;
    int nField = 0;  // The projection; none if 0.
    const char** field = nullptr;
    size_t* fieldLen = nullptr;
    bool* fieldForSI = nullptr;
    bool keepDeletes = false;
    DBTimeRange* cellTSRange = nullptr;
  };

 protected:
  Settings common_;
};

}  // namespace vekt::fs

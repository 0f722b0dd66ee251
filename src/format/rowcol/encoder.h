#pragma once

#include <cstddef>
#include <cstdint>

#include "format/rowcol/cell_format.h"

namespace vekt::fs {

// The longest column name (a qualifier) and the longest binary value that a cell holds.
inline constexpr size_t kMaxColumnNameBytes = UINT16_MAX;
inline constexpr uint64_t kMaxBinaryValueBytes = UINT32_MAX;

// What a caller that answers errno values makes of an encoder's result for one cell, whose column
// name and value have these lengths: 0 for 0; E2BIG when either is longer than a cell holds;
// EINVAL for any other refusal, a call out of turn.
[[nodiscard]] int CellWriteError(int result, size_t columnNameBytes, size_t valueBytes);

class Arena;
class Document;
class RowIndexInfo;
struct SerFamInfo;

// Writes one row, or one document, straight to a sink. A row is a row delete, or columns: each
// PutColumn, then for each value PutValue and one of the four writers. These return 0, or -1 if the
// call is out of turn or too long.
class VEKT_EXPORT RowColEncoder {
 public:
  void Init(PrinterCB sink, void* arg, int64_t baseTS, bool compressTime, bool isJson,
            bool storeFullTs, Arena* arena);
  // For the next row, to the same sink and with plain times.
  void Reset() { Init(printCB_, printCBArg_, 0, false, false, false, nullptr); }

  [[nodiscard]] int BuildRowDelete(int64_t version);
  [[nodiscard]] int PutColumn(const char* name, size_t len);
  [[nodiscard]] int PutValue(int64_t version, bool isLast) {
    return PutValue({0, version, 0, 0}, isLast);
  }
  [[nodiscard]] int PutValue(const RowColTime& time, bool isLast);
  [[nodiscard]] int PutDelete() { return BeginValue(kRowColDeleteAll); }
  [[nodiscard]] int PutDeleteExact() { return BeginValue(kRowColDeleteExact); }
  [[nodiscard]] int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);
  [[nodiscard]] int PutBinary(const char* bytes, size_t len);
  int CopyEncodedBuffer(const char* bytes, uint32_t len);
  // Whether the row may end here: nothing written, a row delete, or every column's last value
  // written.
  bool AtRowEnd() const { return state_ != kWritingValues || rowDelete_; }

  // A document, which the caller owns. The writers return its errors, or EINVAL without one.
  void SetArenaAndCreateJsonDoc(Arena* arena) {
    arena_ = arena;
    jsonDoc_ = nullptr;
  }
  void SetJsonDoc(Document* doc) { jsonDoc_ = doc; }
  Arena* arena() const { return arena_; }
  int JsonDocGetSerializedSize();
  [[nodiscard]] int SerializeJsonDoc(RowIndexInfo* rowIdxInfo);
  [[nodiscard]] int SerializeJsonDoc(SerFamInfo** serCFInfo, uint32_t numCF);

 private:
  enum State { kInit, kWritingFields, kWritingValues };

  int BeginValue(RowColValType type);

  PrinterCB printCB_ = nullptr;
  void* printCBArg_ = nullptr;
  CellWriter out_;
  State state_ = kInit;
  RowColTime rctime_;
  bool isLastValue_ = false;
  bool rowDelete_ = false;
  bool storeFullTs_ = false;
  Arena* arena_ = nullptr;
  Document* jsonDoc_ = nullptr;
};

}  // namespace vekt::fs

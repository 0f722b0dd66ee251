// One row of a binary table. Integers are little-endian; whatever carries a row knows its length.
//
//   row    = [0x16, i64 base time] list column...     the list: row deletes, then the map marker
//   column = u16 name length, name, list
//   list   = value...                                 bit 7 of the header marks the last
//   value  = header, time, payload
//
// A time is the i64 cell time or, after a base time, a compressed RowColTime.
#pragma once

#include <cstdint>

#include "format/byte_io.h"
#include "format/rowcol/row_col_time.h"

namespace vekt::fs {

enum RowColValType : uint32_t {
  kRowColDeleteAll = 1,     // Every version at or before its time.
  kRowColMap = 4,           // No time. Columns follow.
  kRowColExternalFile = 8,  // u32 cid, cinum, uniq.
  kRowColBinary8 = 16,      // A length of that many bits, then the bytes.
  kRowColBinary16 = 17,
  kRowColBinary32 = 18,
  kRowColDeleteExact = 20,  // The version with its time.
  kRowColBaseTS = 22,       // No time, and no value of any list.
};

inline constexpr uint8_t kRowColLastValue = 0x80;
inline constexpr size_t kRowColExternalFileSize = 12;

// Writes the pieces of a row in whatever order it is told to.
class CellWriter : public ByteWriter {
 public:
  CellWriter() = default;
  CellWriter(PrinterCB sink, void* arg, int64_t baseTS, bool compressTime)
      : ByteWriter(sink, arg), baseTS_(baseTS), compressTime_(compressTime) {}

  bool LacksBaseTime() const { return compressTime_ && baseTS_ <= 0; }

  void BeginRow() {
    if (!compressTime_) return;
    WriteInt(kRowColBaseTS, 1);
    WriteInt(baseTS_, 8);
  }
  void BeginColumns() { WriteInt(kRowColMap | kRowColLastValue, 1); }
  void BeginColumn(const char* name, uint16_t len) {
    WriteInt(len, 2);
    WriteBytes(name, len);
  }
  // BeginColumns and then BeginColumn, the mark and the name's length handed over as one run.
  void BeginColumnsWithColumn(const char* name, uint16_t len) {
    const uint8_t head[3] = {static_cast<uint8_t>(kRowColMap | kRowColLastValue),
                             static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    WriteBytes(head, sizeof(head));
    WriteBytes(name, len);
  }
  void BeginValue(RowColValType type, bool isLast, const RowColTime& time) {
    char head[1 + RowColTime::kMaxBufSz];
    head[0] = static_cast<char>(type | (isLast ? kRowColLastValue : 0));
    StoreLittleEndian(head + 1, time.CellTS());
    WriteBytes(head, 1 + (compressTime_ ? time.Encode(baseTS_, head + 1) : 8));
  }
  // BeginValue and then `width` bytes of `len` (1, 2 or 4), handed over as one run.
  void BeginValueWithLength(RowColValType type, bool isLast, const RowColTime& time, uint32_t len,
                            uint32_t width) {
    char head[1 + RowColTime::kMaxBufSz + sizeof(uint32_t)];
    head[0] = static_cast<char>(type | (isLast ? kRowColLastValue : 0));
    StoreLittleEndian(head + 1, time.CellTS());
    const size_t headLen = 1 + (compressTime_ ? time.Encode(baseTS_, head + 1) : 8);
    StoreLittleEndian(head + headLen, len);
    WriteBytes(head, headLen + width);
  }

 private:
  int64_t baseTS_ = 0;
  bool compressTime_ = false;
};

}  // namespace vekt::fs

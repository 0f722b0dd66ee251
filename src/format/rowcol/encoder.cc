/*
 * Writes a row piece by piece to the sink, with a small state machine that refuses calls out of
 * turn. PutColumn opens a column, PutValue holds a value's time and last mark, and the next writer
 * emits them with the payload. A value marked last closes the column, and only then is another
 * column accepted. Documents take a separate path: they serialize themselves through a fresh
 * ByteWriter and ignore the row state.
 */
#include "format/rowcol/encoder.h"

#include <cerrno>

#include "format/document/row_index.h"
#include "format/switches.h"

namespace vekt::fs {

int CellWriteError(int result, size_t columnNameBytes, size_t valueBytes) {
  // Lengths matter only after a refusal; a result of 0 is success whatever they are.
  if (result == 0) return 0;
  if (columnNameBytes > kMaxColumnNameBytes || valueBytes > kMaxBinaryValueBytes) return E2BIG;
  return EINVAL;
}

void RowColEncoder::Init(PrinterCB sink, void* arg, int64_t baseTS, bool compressTime, bool isJson,
                         bool storeFullTs, Arena* arena) {
  *this = {};
  // Everything was just cleared. Reset can still pass the old sink and argument, because they
  // arrive by value.
  printCB_ = sink;
  printCBArg_ = arg;
  out_ = CellWriter(sink, arg, baseTS, compressTime);
  storeFullTs_ = storeFullTs;
  if (isJson) arena_ = arena;
}

int RowColEncoder::BuildRowDelete(int64_t version) {
  if (state_ != kInit) return -1;
  // Such a row has no base time, so its time is never compressed.
  out_.WriteInt(kRowColDeleteAll | kRowColLastValue, 1);
  out_.WriteInt(version, 8);
  // In this state PutColumn and a second row delete are refused; `rowDelete_` tells AtRowEnd that
  // the row is complete all the same.
  state_ = kWritingValues;
  rowDelete_ = true;
  return 0;
}

int RowColEncoder::PutColumn(const char* name, size_t len) {
  // A column still waiting for its last value blocks the next one. A missing base time is caught
  // here, before the row's first byte.
  if (state_ == kWritingValues || out_.LacksBaseTime()) return -1;
  if (state_ == kInit) {
    out_.BeginRow();
    state_ = kWritingFields;
    // The row's first column: the columns' mark and the name's length go to the sink together.
    if (len <= kMaxColumnNameBytes) {
      out_.BeginColumnsWithColumn(name, static_cast<uint16_t>(len));
      state_ = kWritingValues;
      return 0;
    }
    // Reached when the first name is too long. The row's opening is out and the state is
    // kWritingFields, so a later PutColumn does not write it again.
    out_.BeginColumns();
  }
  if (len > kMaxColumnNameBytes) return -1;
  out_.BeginColumn(name, len);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(const RowColTime& time, bool isLast) {
  if (state_ != kWritingValues) return -1;
  // Nothing is written yet, because the header byte also needs the type, which only the writer
  // called next knows.
  rctime_ = time;
  isLastValue_ = isLast;
  return 0;
}

int RowColEncoder::BeginValue(RowColValType type) {
  if (state_ != kWritingValues) return -1;
  out_.BeginValue(type, isLastValue_, rctime_);
  if (isLastValue_) state_ = kWritingFields;
  return 0;
}

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (BeginValue(kRowColExternalFile) != 0) return -1;
  const uint32_t fid[] = {cid, cinum, uniq};
  out_.WriteBytes(fid, sizeof(fid));
  return 0;
}

int RowColEncoder::PutBinary(const char* bytes, size_t len) {
  if (len > kMaxBinaryValueBytes) return -1;
  const uint32_t width = GetUint32Size(len);
  // As BeginValue, with the length in the head's run: the sink is called once less a value.
  if (state_ != kWritingValues) return -1;
  // Widths 1, 2 and 4 halve to 0, 1 and 2 and so select the 8, 16 or 32 bit type: two length bytes
  // give 16 + 1 = 17.
  out_.BeginValueWithLength(static_cast<RowColValType>(kRowColBinary8 + width / 2), isLastValue_,
                            rctime_, static_cast<uint32_t>(len), width);
  if (isLastValue_) state_ = kWritingFields;
  out_.WriteBytes(bytes, len);
  return 0;
}

int RowColEncoder::CopyEncodedBuffer(const char* bytes, uint32_t len) {
  // The state is neither checked nor advanced, so the caller must pass bytes that fit at this
  // point of the output.
  out_.WriteBytes(bytes, len);
  return 0;
}

int RowColEncoder::JsonDocGetSerializedSize() {
  if (jsonDoc_ == nullptr) return 0;
  // Capped so that a size above INT32_MAX does not turn negative in the int result.
  return std::min<uint32_t>(jsonDoc_->GetRowColSerializedSize(storeFullTs_), INT32_MAX);
}

int RowColEncoder::SerializeJsonDoc(RowIndexInfo* rowIdxInfo) {
  if (jsonDoc_ == nullptr) return EINVAL;
  ByteWriter out(printCB_, printCBArg_);
  const int err = jsonDoc_->RowColSerialize(&out, storeFullTs_, rowIdxInfo);
  if (traceRowIndex && rowIdxInfo != nullptr) rowIdxInfo->printRowIdx();
  return err;
}

int RowColEncoder::SerializeJsonDoc(SerFamInfo** serCFInfo, uint32_t numCF) {
  ByteWriter out(printCB_, printCBArg_);
  return jsonDoc_ == nullptr ? EINVAL
                             : jsonDoc_->RowColSerializeWithMultiCF(&out, serCFInfo, numCF);
}

}  // namespace vekt::fs

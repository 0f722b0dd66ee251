/*
 * Turns one changed row of a binary table into the JSON text of a change record. The constructor
 * decodes the row's families into a table result, unless the base class has already failed the
 * record or the row is deleted as a whole. genJsonRecStr chooses the record type and its time and
 * hands over to RenderRecord of the base class, which calls back for the key and, for an update,
 * for the mutations made from the decoded cells. A row that cannot be decoded, or a missing cell,
 * fails the whole record.
 */
#include "stream/cdc/binary_table_record.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "proto/dbserver.pb.h"
#include "table/document/cf_id_path_map.h"
#include "table/request/key_value.h"
#include "table/result/result.h"
#include "table/result/row_fill.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

namespace f = CDCRecordFormat;

// A null pointer gives an empty view whatever `len` says, so appendOneMut can recognize a missing
// qualifier by empty().
std::string_view View(const uint8_t* bytes, size_t len) {
  return {reinterpret_cast<const char*>(bytes), bytes != nullptr ? len : 0};
}

}  // namespace

// The base class is constructed first, so key_ is already set, or left empty for a row that did
// not fit, when the result is built over it.
CDCBinaryTableRecord::CDCBinaryTableRecord(Arena* arena, CfIdPathMap* idMapCFNamePath,
                                           const CompressedRow& crow, bool isJson, bool initialCopy,
                                           const char* crowbuf, uint32_t crowbufLen,
                                           uint64_t defaultJsonStrSize)
    : CDCRecord(arena, idMapCFNamePath, crow, isJson, initialCopy, crowbuf, crowbufLen,
                defaultJsonStrSize),
      mcResult_(std::make_unique<VektCResult>(nullptr, 0, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(key_.data()),
                                              key_.size(), 0, false, false)) {
  // A row delete needs no cells, since RenderRecord asks for mutations only for an update.
  if (failed() || isRowDelete_) return;
  // The result checks every length of the row against the data, and refuses a family id of 0.
  const int err =
      crowbuf_ == nullptr ? -EINVAL : extractResult(*mcResult_, crowbuf_, crowbufLen_, crow_);
  // Missing data ends up here as well: the base constructor lets a null buffer pass without
  // failing the record.
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Fail to decode record %s, err %d.", Printable(key_), err);
    Fail();
  }
}

CDCBinaryTableRecord::~CDCBinaryTableRecord() = default;

void CDCBinaryTableRecord::genJsonRecStr() {
  if (isRowDelete_) {
    RenderRecord(RECORD_DELETE, rowDeleteTs_);
  } else {
    RenderRecord(RECORD_UPDATE, rowTs_);
  }
}

void CDCBinaryTableRecord::appendKeyStr(RecordText& out, StringRef rowKey) {
  AppendBinaryTableKey(out, rowKey);
}

const char* CDCBinaryTableRecord::mutAsJsonString() {
  if (failed()) return nullptr;
  // A finished text is at least "[]", so size 0 means that it has not been built yet; later calls
  // return the same text.
  if (mutStr_.size() != 0) return mutStr_.data();
  const VektCResult& result = *mcResult_;
  // A row without families is traced but not failed, and its mutations are an empty array.
  if (result.getNumFam() == 0) {
    VEKT_TRACE(StreamsListener, Err, "decode record %s has no family.", Printable(key_));
  }
  mutStr_.Append('[');
  bool any = false;
  std::string name;
  for (int i = 0; i < result.getNumFam(); ++i) {
    const int id = result.getCfId(i);
    // A family the map does not know goes by its id.
    if (idMapCFNamePath_ == nullptr || !idMapCFNamePath_->LookupCopy(id, &name)) {
      name = std::to_string(id);
    }
    for (uint32_t j = 0; j < result.getCFCellCount(i); ++j) {
      const VektCKeyValue* cell = result.getKeyValue(static_cast<uint32_t>(i), j);
      if (cell == nullptr) {
        VEKT_TRACE(StreamsListener, Err, "keyvalue %d in record %s is NULL", j, Printable(key_));
        Fail();
        return nullptr;
      }
      // The flag runs across families, so the comma also separates the last cell of one family
      // from the first of the next.
      if (any) mutStr_.Append(',');
      appendOneMut(mutStr_, name, *cell);
      any = true;
    }
  }
  mutStr_.Append(']');
  return Holds(mutStr_) ? mutStr_.data() : nullptr;
}

void CDCBinaryTableRecord::appendOneMut(RecordText& out, std::string_view cfName,
                                        const VektCKeyValue& mcKV) {
  const std::string_view qualifier = View(mcKV.getQualifier(), mcKV.getQualLength());
  // The plain delete flag is tested first and wins if a cell has both flags set.
  ChangeOp op = COP_PUT;
  if (mcKV.getIsDelete() != 0) {
    op = COP_DELETE;
  } else if (mcKV.getIsDeleteExact() != 0) {
    op = COP_DELETE_EXACT;
  }
  // A family delete names the family alone.
  scratch_.Clear();
  scratch_.AppendEscaped(cfName);
  // With an empty qualifier, a delete in family cf gets the path "cf", while a put keeps the full
  // stop and gets "cf.".
  if (op != COP_DELETE || !qualifier.empty()) {
    scratch_.Append('.');
    scratch_.AppendEscaped(qualifier);
  }
  // The path is checked before it is copied, because a failure of scratch_ would not show in
  // `out`.
  if (!Holds(scratch_)) return;
  out.Append('{');
  out.AppendF(f::FieldOp, static_cast<int>(scratch_.size()), scratch_.data(), changeOpToString(op));
  const int64_t ts = mcKV.getTimeStamp();
  const uint64_t version = VektCKeyValue::isLatestTimeStamp(ts)
                               ? (isRowDelete_ ? rowDeleteTs_ : rowTs_)
                               : static_cast<uint64_t>(ts);
  out.Append(',');
  out.AppendF(f::FieldVersion, static_cast<unsigned long long>(version));
  if (op == COP_PUT) {
    out.AppendF(",%s{%s:\"", f::FieldValue, f::TAG_BINARY);
    AppendCellValue(out, mcKV);
    out.Append("\"}");
  }
  out.Append('}');
}

void AppendCellValue(RecordText& out, const VektCKeyValue& cell) {
  if (cell.getLongValueSet()) {
    // Shifting the number, instead of copying its memory, fixes the byte order: 258 becomes 02 01
    // 00 00 00 00 00 00, in base64 "AgEAAAAAAAA=".
    const auto number = static_cast<uint64_t>(cell.getLongValue());
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    out.AppendBase64(bytes);
  } else {
    // A null value is written as empty text, whatever length the cell reports.
    out.AppendBase64({cell.getValue(), cell.getValue() != nullptr ? cell.getValLength() : 0});
  }
}

}  // namespace vekt::fs

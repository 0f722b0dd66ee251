#include "table/result/row_fill.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/thread_kept.h"
#include "format/rowcol/decoder.h"
#include "format/rowcol/parsed_row.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/result/record_family.h"
#include "table/result/result.h"
#include "trace/trace.h"
#include "vekt/table_cell.h"

namespace vekt::fs {
namespace {

constexpr size_t kPrintableKey = 128;

// The columns [lastCells, lastCells + cells) and their values from *lastVals, as the decoder
// listed them; `visit` sees each value with its column.
template <typename Visit>
void ForEachValue(const ParsedRow& prow, int lastCells, int* lastVals, int cells, Visit visit) {
  // Read once: the visits cannot change the index, which the compiler cannot tell.
  const ParsedRow::Colinfo* const cols = prow.vcolinfo.data();
  const ParsedRow::Valinfo* const vals = prow.vvalinfo.data();
  const size_t numCols = prow.vcolinfo.size();
  const size_t numVals = prow.vvalinfo.size();
  size_t v = static_cast<size_t>(*lastVals);
  const size_t end = std::min(
      static_cast<size_t>(lastCells) + static_cast<size_t>(cells > 0 ? cells : 0), numCols);
  for (size_t c = static_cast<size_t>(lastCells); c < end; ++c) {
    const ParsedRow::Colinfo& col = cols[c];
    for (int k = 0; k < col.versions && v < numVals; ++k, ++v) visit(col, vals[v]);
  }
  *lastVals = static_cast<int>(v);
}

RowColDecoder ParsedRowDecoder() {
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  return decoder;
}

// Every version decoded, those not kept included, and every column.
void TraceCounts(size_t values, size_t columns) {
  VEKT_TRACE(LibHdfsApi, Debug, "ExtractResult: Got row with #cells %lld, #columns %lld", values,
             columns);
  VEKT_TRACE(LibHdfsApi, Debug, "cells: %d, columns: %d", values, columns);
}
void TraceCounts(const ParsedRow& prow) { TraceCounts(prow.vvalinfo.size(), prow.vcolinfo.size()); }

struct KeptParsedRow {
  std::unique_ptr<ParsedRow> row;
};

// A parsed row for one fill on this thread, kept for the thread's next one so that its index
// grows once rather than for every row; a second one alive on the same thread is its own, as is
// one made after the thread's kept row is gone, and one grown past kKeptEntries is freed.
class ScratchParsedRow {
 public:
  static constexpr size_t kKeptEntries = 4096;

  ScratchParsedRow() {
    if (KeptParsedRow* kept = ThreadKept<KeptParsedRow>::Live()) row_ = std::move(kept->row);
    if (row_ == nullptr) row_ = std::make_unique<ParsedRow>();
  }
  ~ScratchParsedRow() {
    KeptParsedRow* kept = ThreadKept<KeptParsedRow>::Live();
    if (kept == nullptr || kept->row || row_->vcolinfo.capacity() > kKeptEntries ||
        row_->vvalinfo.capacity() > kKeptEntries) {
      return;
    }
    row_->Clear(nullptr);
    kept->row = std::move(row_);
  }
  ScratchParsedRow(const ScratchParsedRow&) = delete;
  ScratchParsedRow& operator=(const ScratchParsedRow&) = delete;

  ParsedRow& get() { return *row_; }

 private:
  std::unique_ptr<ParsedRow> row_;
};

// The cells of a family stream as the decoder reports them, written straight into the records of
// a family. A get reply's (kTokens): the cells, in the order, that RowColToParsedRow and
// setResultForGet make of the stream. A scanned row's (kScanTokens): every value a cell, delete
// markers of the family among them, and no delete marks kept. A value before any column, or
// after the last value of one, is a row delete: a column without a name, at the row's start. A
// family starts with room for as many cells as the thread's last one had.
class RecordSink {
 public:
  // The families are made in `block` while it has room.
  explicit RecordSink(const char* row, ResultBlock* block = nullptr)
      : records_(t_lastCells, block), row_(reinterpret_cast<const uint8_t*>(row)) {}
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  static const RowColDecoder::TokenCallbacks kTokens;
  static const RowColDecoder::TokenCallbacks kScanTokens;

  // Before each stream; what a stream that did not decode reported is void.
  void clear() {
    records_.clear();
    open_ = marked_ = familyDeletes_ = false;
  }
  // The family of the stream decoded last, without its family delete markers.
  std::unique_ptr<VektCRecordFamily> take() {
    if (familyDeletes_) {
      records_.keepOnly([](const hb_cell_t& record) {
        return record.qualifier_len != 0 || VektCRecordFamily::DeleteMark(record) == 0;
      });
    }
    std::unique_ptr<VektCRecordFamily> family = records_.take(marked_);
    t_lastCells = std::min(family->getCellCount(), kMostCellsRemembered);
    return family;
  }
  // Of all the streams decoded so far, as a parsed row would count them: every version, those
  // not kept included, and every column, a row delete's among them.
  size_t values() const { return values_; }
  size_t columns() const { return columns_; }

 private:
  static constexpr uint32_t kMostCellsRemembered = 4096;

  static RecordSink& Of(void* arg) { return *static_cast<RecordSink*>(arg); }
  static void Column(void* arg, const char* name, size_t len) {
    RecordSink& sink = Of(arg);
    sink.column_ = reinterpret_cast<const uint8_t*>(name);
    sink.columnLen_ = len;
    sink.open_ = true;
    ++sink.columns_;
  }
  static void Value(void* arg, const RowColTime* time, bool isLast) {
    RecordSink& sink = Of(arg);
    if (!sink.open_) {
      sink.column_ = sink.row_;
      sink.columnLen_ = 0;
      ++sink.columns_;
    }
    ++sink.values_;
    sink.records_.add(
        VektCRecordFamily::Record(sink.column_, sink.columnLen_, sink.row_, 0, time->CellTS(), 0));
    if (isLast) sink.open_ = false;
  }
  // The decoder reports these only after a value; a stream that says otherwise changes nothing.
  static void Binary(void* arg, const char* bytes, size_t len) {
    if (hb_cell_t* last = Of(arg).records_.last()) {
      last->value = reinterpret_cast<byte_t*>(const_cast<char*>(bytes));
      last->value_len = len;
    }
  }
  static void Delete(void* arg) { Of(arg).Mark(VektCRecordFamily::kDeleteMark); }
  static void DeleteExact(void* arg) { Of(arg).Mark(VektCRecordFamily::kExactMark); }
  static void Unmarked(void* /*arg*/) {}
  void Mark(int64_t mark) {
    hb_cell_t* last = records_.last();
    if (last == nullptr) return;
    last->flags_ |= mark;
    marked_ = true;
    familyDeletes_ |= mark == VektCRecordFamily::kDeleteMark && last->qualifier_len == 0;
  }

  static thread_local uint32_t t_lastCells;

  VektCRecordFamily::Builder records_;
  const uint8_t* const row_;
  const uint8_t* column_ = nullptr;
  size_t columnLen_ = 0;
  bool open_ = false;  // The last column awaits more values.
  bool marked_ = false;
  bool familyDeletes_ = false;
  size_t values_ = 0;
  size_t columns_ = 0;
};

thread_local uint32_t RecordSink::t_lastCells = 16;

const RowColDecoder::TokenCallbacks RecordSink::kTokens = {
    .StartColumn = Column,
    .StartValue = Value,
    .GetDelete = Delete,
    .GetBinary = Binary,
    .GetDeleteExact = DeleteExact,
};

const RowColDecoder::TokenCallbacks RecordSink::kScanTokens = {
    .StartColumn = Column,
    .StartValue = Value,
    .GetDelete = Unmarked,
    .GetBinary = Binary,
    .GetDeleteExact = Unmarked,
};

// The key as text for a trace, cut to what the buffer holds.
struct PrintableKey {
  PrintableKey(const char* key, size_t len) { DumpPrintableString(key, len, text, sizeof(text)); }
  char text[kPrintableKey];
};

}  // namespace

void setResultFromParsedRow(VektCResult& result, const uint8_t* startRow, const ParsedRow& prow,
                            int lastCells, int* lastVals, int id, int cells, bool keepFamDelete) {
  auto family = std::make_unique<VektCColumnFamily>();
  family->setFamilyId(id);
  // A family delete marker is kept only where asked.
  const auto kept = [keepFamDelete](const ParsedRow::Colinfo& col, const ParsedRow::Valinfo& val) {
    return col.clen != 0 || val.isDelete == 0 || keepFamDelete;
  };
  size_t count = 0;
  int probe = *lastVals;
  ForEachValue(prow, lastCells, &probe, cells,
               [&](const ParsedRow::Colinfo& col, const ParsedRow::Valinfo& val) {
                 count += kept(col, val) ? 1 : 0;
               });
  // The row's cells of this family, made at once in one block.
  VektCKeyValue* kv = family->addKeyValues(count);
  ForEachValue(prow, lastCells, lastVals, cells,
               [&](const ParsedRow::Colinfo& col, const ParsedRow::Valinfo& val) {
                 if (!kept(col, val)) return;
                 kv->setQualifier(startRow + col.coff, col.clen);
                 kv->setValue(startRow + val.valoff, val.vallen);
                 kv->setTimeStamp(val.ts);
                 kv->setIsDelete(val.isDelete);
                 kv->setIsDeleteExact(val.isDeleteExact);
                 ++kv;
               });
  result.addFamily(family.release());
}

void setResultForGet(VektCResult& result, const uint8_t* startRow, const ParsedRow& prow,
                     int lastCells, int* lastVals, int id, int cells) {
  // The columns and values as ForEachValue walks them, written out here for the row's hottest
  // loop: a column's values follow those of the one before.
  const ParsedRow::Colinfo* col = prow.vcolinfo.data() + std::max(lastCells, 0);
  const ParsedRow::Colinfo* const colEnd =
      prow.vcolinfo.data() + std::min(static_cast<size_t>(std::max(lastCells, 0)) +
                                          static_cast<size_t>(std::max(cells, 0)),
                                      prow.vcolinfo.size());
  const ParsedRow::Valinfo* val =
      prow.vvalinfo.data() +
      std::min(static_cast<size_t>(std::max(*lastVals, 0)), prow.vvalinfo.size());
  const ParsedRow::Valinfo* const valEnd = prow.vvalinfo.data() + prow.vvalinfo.size();
  // The family's values are among those not yet taken, and all of them unless it has family
  // delete markers (the decoder lists the row's families one after another): room for those.
  VektCRecordFamily::Builder records(static_cast<uint32_t>(valEnd - val));
  bool marked = false;
  for (; col < colEnd; ++col) {
    const ParsedRow::Valinfo* const stop =
        val + std::min<ptrdiff_t>(std::max(col->versions, 0), valEnd - val);
    const uint8_t* const qualifier = startRow + col->coff;
    // A family delete marker is a column without a name; it does not become a cell.
    const bool named = col->clen != 0;
    for (; val < stop; ++val) {
      if (!named && val->isDelete != 0) continue;
      const int64_t marks = val->isDelete * VektCRecordFamily::kDeleteMark |
                            val->isDeleteExact * VektCRecordFamily::kExactMark;
      marked |= marks != 0;
      records.add(VektCRecordFamily::Record(qualifier, col->clen, startRow + val->valoff,
                                            val->vallen, val->ts, marks));
    }
  }
  std::unique_ptr<VektCRecordFamily> family = records.take(marked);
  family->setFamilyId(id);
  *lastVals = static_cast<int>(val - prow.vvalinfo.data());
  result.addFamily(family.release());
}

void setCFInfoForJsonGet(VektCResult& result, int id, int offset) {
  auto* family = new VektCColumnFamily();
  family->setFamilyIdOffset(id, offset);
  result.addFamily(family);
}

bool StoredRowFits(size_t crowbufLen, const CompressedRow& crow) {
  uint64_t end = crow.compressedkeylength();
  bool sound = end <= crowbufLen;
  for (const FamilyValueIndex& family : crow.families()) {
    end += family.length();
    sound = sound && family.id() != 0 && end <= crowbufLen;
  }
  return sound;
}

bool GetRowFits(const char* data, size_t dataLen, const GetResponse_Row& grow) {
  uint64_t end = grow.offset();
  // A reply whose rows hold no cells may come with no data at all.
  bool sound = (data != nullptr || dataLen == 0) && end <= dataLen;
  for (const FamilyValueIndex& family : grow.values()) {
    end += family.length();
    sound = sound && family.id() != 0 && end <= dataLen;
  }
  return sound;
}

bool ScannedRowFits(const ScannedRowBytes& srow) {
  bool sound = srow.fIds.size() == srow.fLengths.size() && srow.data != nullptr;
  uint64_t sum = 0;
  for (size_t i = 0; sound && i < srow.fLengths.size(); ++i) {
    sound = srow.fLengths[i] >= 0 && srow.fIds[i] != 0;
    sum += static_cast<uint64_t>(srow.fLengths[i] >= 0 ? srow.fLengths[i] : 0);
  }
  return sound && sum == srow.rowLength;
}

int extractResult(VektCResult& result, const char* crowbuf, size_t crowbufLen,
                  const CompressedRow& crow) {
  result.releaseFamilies();
  // The whole row must lie in the buffer and name real families before anything is decoded.
  if (!StoredRowFits(crowbufLen, crow)) {
    const size_t keyLen = std::min<size_t>(crow.compressedkeylength(), crowbufLen);
    VEKT_TRACE(LibHdfsApi, Err,
               "Stored row %s does not fit its buffer of %lld bytes or names family 0",
               Printable(crowbuf, keyLen), crowbufLen);
    return -EINVAL;
  }

  ScratchParsedRow scratch;
  ParsedRow& prow = scratch.get();
  prow.Clear(crowbuf);
  const RowColDecoder decoder = ParsedRowDecoder();
  const auto* startRow = reinterpret_cast<const uint8_t*>(crowbuf);
  size_t offset = crow.compressedkeylength();
  int lastCells = 0;
  int lastVals = 0;
  for (int i = 0; i < crow.families_size(); ++i) {
    const FamilyValueIndex& family = crow.families(i);
    if (const int err = decoder.Decode(crowbuf + offset, family.length(), &prow); err != 0) {
      if (VEKT_TRACE_ON(LibHdfsApi, Err)) {
        const PrintableKey key(crowbuf, crow.compressedkeylength());
        VEKT_TRACE(LibHdfsApi, Err,
                   "decode record %s failed at FamilyValueIndex %lld with error %lld", key.text, i,
                   err);
      }
      prow.Clear(nullptr);
      // The decoder refuses with -1, which as a negative errno value would say EPERM.
      return -EINVAL;
    }
    offset += family.length();
    if (VEKT_TRACE_ON(LibHdfsApi, Debug)) {
      const PrintableKey key(crowbuf, crow.compressedkeylength());
      VEKT_TRACE(LibHdfsApi, Debug, "record %s, Colinfo size: %lld, Volinfo size: %lld", key.text,
                 prow.vcolinfo.size(), prow.vvalinfo.size());
    }
    const int columns = static_cast<int>(prow.vcolinfo.size()) - lastCells;
    setResultFromParsedRow(result, startRow, prow, lastCells, &lastVals, family.id(), columns,
                           true);
    lastCells = static_cast<int>(prow.vcolinfo.size());
  }
  TraceCounts(prow);
  prow.Clear(nullptr);
  return 0;
}

int extractGetResult(VektCResult& result, const char* data, size_t dataLen,
                     const GetResponse_Row& grow) {
  result.releaseFamilies();
  if (!GetRowFits(data, dataLen, grow)) {
    VEKT_TRACE(LibHdfsApi, Err, "Get reply row at %lld does not fit the %lld bytes of the reply",
               grow.offset(), dataLen);
    return -EINVAL;
  }

  const char* startRow = data + grow.offset();
  size_t fOffset = 0;
  if (result.isJson()) {
    for (const FamilyValueIndex& family : grow.values()) {
      setCFInfoForJsonGet(result, family.id(), static_cast<int>(fOffset));
      fOffset += family.length();
    }
    result.setRowBuffer(reinterpret_cast<const uint8_t*>(startRow), fOffset);
    return 0;
  }

  RecordSink sink(startRow);
  RowColDecoder decoder;
  decoder.Init(&RecordSink::kTokens, false);
  for (const FamilyValueIndex& family : grow.values()) {
    sink.clear();
    if (decoder.Decode(startRow + fOffset, family.length(), &sink) != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Decoder failed");
      return -EINVAL;
    }
    fOffset += family.length();
    std::unique_ptr<VektCRecordFamily> cells = sink.take();
    cells->setFamilyId(family.id());
    VEKT_TRACE(LibHdfsApi, Debug, "Colinfo size: %d, Volinfo size: %d", sink.columns(),
               sink.values());
    result.addFamily(cells.release());
  }
  TraceCounts(sink.values(), sink.columns());
  return 0;
}

int parseScannedRow(VektCResult& result, const ScannedRowBytes& srow) {
  // Checked here once; the families and cells read the row without checking again.
  if (!ScannedRowFits(srow)) {
    uint64_t sum = 0;
    for (const int length : srow.fLengths) sum += static_cast<uint64_t>(length >= 0 ? length : 0);
    VEKT_TRACE(LibHdfsApi, Err, "Scanned row of %lld bytes has family lengths of %lld in all",
               srow.rowLength, sum);
    return -EINVAL;
  }

  const size_t length = srow.keyLength + srow.rowLength;
  if (srow.keep) {
    result.keepRowBuffer(srow.keep, srow.data, length);
  } else {
    result.copyRowBuffer(srow.data, length);
  }
  if (result.rowBuffer() == nullptr) return -ENOMEM;
  result.setRowKeyLen(srow.keyLength);
  const char* const data = reinterpret_cast<const char*>(result.rowBuffer());
  RecordSink sink(data, result.block());
  RowColDecoder decoder;
  decoder.Init(&RecordSink::kScanTokens, false);
  size_t offset = srow.keyLength;
  for (size_t i = 0; i < srow.fIds.size(); ++i) {
    const auto streamLength = static_cast<size_t>(srow.fLengths[i]);
    sink.clear();
    if (decoder.Decode(data + offset, streamLength, &sink) != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Decoder failed");
      return -EINVAL;
    }
    offset += streamLength;
    std::unique_ptr<VektCRecordFamily> cells = sink.take();
    cells->setFamilyId(srow.fIds[i]);
    result.addFamily(cells.release());
  }
  TraceCounts(sink.values(), sink.columns());
  return 0;
}

}  // namespace vekt::fs

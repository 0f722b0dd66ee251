// How the row of a C mutation becomes what the table service receives: family streams in the
// cell format, written straight to the caller's encoder, and an index entry per family. Also the
// order that families and cells must be in first, and the row's size and cells as the put buffers
// count them. Runs on the thread that builds the request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"
#include "format/rowcol/row_meta.h"

namespace vekt::fs {

class AppendRequest;
class CheckAndPutRequest;
class CompressedRow;
class RowColEncoder;
class RowConstraint;
class VektCColumnFamily;
class VektCKeyValue;
class VektCRowConstraint;

// A row for the bulk loader: the family index and each family's time range. `data` is the
// loader's to fill.
struct BulkLoadRow {
  static constexpr int kMaxFamilies = 64;
  struct FamilyInfo {
    int id = 0;
    int len = 0;
    StringRef data;
    DBTimeRange timeRange;
  };

  StringRef key;
  int nFam = 0;
  FamilyInfo famInfos[kMaxFamilies];
};

// The sink of a check-and-put's new row: `off` bytes of `len` are written. A write that would not
// fit is refused whole and sets `overflow`.
struct TempBuf {
  char* buffer = nullptr;
  size_t len = 0;
  size_t off = 0;
  bool overflow = false;
};

// Families by id; cells by qualifier (unsigned bytes, a prefix first), then newest first.
bool sortColumnFamilyFunc(const VektCColumnFamily* l, const VektCColumnFamily* r);
bool sortKeyValueFunc(const VektCKeyValue* l, const VektCKeyValue* r);

// Sorts the families and their cells as above and marks the first and last cell of each run of
// one qualifier. Family ids must be set.
void arrangeForEncoding(VektCRowConstraint& rc);

// What the rows of one mutation have in common.
struct PutRowSpec {
  const VektCRowConstraint* rc = nullptr;
  char type = 0;        // The mutation type code of every cell.
  bool isJson = false;  // Families carry serialised documents, not cells.
  uint64_t userTime = 0;
  uint32_t userUniq = 0;
};

// A row of a put request (`crow`) or of a bulk load (`brow`), exactly one given. `*counter` is the
// bytes the encoder's sink has taken so far, and `start` its value before the row. 0, the first
// cell's error, or -EINVAL (nothing written) for a bulk-load row of more families than it holds.
[[nodiscard]] int encodePutRow(const PutRowSpec& put, CompressedRow* crow, BulkLoadRow* brow,
                               RowColEncoder* enc, size_t start, const size_t* counter);
// One family's cells, then its index entry: the per-family step of encodePutRow.
[[nodiscard]] int encodeColumnFamily(const VektCColumnFamily& cf, uint32_t* cellPos,
                                     CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc,
                                     size_t* start, const size_t* counter, char type);
// The new row of a check-and-put, into the sink behind `tempBuf`; index into `putfamilies`.
[[nodiscard]] int encodeCheckAndPutRow(const PutRowSpec& put, RowColEncoder* enc,
                                       const TempBuf* tempBuf, CheckAndPutRequest* cnpReq);
// The cells of an append: qualifiers per family into `r`, values in the same order into
// `appendReq`.
void readAppendKeyValues(const VektCRowConstraint& rc, RowConstraint* r, AppendRequest* appendReq);

// The bytes a row takes in the put buffer: the key and, per cell, qualifier, value and 8, or the
// documents of a document row.
size_t computeRowSize(const VektCRowConstraint& rc, size_t keyLen, bool isJson);
// Cells of the row; a document row counts one per family.
int countCells(const VektCRowConstraint& rc, bool isJson);
// The cell at `index` counted across the families, or null.
VektCKeyValue* cellAt(const VektCRowConstraint& rc, int index);

}  // namespace vekt::fs

// The document scan: one scanned row at a time, cut into its families' pieces, copied into the
// caller's arena and decoded.
#include <cstdio>
#include <cstring>

#include "base/arena.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/document/document_ops.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"
#include "table/ops/op_table.h"
#include "table/scan/scan_batch.h"
#include "table/scan/scanner.h"

namespace vekt::fs {

JsonRecord* jsonScanNext(OpTable& table, Scanner& scanner, Arena* arena) {
  ScannedRow row;
  int rows = 0;
  if (const int err = scanner.Next(1, &row, &rows)) {
    printf("Scanner failed to get a row - error = %d\n", err);
    return nullptr;
  }
  if (rows == 0) return nullptr;

  char* key = arena->Allocate(row.keyLength + 1);
  memcpy(key, row.data, row.keyLength);
  key[row.keyLength] = '\0';
  auto* record = NewInArena<JsonRecord>(arena, key, row.keyLength, arena, false, false, false);
  // The scanner frees its batch once a later call moves past it, and the document would point
  // into it: the pieces are copied first.
  PerCFRowCol** pieces = nullptr;
  int err = CutRowPieces(arena, std::string_view(row.data + row.keyLength, row.rowLength),
                         row.families, row.fIds, row.fLengths, true, &pieces);
  if (err == 0) err = JsonCoDec::decode(arena, table.state, pieces, row.families, record);
  if (err != 0) {
    printf("ERROR: Decode failed during scan of key %s\n", key);
    return nullptr;
  }
  return record;
}

}  // namespace vekt::fs

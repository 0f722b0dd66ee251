/*
 * Builds the index of a row from decoder callbacks. A column callback opens an entry, a value
 * callback adds a value and counts it there, and the callbacks for bytes and deletes fill in the
 * value added last, so they must follow it. Clear has to set the base first.
 */
#include "format/rowcol/parsed_row.h"

namespace vekt::fs {
namespace {

constexpr size_t kInitialRoom = 10;

ParsedRow& Row(void* arg) { return *static_cast<ParsedRow*>(arg); }

void RowColToParsedColumn(void* arg, const char* name, size_t len) {
  ParsedRow& row = Row(arg);
  row.vcolinfo.push_back({static_cast<uint32_t>(name - row.baseAddr), static_cast<uint32_t>(len)});
  row.parseColumnCalled = true;
}

void RowColToParsedVal(void* arg, const RowColTime* time, bool isLast) {
  ParsedRow& row = Row(arg);
  row.vvalinfo.push_back({.ts = time->CellTS()});
  // The flag stays false here, so each row delete gets a nameless entry of its own: three of them
  // make three entries with one version each.
  if (!row.parseColumnCalled) row.vcolinfo.emplace_back();
  ++row.vcolinfo.back().versions;
  if (isLast) row.parseColumnCalled = false;
}

void RowColToParsedBin(void* arg, const char* bytes, size_t len) {
  Row(arg).vvalinfo.back().valoff = bytes - Row(arg).baseAddr;
  Row(arg).vvalinfo.back().vallen = len;
}

void RowColToParsedDel(void* arg) { Row(arg).vvalinfo.back().isDelete = 1; }
void RowColToParsedDelExact(void* arg) { Row(arg).vvalinfo.back().isDeleteExact = 1; }

}  // namespace

const RowColDecoder::TokenCallbacks RowColToParsedRow = {
    .StartColumn = RowColToParsedColumn,
    .StartValue = RowColToParsedVal,
    .GetDelete = RowColToParsedDel,
    .GetBinary = RowColToParsedBin,
    .GetDeleteExact = RowColToParsedDelExact,
};

void ParsedRow::Clear(const char* base) {
  baseAddr = base;
  vcolinfo.clear();
  vcolinfo.reserve(kInitialRoom);
  vvalinfo.clear();
  vvalinfo.reserve(kInitialRoom);
  parseColumnCalled = false;
}

}  // namespace vekt::fs

#pragma once

#include <cstdint>
#include <vector>

#include "format/rowcol/decoder.h"

namespace vekt::fs {

// An index of the rows decoded with RowColToParsedRow, as offsets from `baseAddr`. The values of
// each column follow those of the one before. A row delete is a column without a name.
struct VEKT_EXPORT ParsedRow {
  struct Colinfo {
    uint32_t coff = 0;
    uint32_t clen = 0;
    int versions = 0;
  };
  struct Valinfo {
    uint32_t valoff = 0;
    uint32_t isDelete = 0;
    uint32_t isDeleteExact = 0;
    uint32_t vallen = 0;
    int64_t ts = 0;
  };

  ParsedRow() { Clear(nullptr); }
  void Clear(const char* base);  // Keeps the storage.

  const char* baseAddr = nullptr;
  std::vector<Colinfo> vcolinfo;
  std::vector<Valinfo> vvalinfo;
  bool parseColumnCalled = false;  // The last column awaits more values.
};

// Its argument is the ParsedRow. It takes neither external files nor documents.
VEKT_EXPORT extern const RowColDecoder::TokenCallbacks RowColToParsedRow;

}  // namespace vekt::fs

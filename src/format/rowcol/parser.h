#pragma once

#include "base/string_ref.h"
#include "format/rowcol/cell_format.h"

namespace vekt::fs {

// A cursor over the tokens of one row. It copies and allocates nothing.
struct RowColParseCtx {
  enum State { kInit, kFoundBaseTS, kFoundField, kFoundValue, kFinished };

  struct Value {
    StringRef Payload() const { return {data, dataLen}; }
    // Without the length field of a byte string.
    StringRef Bytes() const { return {data + binOffset, dataLen - binOffset}; }
    bool IsDelete() const { return type == kRowColDeleteAll || type == kRowColDeleteExact; }

    bool isLast = false;
    RowColValType type = kRowColMap;
    const char* data = nullptr;
    size_t binOffset = 1;
    size_t dataLen = 0;
  };

  // `defaultTime` supplies what a stored time lacks.
  void Init(const char* buf, size_t len, const RowColTime* defaultTime = nullptr) {
    *this = {.in = ByteReader(buf, len)};
    if (defaultTime != nullptr) defaultTS = *defaultTime;
  }

  State state = kInit;
  ByteReader in;
  RowColTime defaultTS{0, kRowColDefaultVersion, 0, 0};
  int64_t baseTS = 0;
  StringRef field;  // The name of the current column.
  RowColTime rctime;
  Value value;
};

// Moves to the next token. -1 if the row is malformed or finished.
[[nodiscard]] VEKT_EXPORT int RowColParseNext(RowColParseCtx* ctx);

}  // namespace vekt::fs

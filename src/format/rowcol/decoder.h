#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/rowcol/row_col_time.h"

namespace vekt::fs {

class Arena;
class Document;
class RowIndexHeader;
struct FamilyConstraint;
struct JsonParserCallbacks;
struct PartialReadInfo;
struct TimeAndUniq;

using PartialReadsVector = std::vector<PartialReadInfo*>;

// Reports the tokens of a row to callbacks, or hands a document to one. Names and bytes point into
// the buffer. A row delete is a value before any column.
class VEKT_EXPORT RowColDecoder {
 public:
  struct TokenCallbacks {
    void (*StartColumn)(void* arg, const char* name, size_t len);
    void (*StartValue)(void* arg, const RowColTime* time, bool isLast);
    void (*GetDelete)(void* arg);
    void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq);  // May be null.
    void (*GetBinary)(void* arg, const char* bytes, size_t len);
    void (*GetDeleteExact)(void* arg);
    int (*GetJsonDoc)(void* arg, const char* buf, size_t len);  // May be null.
  };

  void Init(const TokenCallbacks* cbs, bool isJson) {
    cbs_ = cbs;
    isJson_ = isJson;
  }

  // -1 if the row is malformed or needs a callback that is null; what was reported is then void.
  [[nodiscard]] int Decode(const char* buf, size_t len, void* arg) const;

  // Documents (json_decoder.cc). `rowTs`, if given, is the row time of a document that stores none.
  [[nodiscard]] static int DecodeJsonDocFromBuffer(Arena* arena, const char* buf, uint32_t len,
                                                   bool fullDecode, const TimeAndUniq* rowTs,
                                                   JsonParserCallbacks** parserCbs,
                                                   uint32_t numParserCbs, Document** docp);
  [[nodiscard]] static int DecodeRowIndexHeader(const char* buf, uint32_t len,
                                                RowIndexHeader* header);
  static void DecodeJsonDocFromRowIndexHeader(Arena* arena, const RowIndexHeader& header,
                                              Document** docp);
  // The projection `fc` of a large document, from one read per field (partial_read.h).
  [[nodiscard]] static int DecodePartialJsonDocFromBuffer(Arena* arena, FamilyConstraint& fc,
                                                          PartialReadsVector* partialBufs,
                                                          bool fullDecode, const TimeAndUniq* rowTs,
                                                          bool insOrder, Document** docp);

 private:
  const TokenCallbacks* cbs_ = nullptr;
  bool isJson_ = false;
};

}  // namespace vekt::fs

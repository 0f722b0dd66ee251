#pragma once

#include <cstdint>
#include <span>

#include "base/string_ref.h"
#include "format/document/time_and_uniq.h"

namespace vekt::fs {

class DocKeyValue;
class Document;
class RowIndexInfo;
struct SerFamInfo;

// Maps and arrays nested deeper are neither read nor written. Everything that walks a tree
// recurses, and must fit the stack of any caller's thread.
inline constexpr uint32_t kMaxDocumentDepth = 1000;

inline constexpr uint32_t kNumParserCbs = 6;

// Watches a document being read. Any function may be null; a non-zero result ends the read with it.
struct JsonParserCallbacks {
  void* ctx = nullptr;
  void (*DocStartNode)(void* ctx, Document* root) = nullptr;
  // The node has its key, type and times, but not yet its value.
  int (*KvStartNode)(void* ctx, DocKeyValue* node, int32_t startOffset) = nullptr;
  int (*KvEndNode)(void* ctx, DocKeyValue* node) = nullptr;
  void (*DocEndNode)(void* ctx, Document* root) = nullptr;  // Also after a failure.
};

// The state of one size pass, write or read.
struct DocumentSerializeContext {
  TimeAndUniq rowTs;     // The base of array indexes, and of the times at the top level.
  TimeAndUniq parentTs;  // The base of the node times at the current level.
  uint32_t depth = 0;
  bool hasDeletes_ = false;  // A deletion marker has been met.

  // Writing.
  bool storeFullTs_ = false;  // Otherwise every time that is set is stored as inherited.
  bool isArrayInDocPath_ = false;
  uint32_t numElementsInArray = 0;
  RowIndexInfo* rowIndexInfo = nullptr;
  std::span<SerFamInfo* const> multiCFSerInfo;  // Their roots are left out.
  uint32_t multiCFSearchHint = 0;

  // Reading.
  StringRef targetKey;  // Set in a partial read, which expects to run out of bytes.
  std::span<JsonParserCallbacks* const> parserCbList;
};

// Steps a context into the map or array of a node whose update time is `updateTime`.
class NestedLevel {
 public:
  NestedLevel(DocumentSerializeContext* ctx, const TimeAndUniq& updateTime)
      : ctx_(ctx), parentTs_(ctx->parentTs) {
    ctx->parentTs = updateTime.ResolvedUnder(parentTs_);
    ++ctx->depth;
  }
  NestedLevel(const NestedLevel&) = delete;
  NestedLevel& operator=(const NestedLevel&) = delete;
  ~NestedLevel() {
    ctx_->parentTs = parentTs_;
    --ctx_->depth;
  }

  bool IsTooDeep() const { return ctx_->depth > kMaxDocumentDepth; }

 private:
  DocumentSerializeContext* const ctx_;
  const TimeAndUniq parentTs_;
};

}  // namespace vekt::fs

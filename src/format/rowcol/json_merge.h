// What the stages of the document reducer share.
#pragma once

#include <span>

#include "format/rowcol/field_path_tree.h"
#include "format/rowcol/json_reducer.h"

namespace vekt::fs {

// One call of Reduce.
struct JsonRCRV2ReduceContext {
  bool hasCallbacks() const { return reducerCbs || (reduceCbs && !reduceCbs->isDocPrinterCB_); }

  // Calls that function of every record, and returns the first non-zero result.
  template <typename Result, typename... Params, typename... Args>
  int Invoke(Result (*JsonRCRV2Callbacks::*which)(void*, Params...), Args... args) const {
    int first = 0;
    for (const JsonRCRV2Callbacks* record : {reducerCbs, reduceCbs}) {
      for (; record != nullptr; record = record->next_) {
        if (record->*which == nullptr) continue;
        if constexpr (std::is_void_v<Result>) {
          (record->*which)(record->ctx_, args...);
        } else if (const int result = (record->*which)(record->ctx_, args...); first == 0) {
          first = result;
        }
      }
    }
    return first;
  }

  const RowColReducerV2::Settings& settings;
  const JsonRCRV2::Options& options;
  Arena* arena;
  const JsonRCRV2Callbacks* reducerCbs;
  const JsonRCRV2Callbacks* reduceCbs;
  bool projectionContainsArray = false;
};

// The merge of one field, as end-of-node callbacks see it.
struct JsonReduceDocKeyValueStackContext {
  std::span<DocKeyValue* const> inKeyValue_;  // Its versions.
  FPTreeNodeV2* curNode_ = nullptr;           // Null without a projection at this level.
  TimeAndUniq inDeleteTime_;                  // That of the enclosing level.

  FIELDTYPE mergedType_ = FIELD_TYPE_EOD;
  TimeAndUniq maxUpdateTime_;
  TimeAndUniq maxDeleteTime_;  // Includes the updates that a change of type has overridden.
  const TimeAndUniq* minCreateTime_ = nullptr;
  size_t minCTIndex_ = 0;   // The version that has it, or the first.
  bool keyExists_ = false;  // A version of the merged type has survived.
};

// Nulls the versions that have expired (ttl_pass.cc).
void PreprocessDocsForTTLExpiry(const JsonRCRV2ReduceContext& ctx, std::span<Document*> versions);

// Merges the children of decoded `versions` into `merged` (level_merge.cc). Returns that, or null
// if a projection has left nothing.
Document* MergeLevel(JsonRCRV2ReduceContext& ctx, std::span<Document* const> versions,
                     Document* merged, FPTreeNodeV2* projection, const TimeAndUniq& deleteTime);

// The merged node, or null (field_merge.cc).
DocKeyValue* ReduceDocKeyValue(JsonRCRV2ReduceContext& ctx,
                               JsonReduceDocKeyValueStackContext& field);

}  // namespace vekt::fs

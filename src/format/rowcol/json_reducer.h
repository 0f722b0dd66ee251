#pragma once

#include <forward_list>

#include "format/document/document.h"
#include "format/rowcol/reducer.h"

namespace vekt::fs {

class FPTreeNodeV2;
struct JsonReduceDocKeyValueStackContext;

// Watches a merge. Any function may be null.
struct JsonRCRV2Callbacks {
  // `createTime` is null if no version created the document.
  using DocStartNode = void (*)(void* ctx, const TimeAndUniq* createTime,
                                const TimeAndUniq* updateTime, const TimeAndUniq* deleteTime);
  // A non-zero result drops the field.
  using KvStartNode = int (*)(void* ctx, DocKeyValue* kv);
  using KvEndNode = int (*)(void* ctx, DocKeyValue* mergedKv, FPTreeNodeV2* node,
                            JsonReduceDocKeyValueStackContext* kvCtx);
  // `mergedDoc` is null if nothing is left.
  using DocEndNode = void (*)(void* ctx, Document* mergedDoc);

  static void copyMergedDoc(void* ctx, Document* mergedDoc) {
    *static_cast<Document**>(ctx) = mergedDoc;
  }
  static JsonRCRV2Callbacks Collector(Document** result) {
    return {.ctx_ = result, .docEndCB_ = copyMergedDoc, .isDocPrinterCB_ = true};
  }

  void* ctx_ = nullptr;
  DocStartNode docStartCB_ = nullptr;
  KvStartNode kvStartCB_ = nullptr;
  KvEndNode kvEndCB_ = nullptr;
  DocEndNode docEndCB_ = nullptr;
  bool isDocPrinterCB_ = false;  // It only collects the result, so fields need not be visited.
  JsonRCRV2Callbacks* next_ = nullptr;
};

// Merges the versions of a document, in any order, by the times of their fields. The result lies in
// the call's arena, shares values with the versions, and may be one of them.
class VEKT_EXPORT JsonRCRV2 : public RowColReducerV2 {
 public:
  // Also drops the callbacks that were added. `isFinalReduce`: the result goes to a reader, so
  // array positions are resolved. `readAllCFs`: an empty projection is still a document.
  void Init(int64_t minCellTS, int64_t minDelEntryTS, int64_t reqMinCellTS, int nField,
            const char** field, size_t* fieldLen, bool* fieldForSI, bool keepDeletes, int ttl,
            bool insOrder, bool isFinalReduce, bool readAllCFs, bool isRunnel);
  void InitReducerOnly(int64_t minCellTS, int64_t minDelEntryTS, int nField, const char** field,
                       size_t* fieldLen, bool keepDeletes, int ttl, bool insOrder,
                       bool isFinalReduce, bool readAllCFs) {
    Init(minCellTS, minDelEntryTS, ReducerMinVersion, nField, field, fieldLen, nullptr, keepDeletes,
         ttl, insOrder, isFinalReduce, readAllCFs, false);
  }
  void InitWithoutProjection(int64_t minCellTS, int64_t minDelEntryTS, bool keepDeletes, int ttl,
                             bool insOrder, bool isFinalReduce, bool readAllCFs) {
    InitReducerOnly(minCellTS, minDelEntryTS, 0, nullptr, nullptr, keepDeletes, ttl, insOrder,
                    isFinalReduce, readAllCFs);
  }
  void SetMergeDelete(bool merge) { mergeDeletes_ = merge; }
  bool MergeDelete() const { return mergeDeletes_; }

  // These run before those of a call, the one added last first.
  void AddCallback(void* ctx, JsonRCRV2Callbacks::DocStartNode docStart,
                   JsonRCRV2Callbacks::KvStartNode kvStart, JsonRCRV2Callbacks::KvEndNode kvEnd,
                   JsonRCRV2Callbacks::DocEndNode docEnd);
  void ReleaseCallbacks() { cbs_.clear(); }

  // The result goes to the callbacks. Expired entries of `docs` are set to null. If a version does
  // not decode, its error is returned and no callback runs.
  using RowColReducerV2::Reduce;
  [[nodiscard]] int Reduce(Arena* arena, int nDocs, Document** docs, const TimeAndUniq* defV,
                           RowMeta* meta, JsonRCRV2Callbacks* cbs) override;
  [[nodiscard]] int ReduceJson(Arena* arena, int nBufs, const char** buf, size_t* bufLen,
                               const RowColTime* defV, JsonRCRV2Callbacks* cbs) override;
  // Null if nothing is left, and on failure.
  Document* Reduce(Arena* arena, int nDocs, Document** docs, const TimeAndUniq* defV,
                   RowMeta* meta);
  Document* ReduceJson(Arena* arena, int nBufs, const char** buf, size_t* bufLen,
                       const RowColTime* defV);

  struct Options {
    int ttl = 0;
    bool insertionOrder = false;
    bool isFinalReduce = false;
    bool readAllCFs = false;
    bool isRunnel = false;  // The documents are stream records.
  };

 private:
  Options options_;
  bool mergeDeletes_ = false;
  std::forward_list<JsonRCRV2Callbacks> cbs_;
};

}  // namespace vekt::fs

/*
 * Merges versions of a document into one result, which it hands to callbacks. ReduceJson decodes
 * buffers in part and passes them to Reduce, which turns the configured fields into a path tree
 * and calls ReduceRoot. There expired versions are nulled, RootVersions collects those that
 * survive whole-document deletes, and Decide picks the outcome before any full decoding; only a
 * real merge goes on to MergeLevel. The overloads that return a Document wrap these with a
 * collecting callback. Init has to come before AddCallback and SetMergeDelete, because it resets
 * what they set.
 */
#include "format/rowcol/json_reducer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "format/rowcol/json_merge.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

// The versions that no delete of the whole document has removed, and their times together.
struct RootVersions {
  // Takes two passes, because a delete in one version counts against all of them: with updates at
  // 10 and 30 and a delete at 20, the first version goes and the second stays. updateTime also
  // covers the versions that go.
  RootVersions(Arena* arena, std::span<Document* const> inputs) {
    auto present = inputs | std::views::filter(std::identity());
    for (const Document* doc : present) {
      updateTime.RaiseTo(*doc->GetUpdateTime());
      deleteTime.RaiseTo(*doc->GetDeleteTime());
    }
    docs = NewArrayInArena<Document*>(arena, inputs.size());
    size_t count = 0;
    for (Document* doc : present) {
      if (doc->GetUpdateTime()->IsEarlierThan(deleteTime)) continue;
      docs[count++] = doc;
      const TimeAndUniq* created = doc->GetCreateTime();
      if (created->IsValid() && (!createTime || created->IsEarlierThan(*createTime)))
        createTime = created;
    }
    docs = docs.first(count);
  }

  std::span<Document*> docs;
  const TimeAndUniq* createTime = nullptr;
  TimeAndUniq updateTime;
  TimeAndUniq deleteTime;
};

// kNothing gives a null result, kDeleteMarker a root with only times, kUnchanged the sole
// surviving version itself, and kMerged what is merged into a new root.
enum class Outcome { kNothing, kDeleteMarker, kUnchanged, kMerged };

Outcome Decide(const JsonRCRV2ReduceContext& ctx, const RootVersions& root, bool projects) {
  const auto& settings = ctx.settings;
  const int64_t deleted = root.deleteTime.SignedTime();
  // No version survived. If deletes are kept, one at 50 is carried on with a limit of 40, but not
  // with a limit of 60.
  if (root.docs.empty()) {
    return settings.keepDeletes && deleted > settings.minDelEntryTS ? Outcome::kDeleteMarker
                                                                    : Outcome::kNothing;
  }
  const bool keepsDelete =
      settings.keepDeletes && root.deleteTime.IsValid() && deleted >= settings.minDelEntryTS;
  // Survivors without a creation time are dropped, unless a delete has to be carried on.
  if (root.createTime == nullptr && !keepsDelete) return Outcome::kNothing;
  const Document* only = root.docs.size() == 1 ? root.docs[0] : nullptr;
  // Returning the version as it is skips the decoding, so there must be no projection, no deletes
  // to strip and no callbacks that visit fields. A mere collector does not count as one.
  const bool unchanged = only && !projects && (settings.keepDeletes || !only->HasDeletes()) &&
                         only->GetCreateTime()->SignedTime() > settings.minDelEntryTS &&
                         !ctx.hasCallbacks();
  return unchanged ? Outcome::kUnchanged : Outcome::kMerged;
}

void WidenTimeRange(DBTimeRange* range, const RootVersions& root) {
  // With no survivor the range stays as it is, even if a delete marker results.
  if (range == nullptr || root.docs.empty()) return;
  if (enableReducerTracesV2) {
    printf("REDUCER adding time to cellTSRange %lx-%lx\n",
           root.createTime ? root.createTime->Time() : 0, root.updateTime.Time());
  }
  range->Add(root.updateTime.SignedTime());
  if (root.createTime != nullptr) range->Add(root.createTime->SignedTime());
}

Document* NewRoot(Arena* arena, bool isArray, const TimeAndUniq& updated,
                  const TimeAndUniq& deleted) {
  Document* root = Document::Alloc(arena, true, isArray);
  root->SetRowTs(updated);
  root->SetUpdateTime(updated);
  root->SetDeleteTime(deleted);
  return root;
}

Document* MergeRoot(JsonRCRV2ReduceContext& ctx, const RootVersions& root,
                    FPTreeNodeV2* projection) {
  Document* merged = NewRoot(ctx.arena, root.docs[0]->IsArray(), root.updateTime, root.deleteTime);
  if (root.createTime != nullptr) merged->SetCreateTime(*root.createTime);
  const bool anyDeletes = std::ranges::any_of(root.docs, &Document::HasDeletes);
  // If deletes are not kept, the merged root does not report them, though a version had some.
  merged->SetHasDeletes(ctx.settings.keepDeletes && anyDeletes);
  merged->SetHasRunnelDeletes(ctx.options.isRunnel && anyDeletes);
  return MergeLevel(ctx, root.docs, merged, projection, root.deleteTime);
}

int ReduceRoot(JsonRCRV2ReduceContext& ctx, std::span<Document*> inputs, FPTreeNodeV2* projection,
               Document** result) {
  if (inputs.empty()) return 0;
  // Has to run first: it nulls expired entries, which RootVersions then skips.
  PreprocessDocsForTTLExpiry(ctx, inputs);
  const RootVersions root(ctx.arena, inputs);
  const Outcome outcome = Decide(ctx, root, projection != nullptr);
  for (Document* doc : root.docs) {
    // Decoding comes before the time range and the callbacks, so an error leaves both untouched.
    if (int err = outcome == Outcome::kMerged ? doc->EnsureFullyDecoded() : 0) return err;
  }
  WidenTimeRange(ctx.settings.cellTSRange, root);
  ctx.Invoke(&JsonRCRV2Callbacks::docStartCB_, root.createTime, &root.updateTime, &root.deleteTime);
  if (outcome == Outcome::kUnchanged) *result = root.docs[0];
  if (outcome == Outcome::kMerged) *result = MergeRoot(ctx, root, projection);
  // inputs[0] may be null by now; the marker is then not an array.
  if (outcome == Outcome::kDeleteMarker) {
    *result =
        NewRoot(ctx.arena, inputs[0] && inputs[0]->IsArray(), root.deleteTime, root.deleteTime);
  }
  return 0;
}

// Decodes the document fully as a side effect, and returns at most 65536 bytes.
std::string TextOf(Document* doc) {
  std::string text(65536, '\0');
  uint32_t size = 0;
  (void)doc->EnsureFullyDecoded();
  doc->ToString(text.data(), text.size(), &size, true);
  return text.substr(0, size);
}

void PrintInputs(const RowColReducerV2::Settings& settings, std::span<Document* const> inputs) {
  for (int i = 0; i < settings.nField; ++i) {
    printf("Reducer Projection Field #%d, %.*s\n", i, static_cast<int>(settings.fieldLen[i]),
           settings.field[i]);
  }
  printf("Reduce keepDeletes_ %u\nReducer input numdocs %zu\n", settings.keepDeletes,
         inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] != nullptr) printf("Reducer DOC #%zu\n %s\n", i, TextOf(inputs[i]).c_str());
  }
  fflush(stdout);
}

void PrintResult(Document* merged) {
  merged ? printf("REDUCED DOC %s\n", TextOf(merged).c_str()) : printf("Reducer output is NULL");
  fflush(stdout);
}

}  // namespace

void JsonRCRV2::Init(int64_t minCellTS, int64_t minDelEntryTS, int64_t reqMinCellTS, int nField,
                     const char** field, size_t* fieldLen, bool* fieldForSI, bool keepDeletes,
                     int ttl, bool insOrder, bool isFinalReduce, bool readAllCFs, bool isRunnel) {
  // The field arrays are kept as pointers, so they have to stay valid until the last Reduce.
  common_ = {minCellTS, minDelEntryTS, reqMinCellTS, nField,
             field,     fieldLen,      fieldForSI,   keepDeletes};
  options_ = {ttl, insOrder, isFinalReduce, readAllCFs, isRunnel};
  mergeDeletes_ = false;
  ReleaseCallbacks();
}

void JsonRCRV2::AddCallback(void* ctx, JsonRCRV2Callbacks::DocStartNode docStart,
                            JsonRCRV2Callbacks::KvStartNode kvStart,
                            JsonRCRV2Callbacks::KvEndNode kvEnd,
                            JsonRCRV2Callbacks::DocEndNode docEnd) {
  // The link to the old front is taken before the insertion, and a forward_list does not move its
  // nodes, so it stays valid.
  cbs_.push_front(
      {ctx, docStart, kvStart, kvEnd, docEnd, false, cbs_.empty() ? nullptr : &cbs_.front()});
}

int JsonRCRV2::Reduce(Arena* arena, int nDocs, Document** docs, const TimeAndUniq* /*defV*/,
                      RowMeta* meta, JsonRCRV2Callbacks* cbs) {
  const std::span<Document*> inputs(docs, std::max(nDocs, 0));
  JsonRCRV2ReduceContext ctx{common_, options_, arena, cbs_.empty() ? nullptr : &cbs_.front(), cbs};
  // The tree lives only for this call, so callbacks must not keep the projection nodes they are
  // given.
  FPTreeV2 tree;
  for (int i = 0; i < common_.nField; ++i) {
    // What is valid of a malformed path stays in the tree.
    (void)tree.Insert({common_.field[i], common_.fieldLen[i]},
                      common_.fieldForSI && common_.fieldForSI[i]);
  }
  if (printJsonDocs) PrintInputs(common_, inputs);

  Document* merged = nullptr;
  // nField decides, not the content of the tree: if every path is malformed, there is still a
  // projection.
  if (int err = ReduceRoot(ctx, inputs, common_.nField > 0 ? tree.getRoot() : nullptr, &merged))
    return err;
  if (merged != nullptr) {
    merged->SetCreatedWithJsonProjectionWithArray(ctx.projectionContainsArray);
    // The flags are only ever raised here, so values from an earlier call stay.
    if (meta != nullptr && merged->HoldsOnlyDelete()) meta->SetIsDelete(true);
    if (meta != nullptr && merged->HasDeletes()) meta->SetHasDeletes(true);
  }
  // Runs for an empty input too, where docStartCB_ has not run.
  ctx.Invoke(&JsonRCRV2Callbacks::docEndCB_, merged);
  if (printJsonDocs) PrintResult(merged);
  return 0;
}

int JsonRCRV2::ReduceJson(Arena* arena, int nBufs, const char** buf, size_t* bufLen,
                          const RowColTime* defV, JsonRCRV2Callbacks* cbs) {
  const std::span<Document*> docs = NewArrayInArena<Document*>(arena, std::max(nBufs, 0));
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i] = Document::Alloc(arena, true, false);
    if (defV != nullptr)
      docs[i]->SetRowTs({static_cast<uint64_t>(defV[i].EntryTS()), defV[i].MsUniq()});
    ByteReader in(buf[i], bufLen[i]);
    // Full decoding is left to ReduceRoot, which needs it only for a merge.
    if (int err = docs[i]->ParseFromRowCol(&in, nullptr, 0, /*fullDecode=*/false)) {
      printf("Failed to decode the document from rowcol, err %u\n", err);
      return err;
    }
  }
  return Reduce(arena, nBufs, docs.data(), nullptr, nullptr, cbs);
}

Document* JsonRCRV2::Reduce(Arena* arena, int nDocs, Document** docs, const TimeAndUniq* defV,
                            RowMeta* meta) {
  Document* merged = nullptr;
  // The collector does not ask for fields to be visited, so a single version can still be returned
  // unchanged.
  JsonRCRV2Callbacks collect = JsonRCRV2Callbacks::Collector(&merged);
  return Reduce(arena, nDocs, docs, defV, meta, &collect) == 0 ? merged : nullptr;
}

Document* JsonRCRV2::ReduceJson(Arena* arena, int nBufs, const char** buf, size_t* bufLen,
                                const RowColTime* defV) {
  Document* merged = nullptr;
  JsonRCRV2Callbacks collect = JsonRCRV2Callbacks::Collector(&merged);
  return ReduceJson(arena, nBufs, buf, bufLen, defV, &collect) == 0 ? merged : nullptr;
}

}  // namespace vekt::fs

// The merge of one map or array: a single pass over the sorted children of all its versions.

#include <algorithm>

#include "format/document/field_order.h"
#include "format/rowcol/json_merge.h"

namespace vekt::fs {
namespace {

// Keeps a cursor into the sorted children of each version. Each round collects the children that
// share one key, has ReduceDocKeyValue turn them into one and appends what is left to the merged
// document. The cursors only move forward, so run one of the three merge methods, once, and then
// Finish.
class Level {
 public:
  Level(JsonRCRV2ReduceContext& ctx, std::span<Document* const> versions, Document* merged,
        const TimeAndUniq& deleteTime)
      : ctx_(ctx),
        merged_(merged),
        deleteTime_(deleteTime),
        unread_(NewArrayInArena<Slots>(ctx.arena, versions.size())),
        matches_(NewArrayInArena<uint32_t>(ctx.arena, versions.size())),
        values_(NewArrayInArena<DocKeyValue*>(ctx.arena, versions.size())) {
    // Orders of insertion need merging only between several versions, none of them an array. For a
    // single version, MergeAndAppend copies the order numbers instead.
    if (ctx.options.insertionOrder && versions.size() > 1 &&
        std::ranges::none_of(versions, &Document::IsArray)) {
      docInfo_ = NewArrayInArena<DocInfo>(ctx.arena, versions.size());
    }
    for (size_t i = 0; i < versions.size(); ++i) {
      // The merge compares only the fronts of the cursors, so the children must be in key order
      // before the slots are taken.
      versions[i]->SortChildren();
      unread_[i] = versions[i]->slots();
      if (docInfo_.empty()) continue;
      docInfo_[i].maxNumElems = unread_[i].size();
      docInfo_[i].elems = NewArrayInArena<PerElemInfo>(ctx.arena, unread_[i].size()).data();
    }
  }

  void MergeAll() {
    while (CollectNextMinKVs()) MergeAndAppend(nullptr);
  }

  // The wanted keys must ascend: collecting one key drops the children up to it, so a lower key
  // asked for later finds nothing.
  void MergeMembers(FPTreeNodeV2::ChildIterator wanted) {
    while (wanted.IsValid()) {
      FPTreeNodeV2* node = wanted.Next();
      CollectKVsForProjectedField(node->getKey());
      MergeAndAppend(node);
    }
  }

  // Positions count the elements that survive, so those before a wanted one are merged too.
  void MergeElements(FPTreeNodeV2::ChildIterator wanted) {
    FPTreeNodeV2* node = wanted.IsValid() ? wanted.Next() : nullptr;
    for (uint32_t position = 0; node != nullptr && CollectNextMinKVs();) {
      JsonReduceDocKeyValueStackContext field = Field(node);
      DocKeyValue* result = ReduceDocKeyValue(ctx_, field);
      if (result == nullptr && !field.keyExists_) continue;
      ctx_.projectionContainsArray = true;
      // With indexes 0 and 2 wanted, the element at position 1 is reduced and counted but not
      // appended, and the node for index 2 waits for the next round.
      if (position++ != node->getArrayIdx()) continue;
      if (result != nullptr) {
        auto* element = NewInArena<DocKeyValue>(ctx_.arena, *result);
        element->SetArrayAbsIndexAndValue(node->getArrayIdx(), result->GetValue());
        merged_->AppendElement(element, false);
      }
      node = wanted.IsValid() ? wanted.Next() : nullptr;
    }
  }

  void Finish() {
    merged_->SetIsSorted(true);
    if (docInfo_.empty() || merged_->NumChild() < 2) return;
    UpdateAndMergeOrderOfField(ctx_.arena, merged_, docInfo_.data(), docInfo_.size());
  }

 private:
  using Slots = std::span<DocKeyValue* const>;

  // Skips null slots for good, so that a Pop right after it removes the child just seen and not a
  // null before it.
  DocKeyValue* Front(size_t version) {
    Slots& slots = unread_[version];
    while (!slots.empty() && slots.front() == nullptr) slots = slots.subspan(1);
    return slots.empty() ? nullptr : slots.front();
  }
  void Pop(size_t version) { unread_[version] = unread_[version].subspan(1); }

  void Match(size_t version) {
    matches_[nMatches_] = version;
    values_[nMatches_++] = Front(version);
  }

  // One scan finds the lowest key and its holders: an equal key joins the matches, a lower one
  // starts them afresh. With fronts b, a, a, versions 1 and 2 match, and b stays for a later
  // round.
  bool CollectNextMinKVs() {
    nMatches_ = 0;
    for (size_t i = 0; i < unread_.size(); ++i) {
      if (Front(i) == nullptr) continue;
      const int order = nMatches_ == 0 ? 0 : Front(i)->CompareKey(values_[0]);
      if (order < 0) nMatches_ = 0;
      if (order <= 0) Match(i);
    }
    // Popping waits until the scan is over, because a version matched early may lose its place to
    // a lower key and must keep its child.
    for (const uint32_t version : matches_.first(nMatches_)) Pop(version);
    return nMatches_ != 0;
  }

  void CollectKVsForProjectedField(StringRef key) {
    nMatches_ = 0;
    for (size_t i = 0; i < unread_.size(); ++i) {
      for (; Front(i) != nullptr && Front(i)->key() <= key; Pop(i)) {
        // A version that holds a key twice still matches once.
        if (Front(i)->key() == key && (nMatches_ == 0 || matches_[nMatches_ - 1] != i)) Match(i);
      }
    }
  }

  JsonReduceDocKeyValueStackContext Field(FPTreeNodeV2* node) const {
    return {
        .inKeyValue_ = values_.first(nMatches_), .curNode_ = node, .inDeleteTime_ = deleteTime_};
  }

  void MergeAndAppend(FPTreeNodeV2* node) {
    JsonReduceDocKeyValueStackContext field = Field(node);
    DocKeyValue* result = ReduceDocKeyValue(ctx_, field);
    if (result == nullptr || result->IsArrayElement() != merged_->IsArray()) return;
    // minCTIndex_ counts within the matches, not the versions: if versions 1 and 3 match and it is
    // 1, the entry below goes to docInfo_[3].
    const DocKeyValue* origin = values_[field.minCTIndex_];
    if (!docInfo_.empty()) {
      DocInfo& info = docInfo_[matches_[field.minCTIndex_]];
      // The number of children before the append is the index that the result is about to take.
      info.elems[info.numElems++] = {merged_->NumChild(), origin->getOrderOfField(),
                                     origin->GetCreateTime()};
    } else if (unread_.size() == 1 && !result->IsArrayElement()) {
      result->setOrderOfField(origin->getOrderOfField());
    }
    merged_->AppendElement(result, false);
  }

  JsonRCRV2ReduceContext& ctx_;
  Document* const merged_;
  const TimeAndUniq deleteTime_;
  const std::span<Slots> unread_;
  std::span<DocInfo> docInfo_;  // Empty unless the order of insertion has to be merged.

  // The versions that hold the current field, and their nodes.
  const std::span<uint32_t> matches_;
  const std::span<DocKeyValue*> values_;
  size_t nMatches_ = 0;
};

}  // namespace

// Returns null when a projection leaves nothing and the options do not keep empty levels. Without
// a projection it returns `merged`, even if empty.
Document* MergeLevel(JsonRCRV2ReduceContext& ctx, std::span<Document* const> versions,
                     Document* merged, FPTreeNodeV2* projection, const TimeAndUniq& deleteTime) {
  Level level(ctx, versions, merged, deleteTime);
  if (projection == nullptr) {
    level.MergeAll();
  } else if (merged->IsArray()) {
    level.MergeElements({projection, true});
  } else {
    level.MergeMembers({projection, false});
  }
  level.Finish();
  const bool keepsEmpty =
      ctx.options.readAllCFs && (ctx.options.isFinalReduce || ctx.settings.keepDeletes);
  return projection == nullptr || merged->NumChild() != 0 || keepsEmpty ? merged : nullptr;
}

}  // namespace vekt::fs

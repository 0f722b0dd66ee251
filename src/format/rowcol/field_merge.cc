// The merge of one field: its type, the versions that survive, its value and its times.

#include <algorithm>

#include "format/rowcol/json_merge.h"

namespace vekt::fs {
namespace {

using Field = JsonReduceDocKeyValueStackContext;
using Callbacks = JsonRCRV2Callbacks;

enum Kind { kScalar, kMap, kArray, kNumKinds };

// Whatever is neither map nor array counts as a scalar, including the null of a deletion marker.
Kind KindOf(FIELDTYPE type) {
  return type == FIELD_TYPE_ARRAY ? kArray : type == FIELD_TYPE_DOCUMENT ? kMap : kScalar;
}

// The newest version that created the field decides, and on a tie the higher type. Stored rows
// depend on these rules, also where they treat maps and arrays differently.
void DetermineMergedFieldType(Field& field) {
  TimeAndUniq created[kNumKinds];   // The last update by a version that created the field,
  TimeAndUniq modified[kNumKinds];  // and by one that did not.
  // These references write straight into the field; Survives and the later steps read the results
  // there.
  FIELDTYPE& type = field.mergedType_;
  TimeAndUniq& updated = field.maxUpdateTime_;
  TimeAndUniq& deleted = field.maxDeleteTime_;
  for (const DocKeyValue* version : field.inKeyValue_) {
    const TimeAndUniq& time = *version->GetUpdateTime();
    const bool creates = version->GetCreateTime()->IsValid();
    // Deletes count from each version, even one whose type loses.
    deleted.RaiseTo(*version->GetDeleteTime());
    (creates ? created : modified)[KindOf(version->GetType())].RaiseTo(time);
    if (!creates || time.IsEarlierThan(updated)) continue;
    // A change of type deletes what the earlier type held. For a string created at 5 and then a
    // map created at 8, the type becomes map, `updated` 8 and `deleted` at least 5.
    if (version->GetType() != type) deleted.RaiseTo(updated);
    type = time == updated ? std::max(type, version->GetType()) : version->GetType();
    updated = time;
  }

  // No version created the field, so the inputs hold only updates or deletion markers. The later
  // container update decides, and a tie or no container at all gives a map; markers alone then
  // leave no survivor.
  if (type == FIELD_TYPE_EOD) {
    type = modified[kArray].IsLaterThan(modified[kMap]) ? FIELD_TYPE_ARRAY : FIELD_TYPE_DOCUMENT;
  } else {
    // Makes the result independent of input order: had the map at 8 come first, the loop above
    // would have skipped the string at 5 without raising `deleted`.
    const Kind kind = KindOf(type);
    for (const Kind other : {kScalar, kMap, kArray}) {
      if (other != kind) deleted.RaiseTo(created[other]);
    }
    // An array update newer than the winner's creation takes the field over without a creation of
    // its own: a map created at 5 and an array updated at 9 give an array with `deleted` at least
    // 5. Map updates have no such power over a scalar; they only advance `updated` when a map has
    // already won.
    if (kind != kArray && modified[kArray].IsLaterThan(created[kind])) {
      deleted.RaiseTo(created[kind]);
      updated = modified[kArray];
      type = FIELD_TYPE_ARRAY;
    } else if (kind == kMap) {
      updated.RaiseTo(modified[kMap]);
    }
  }
  // Without a creation, `updated` is still unset here, so the later container update supplies it.
  if (!updated.IsValid() && KindOf(type) != kScalar) {
    updated = modified[kMap];
    updated.RaiseTo(modified[kArray]);
  }
}

// A version as old as the delete survives; only strictly earlier ones fall.
bool Survives(const Field& field, const DocKeyValue& version) {
  return version.GetType() == field.mergedType_ &&
         !version.GetUpdateTime()->IsEarlierThan(field.maxDeleteTime_);
}

// Finds the earliest creation, and returns the first surviving map or array or the winning scalar.
// Of scalars written at one time the greatest wins.
DocKeyValue* CollectKVsOfMergedFieldType(Field& field) {
  DocKeyValue* chosen = nullptr;
  for (size_t i = 0; i < field.inKeyValue_.size(); ++i) {
    DocKeyValue* version = field.inKeyValue_[i];
    if (!Survives(field, *version)) continue;
    const DocValue* value = version->GetValue();
    if (value->IsDocument()) {
      // The first one is enough, as it only lends its key and array position to the result;
      // MergeContainers gathers the survivors itself.
      if (chosen == nullptr) chosen = version;
    } else if (*version->GetUpdateTime() == field.maxUpdateTime_) {
      // With 3, 7 and 5 written at the same time, 7 is kept. A value that cannot be compared never
      // displaces one already chosen.
      if (chosen && (!value->IsComparable() || value->CompareTo(chosen->GetValue()) < 0)) continue;
      chosen = version;
    }
    const TimeAndUniq* created = version->GetCreateTime();
    // A scalar that lost still counts here: for two strings created at 3 and 8, the field takes
    // the value of 8 but keeps 3 as its creation. On a tie the later index is stored.
    if (created->IsValid() &&
        !(field.minCreateTime_ && created->IsLaterThan(*field.minCreateTime_))) {
      field.minCreateTime_ = created;
      field.minCTIndex_ = i;
    }
  }
  return chosen;
}

DocKeyValue* NewNodeLike(Arena* arena, const DocKeyValue& model, DocValue* value) {
  DocKeyValue* node = DocKeyValue::Alloc(arena, model.IsArrayElement());
  node->SetKey(model.GetKey(), model.GetKeyLen());
  node->SetArrayKeyValue(model.GetArrayIndexDescriptor(), value);
  return node;
}

// The marker gets a null value and no creation time, so a later merge sees it as a delete and not
// as a version that creates the field.
DocKeyValue* NewDeletionMarker(Arena* arena, const DocKeyValue& model, const TimeAndUniq& time) {
  DocKeyValue* marker = NewNodeLike(arena, model, DocValue::Alloc(arena));
  marker->GetValue()->SetNull();
  marker->SetUpdateTime(time);
  marker->SetDeleteTime(time);
  return marker;
}

DocKeyValue* HandleNullKeyValue(const JsonRCRV2ReduceContext& ctx, const Field& field) {
  const TimeAndUniq& time = field.maxDeleteTime_;
  // A marker is needed only if it says more than the delete the field came in with: at an incoming
  // time of 10, a field deleted at 10 gets none, one deleted at 12 does. Those before
  // `minDelEntryTS` are dropped.
  const bool isKept = ctx.settings.keepDeletes && time.IsLaterThan(field.inDeleteTime_) &&
                      time.SignedTime() >= ctx.settings.minDelEntryTS;
  return isKept ? NewDeletionMarker(ctx.arena, *field.inKeyValue_[0], time) : nullptr;
}

DocKeyValue* GenerateMergedKeyValue(Arena* arena, const Field& field, const DocKeyValue& chosen,
                                    DocValue* value) {
  DocKeyValue* node = NewNodeLike(arena, chosen, value);
  if (field.minCreateTime_ != nullptr) node->SetCreateTime(*field.minCreateTime_);
  node->SetUpdateTime(field.maxUpdateTime_);
  // Written only when it differs from the incoming delete time. On a map or array it lets a later
  // merge drop older versions; a scalar is stored without it.
  if (value->IsDocument() && field.maxDeleteTime_ != field.inDeleteTime_) {
    node->SetDeleteTime(field.maxDeleteTime_);
  }
  return node;
}

// The projection that applies inside the field, or null to keep all of it. Array positions mean
// something only once all versions are together, in the final reduce.
FPTreeNodeV2* InnerProjection(const JsonRCRV2ReduceContext& ctx, FPTreeNodeV2* node) {
  if (node == nullptr || node->isLeafNode() || node->getNumChildren() == 0) return nullptr;
  return ctx.options.isFinalReduce || !node->hasArrayChildren() ? node : nullptr;
}

// Needs at least one surviving map or array, since docs[0] is read below; the caller ensures it by
// calling only when the chosen version is one.
Document* MergeContainers(JsonRCRV2ReduceContext& ctx, const Field& field) {
  const std::span<Document*> docs = NewArrayInArena<Document*>(ctx.arena, field.inKeyValue_.size());
  size_t count = 0;
  for (const DocKeyValue* version : field.inKeyValue_) {
    if (Survives(field, *version)) docs[count++] = version->GetContainer();
  }
  FPTreeNodeV2* projection = InnerProjection(ctx, field.curNode_);
  // A sole survivor is returned as it is, not rebuilt, if a merge would have nothing to do: no
  // projection, no deletes to strip, no callbacks to serve, and a creation after the limit for
  // keeping markers.
  if (count == 1 && projection == nullptr && ctx.settings.keepDeletes && !ctx.hasCallbacks() &&
      docs[0]->GetCreateTime()->SignedTime() > ctx.settings.minDelEntryTS) {
    return docs[0];
  }
  // The delete time goes down with the merge, so that it also applies to the fields inside.
  return MergeLevel(ctx, docs.first(count), Document::Alloc(ctx.arena, false, docs[0]->IsArray()),
                    projection, field.maxDeleteTime_);
}

void ReportMissingField(const JsonRCRV2ReduceContext& ctx, Field& field) {
  const StringRef key = field.curNode_->getKey();
  DocKeyValue named(ctx.arena, false);
  named.SetKey(key.data(), key.size());
  // A nonzero answer skips the end callback, just as for a field that has versions.
  if (ctx.Invoke(&Callbacks::kvStartCB_,
                 NewDeletionMarker(ctx.arena, named, field.maxDeleteTime_)) == 0) {
    ctx.Invoke(&Callbacks::kvEndCB_, nullptr, field.curNode_, &field);
  }
}

}  // namespace

DocKeyValue* ReduceDocKeyValue(JsonRCRV2ReduceContext& ctx, Field& field) {
  field.maxDeleteTime_ = field.inDeleteTime_;
  if (field.inKeyValue_.empty()) {
    ReportMissingField(ctx, field);
    return nullptr;
  }
  // The type must be settled first, because choosing a version reads the merged type, update time
  // and delete time.
  DetermineMergedFieldType(field);
  const DocKeyValue* chosen = CollectKVsOfMergedFieldType(field);
  if (ctx.Invoke(&Callbacks::kvStartCB_, field.inKeyValue_[0]) != 0) return nullptr;

  // Once the start callback has accepted the field, every return goes through here, so it is
  // always matched by an end callback.
  const auto finish = [&](DocKeyValue* result, FPTreeNodeV2* node) {
    ctx.Invoke(&Callbacks::kvEndCB_, result, node, &field);
    return result;
  };
  FPTreeNodeV2* const node = field.curNode_;
  // When deletes are not kept, updates alone do not make a field: without a surviving creation it
  // is left out.
  if (!ctx.settings.keepDeletes && field.minCreateTime_ == nullptr) return finish(nullptr, nullptr);
  if (chosen == nullptr) return finish(HandleNullKeyValue(ctx, field), node);

  field.keyExists_ = true;
  DocValue* value = chosen->GetValue();
  if (value->IsDocument()) {
    Document* merged = MergeContainers(ctx, field);
    if (merged == nullptr) return finish(nullptr, nullptr);
    value = DocValue::Alloc(ctx.arena);
    value->SetContainer(merged);
  } else if (node != nullptr && !node->isLeafNode()) {
    // The projection asks for something inside the field, such as a.b where a is the number 5, so
    // there is nothing to output. `keyExists_` stays set for the end callback.
    return finish(nullptr, node);
  }
  return finish(GenerateMergedKeyValue(ctx.arena, field, *chosen, value), node);
}

}  // namespace vekt::fs

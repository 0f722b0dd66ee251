/*
 * Decodes a change row into a document once, in the constructor, and later renders that document
 * on request. genJsonRecStr picks the record type and time from the root's times, while the
 * document and mutation texts come from two separate recursive walks over the same tree, each
 * asking DecideChangeOp about every entry that has a value. Both walks write first and truncate
 * back when an entry turns out to have nothing to show. The mutation walk also keeps a stack of
 * the enclosing merged maps, from which each path is built.
 */
#include "stream/cdc/json_table_record.h"

#include <cerrno>
#include <string>

#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "proto/dbserver.pb.h"
#include "stream/cdc/value_text.h"
#include "table/document/cf_id_path_map.h"
#include "table/document/json_codec.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

namespace f = CDCRecordFormat;

// A range test, so it relies on the value types being contiguous from FIELD_TYPE_NULL to
// FIELD_TYPE_ARRAY.
bool IsValueType(FIELDTYPE type) { return type >= FIELD_TYPE_NULL && type <= FIELD_TYPE_ARRAY; }

// A type code that no value has leaves its entry out; the record goes on without it.
bool CheckType(const DocValue& value) {
  if (IsValueType(value.type)) return true;
  VEKT_TRACE(StreamsListener, Err, "Invalid type (%u) in the json document", value.type);
  return false;
}

}  // namespace

// Each early return leaves jsonRec_ null, and the rendering methods take that to mean that there
// is no document.
CDCJsonTableRecord::CDCJsonTableRecord(Arena* arena, CfIdPathMap* idMapCFNamePath,
                                       const CompressedRow& crow, bool isJson, bool initialCopy,
                                       const char* crowbuf, uint32_t crowbufLen,
                                       uint64_t defaultJsonStrSize)
    : CDCRecord(arena, idMapCFNamePath, crow, isJson, initialCopy, crowbuf, crowbufLen,
                defaultJsonStrSize) {
  // A row delete carries no document.
  if (failed() || isRowDelete_) return;
  if (famCount_ <= 0) {
    VEKT_TRACE(StreamsListener, Err, "Not enough memory to decode FamilyValueIndex of record %s",
               Printable(key_));
    Fail();
    return;
  }
  if (crowbuf_ == nullptr || idMapCFNamePath_ == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "Fail to decode record %s, err %d.", Printable(key_), EINVAL);
    Fail();
    return;
  }
  // The families' bytes follow the key, back to back; the base checked that they fit the data.
  pcrc_ = NewArrayInArena<PerCFRowCol*>(arena_, famCount_).data();
  // With a key of 4 bytes and families of 10 and 6, the pieces start at 4 and 14. The order of the
  // families in the row must therefore be the order of their bytes.
  uint64_t offset = key_.size();
  for (int i = 0; i < famCount_; ++i) {
    const FamilyValueIndex& family = crow_.families(i);
    PerCFRowCol* piece = NewInArena<PerCFRowCol>(arena_);
    piece->cfid = family.id();
    piece->cfRowCol = StringRef(crowbuf_ + offset, family.length());
    offset += family.length();
    pcrc_[i] = piece;
  }
  // The topic's map is shared with a refresh that may replace its paths while the codec holds
  // them: the codec reads copies of the row's own, taken under the map's lock.
  IdToJsonPath rowPaths;
  std::string path;
  for (int i = 0; i < famCount_; ++i) {
    // A family that the topic's map does not know gets no path in the copy; that alone does not
    // fail the record here.
    if (idMapCFNamePath_->LookupCopy(pcrc_[i]->cfid, &path)) rowPaths[pcrc_[i]->cfid] = path;
  }
  const CfIdPathMap view(false, &rowPaths);
  jsonRec_ = NewInArena<JsonRecord>(arena_, key_.data(), key_.size(), arena_, true, false, false);
  if (const int err = JsonCoDec::decode(arena_, view, pcrc_, famCount_, jsonRec_, rowTs_)) {
    VEKT_TRACE(StreamsListener, Err, "Fail to decode record %s, err %d.", Printable(key_), err);
    // Cleared so that no later call reads a partly decoded document.
    jsonRec_ = nullptr;
    Fail();
  }
}

// The root is never a leaf, so outside an initial copy being created is not enough for a set: ct
// 5, ut 5, dt 0 is a merge and gives an update record, while 5 in all three is a set and gives an
// insert.
ChangeOpDecision CDCJsonTableRecord::getOpInfo(const Document& doc) const {
  if (initialCopy_) {
    const uint64_t updated = doc.GetUpdateTime()->Time();
    return {.op = COP_SET, .opTime = static_cast<int64_t>(updated != 0 ? updated : rowTs_)};
  }
  return DecideChangeOp(RowTimes(), false, *doc.GetCreateTime(), *doc.GetUpdateTime(),
                        *doc.GetDeleteTime());
}

// RECORD_DELETE comes only from a row delete. A root whose operation is anything but COP_SET, a
// delete included, makes an update.
void CDCJsonTableRecord::genJsonRecStr() {
  ChangeDataRecordType type = RECORD_DELETE;
  uint64_t time = rowDeleteTs_;
  if (!isRowDelete_) {
    const Document* doc = jsonRec_ != nullptr ? jsonRec_->getDocument() : nullptr;
    if (doc == nullptr) {
      Fail();
      return;
    }
    const ChangeOpDecision root = getOpInfo(*doc);
    type = root.op == COP_SET ? RECORD_INSERT : RECORD_UPDATE;
    time = static_cast<uint64_t>(root.opTime);
  }
  // 1 is the time that stands for the row's own.
  if (time == 1) time = rowTs_;
  RenderRecord(type, time);
}

void CDCJsonTableRecord::appendKeyStr(RecordText& out, StringRef rowKey) {
  if (!AppendJsonTableKey(out, rowKey)) Fail();
}

// The opening brace makes the finished text non-empty even for an empty document, so a size other
// than 0 means that it was already rendered.
const char* CDCJsonTableRecord::docAsJsonString() {
  const Document* doc = jsonRec_ != nullptr ? jsonRec_->getDocument() : nullptr;
  if (failed() || doc == nullptr) return nullptr;
  if (docStr_.size() != 0) return docStr_.data();
  docStr_.Append('{');
  appendJsonDoc(docStr_, *doc);
  docStr_.Append('}');
  return Holds(docStr_) ? docStr_.data() : nullptr;
}

// The caller owns the separator, and this method owns whatever follows it. A map or array counts
// as written even when all its entries are left out, and then shows as {} or [].
bool CDCJsonTableRecord::appendJsonValue(RecordText& out, bool appendKey,
                                         const DocKeyValue& docKV) {
  const DocValue* value = docKV.GetValue();
  if (value == nullptr || !CheckType(*value)) return false;
  // What the change deletes has no place in the document.
  if (DecideChangeOp(RowTimes(), docKV).op == COP_DELETE) return false;
  // Marks the place before the key, so that a value that cannot be written takes its key away with
  // it.
  const uint64_t start = out.size();
  if (appendKey && !docKV.IsArrayElement()) {
    out.Append('"');
    out.AppendEscaped(docKV.key().view());
    out.Append("\":");
  }
  switch (AppendScalarValue(out, *value)) {
    case ValueText::kWritten:
      return true;
    case ValueText::kContainer: {
      const bool isArray = value->IsArray();
      out.Append(isArray ? '[' : '{');
      if (value->value.v_doc != nullptr) appendJsonDoc(out, *value->value.v_doc);
      out.Append(isArray ? ']' : '}');
      return true;
    }
    case ValueText::kBadTime:
      Fail();
      break;
    case ValueText::kBadType:
      break;
  }
  out.Truncate(start);
  return false;
}

// The comma goes in before it is known whether the entry writes anything, and is cut off again if
// not. For a set, b deleted and c set, the comma before b vanishes and the text is a,c. The flag
// keeps a comma from leading when the first entries are left out.
void CDCJsonTableRecord::appendJsonDoc(RecordText& out, const Document& doc) {
  bool any = false;
  for (const DocKeyValue* entry : doc.children()) {
    const uint64_t before = out.size();
    if (any) out.Append(',');
    if (appendJsonValue(out, true, *entry)) {
      any = true;
    } else {
      out.Truncate(before);
    }
  }
}

const char* CDCJsonTableRecord::mutAsJsonString() {
  const Document* doc = jsonRec_ != nullptr ? jsonRec_->getDocument() : nullptr;
  if (failed() || doc == nullptr) return nullptr;
  if (mutStr_.size() != 0) return mutStr_.data();
  // Paths are relative to the root, so the walk must start with an empty stack.
  mutFields_.clear();
  mutStr_.Append('[');
  (void)appendJsonMuts(mutStr_, *doc);
  mutStr_.Append(']');
  return Holds(mutStr_) ? mutStr_.data() : nullptr;
}

// One entry can give several mutations or none, since a merged map adds those of its own entries.
// A count of 0 takes back the comma.
int CDCJsonTableRecord::appendJsonMuts(RecordText& out, const Document& doc) {
  int written = 0;
  for (const DocKeyValue* entry : doc.children()) {
    const uint64_t before = out.size();
    if (written > 0) out.Append(',');
    const int count = appendJsonMutValue(out, *entry);
    if (count == 0) out.Truncate(before);
    written += count;
  }
  return written;
}

// Only a merged map is descended into; a set or a delete covers its whole subtree with a single
// mutation.
int CDCJsonTableRecord::appendJsonMutValue(RecordText& out, const DocKeyValue& docKV) {
  const DocValue* value = docKV.GetValue();
  if (value == nullptr) return 0;
  const ChangeOp op = DecideChangeOp(RowTimes(), docKV).op;
  if (op == COP_SET) return appendOneMut(out, true, docKV, COP_SET);
  if (op == COP_DELETE) return appendOneMut(out, false, docKV, COP_DELETE);
  if (value->type == FIELD_TYPE_DOCUMENT) {
    VEKT_TRACE(StreamsListener, Debug, "Push %s to field stack", Printable(docKV.key()));
    printMutFieldStack();
    // While a is on the stack, its entry b gets the path a.b. The pop below must match this push,
    // or the entries after this map would carry its name too.
    mutFields_.push_back(&docKV);
    const int written =
        value->value.v_doc != nullptr ? appendJsonMuts(out, *value->value.v_doc) : 0;
    mutFields_.pop_back();
    VEKT_TRACE(StreamsListener, Debug, "Pop field stack");
    printMutFieldStack();
    return written;
  }
  // A leaf gets here as a merge, for example with ct 3, ut 5, dt 0. It has no entries to merge, so
  // its full value is sent as a set.
  if (value->type != FIELD_TYPE_ARRAY) {
    VEKT_TRACE(StreamsListener, Debug,
               "Leaf node has ct(%lld) < ut (%lld), dt(%lld) initialCopy(%d) key (%s)",
               docKV.GetCreateTime()->SignedTime(), docKV.GetUpdateTime()->SignedTime(),
               docKV.GetDeleteTime()->SignedTime(), initialCopy_, Printable(docKV.key()));
  }
  // An array is always set whole.
  return appendOneMut(out, true, docKV, COP_SET);
}

// Writes one whole mutation object or leaves `out` as it was, and returns 1 or 0 accordingly. A
// delete carries no value, so its type is not checked.
int CDCJsonTableRecord::appendOneMut(RecordText& out, bool addVal, const DocKeyValue& docKV,
                                     ChangeOp kvOp) {
  if (addVal && !CheckType(*docKV.GetValue())) return 0;
  // The path, each name escaped; arrays are set whole, so no element is ever part of one.
  scratch_.Clear();
  for (const DocKeyValue* field : mutFields_) {
    scratch_.AppendEscaped(field->key().view());
    scratch_.Append('.');
  }
  scratch_.AppendEscaped(docKV.key().view());
  if (!Holds(scratch_)) return 0;
  const uint64_t start = out.size();
  out.Append('{');
  out.AppendF(f::FieldOp, static_cast<int>(scratch_.size()), scratch_.data(),
              changeOpToString(kvOp));
  if (addVal) {
    out.Append(',');
    out.Append(f::FieldValue);
    // The key is left out because the path already names the field. On failure the whole object
    // goes, not just the value.
    if (!appendJsonValue(out, false, docKV)) {
      out.Truncate(start);
      return 0;
    }
  }
  out.Append('}');
  return 1;
}

void CDCJsonTableRecord::printMutFieldStack() const {
  // Spares building the string when the trace is off.
  if (!VEKT_TRACE_ON(StreamsListener, Debug)) return;
  std::string stack;
  for (const DocKeyValue* field : mutFields_) {
    stack += "->(" + std::string(field->key().view()) + ")";
  }
  VEKT_TRACE(StreamsListener, Debug, "%s", Printable(stack));
}

}  // namespace vekt::fs

#include "table/document/json_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/thread_kept.h"
#include "format/byte_io.h"
#include "format/document/document.h"
#include "format/document/family_split.h"
#include "format/document/field_path.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/admin/table_schema.h"
#include "table/document/cf_id_path_map.h"
#include "table/tablet/table_state.h"

namespace vekt::fs {
namespace {

bool IsDeleted(const TimeDescriptor& node) {
  return *node.GetUpdateTime() == *node.GetDeleteTime() &&
         node.GetUpdateTime()->IsLaterThan(*node.GetCreateTime());
}

void ResolveReference(TimeDescriptor& node, const TimeAndUniq& rowTs) {
  if (node.GetCreateTime()->IsValidWithRefTime()) node.SetCreateTime(rowTs);
  if (node.GetUpdateTime()->IsValidWithRefTime()) node.SetUpdateTime(rowTs);
  if (node.GetDeleteTime()->IsValidWithRefTime()) node.SetDeleteTime(rowTs);
}

void FixTree(Document* doc, const TimeAndUniq& rowTs) {
  ResolveReference(*doc, rowTs);
  for (DocKeyValue* child : doc->children()) {
    ResolveReference(*child, rowTs);
    if (Document* inner = child->GetContainer()) FixTree(inner, rowTs);
  }
}

// The name of a node made for a path component: the arena's own copy, for the path's text may go
// before the document does.
const char* CopyName(Arena* arena, const char* name, uint32_t len) {
  if (len == 0) return "";
  return CopyBytesToArena(arena, name, len);
}

// Makes the container that a graft needs at the component (`name`, `len`) of `doc`, and returns
// it. The node that holds it carries two of `doc`'s times, as the container does.
Document* MakeContainer(Arena* arena, bool isDelete, Document* doc, const char* name, uint32_t len,
                        bool isArray) {
  Document* made = Document::Alloc(arena, false, isArray);
  DocKeyValue* node = DocKeyValue::Alloc(arena, doc->IsArray());
  for (TimeDescriptor* times :
       {static_cast<TimeDescriptor*>(made), static_cast<TimeDescriptor*>(node)}) {
    if (isDelete) {
      times->SetUpdateTime(*doc->GetUpdateTime());
      times->SetDeleteTime(*doc->GetDeleteTime());
    } else {
      times->SetCreateTime(*doc->GetCreateTime());
      times->SetUpdateTime(*doc->GetUpdateTime());
    }
  }
  DocValue* value = DocValue::Alloc(arena);
  isArray ? value->SetArray(made) : value->SetDocument(made);
  node->SetKeyValue(CopyName(arena, name, len), len, value);
  doc->AppendElement(node, !doc->IsArray());
  return made;
}

// Places the grafted node at the last component (`name`, `len`) of `doc`. In an array, whose
// every child must be an element with its index, that is an element at the component's position
// that carries the node's value and times; a member there would be read as an element later.
void AppendGraft(Arena* arena, Document* doc, DocKeyValue* docKV, const char* name, uint32_t len) {
  if (!doc->IsArray()) {
    docKV->SetKey(CopyName(arena, name, len), len);
    doc->AppendElement(docKV, true);
    return;
  }
  DocKeyValue* element = DocKeyValue::Alloc(arena, true);
  element->SetKeyValue(name, len, docKV->GetValue());
  element->SetTimes(docKV->times());
  doc->AppendElement(element, false);
}

// Sorts the few families of a row or a table, keeping the order of equals, without the buffer
// that the standard's stable sort takes from the heap on every call.
template <typename T, typename Before>
void SortFew(std::span<T> items, Before before) {
  for (size_t i = 1; i < items.size(); ++i) {
    T item = items[i];
    size_t at = i;
    for (; at > 0 && before(item, items[at - 1]); --at) items[at] = items[at - 1];
    items[at] = item;
  }
}

// The order of a record's families and what is cut for each, reused from record to record.
struct SplitScratch {
  std::vector<size_t> order;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> types;
  std::vector<const SerFamInfo*> families;
};

}  // namespace

int TakeJsonFamilyMaps(TableState& table, std::shared_ptr<const JsonFamilyMaps>* out) {
  TableSchema* schema = table.schema();
  if (schema == nullptr) return ENOENT;
  *out = schema->GetJsonMaps();
  if (*out == nullptr && !table.schemaLoaded()) {
    (void)table.UseCachedOrGetSchema(false, [schema] { return schema->UpdateSchema(); });
    *out = schema->GetJsonMaps();
  }
  return *out == nullptr ? ENOENT : 0;
}

int JsonCoDec::encode(Arena* arena, TableState& table, JsonRecord* rec, PerCFRowCol*** retCFRowCols,
                      int* retNumRowCol) {
  if (rec == nullptr || rec->getDocument() == nullptr) {
    printf("ERROR: Caller needs to provide a valid json record to encode.\n");
    return EINVAL;
  }
  if (*retCFRowCols != nullptr) {
    printf("ERROR: Caller needs to provide a null list for return rowcol encoded buffers.\n");
    return EINVAL;
  }
  std::shared_ptr<const JsonFamilyMaps> maps;
  if (const int err = TakeJsonFamilyMaps(table, &maps)) {
    printf("ERROR: Failed to get CF map, err %d\n", err);
    return err;
  }
  if (maps->sortedIds.empty()) {
    printf("ERROR: Failed to get sorted CFid vector, err %d\n", 0);
    return EINVAL;
  }
  size_t n = std::min({static_cast<size_t>(table.schema()->getNumCF()), maps->sortedIds.size(),
                       maps->idToPath.size()});
  std::span<PerCFRowCol*> out = NewArrayInArena<PerCFRowCol*>(arena, n);
  for (PerCFRowCol*& record : out) record = NewInArena<PerCFRowCol>(arena);

  // The split detaches each family's subtree as it comes to it, so a family inside another one
  // must come first: else the outer family takes the inner one's fields along.
  // Reused from call to call: a put encodes many records.
  const ThreadKept<SplitScratch>::Use scratch;
  std::vector<size_t>& order = scratch->order;
  std::vector<uint32_t>& ids = scratch->ids;
  std::vector<uint32_t>& types = scratch->types;
  std::vector<const SerFamInfo*>& families = scratch->families;
  order.resize(maps->sortedIds.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto pathOf = [&](size_t i) -> size_t {
    const auto found = maps->idToPath.find(static_cast<int>(maps->sortedIds[i]));
    return found == maps->idToPath.end() ? 0 : found->second.size();
  };
  SortFew(std::span<size_t>(order), [&](size_t a, size_t b) { return pathOf(a) > pathOf(b); });
  ids.clear();
  types.clear();
  for (const size_t i : order) {
    ids.push_back(maps->sortedIds[i]);
    if (maps->compressionTypes && i < maps->compressionTypes->size())
      types.push_back((*maps->compressionTypes)[i]);
  }
  SerFamInfo** split = getPerFamilySerBuffers(arena, rec->getDocument(), maps->idToPath, ids,
                                              maps->compressionTypes ? &types : nullptr);
  if (split == nullptr) {
    printf("ERROR: Failed to split the document into column families.\n");
    return EINVAL;
  }
  families.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) families[order[k]] = split[k];
  int filled = 0;
  for (size_t i = 0; i < n; ++i) {
    const SerFamInfo& family = *families[i];
    if (family.serBuf == nullptr) continue;
    StringRef bytes(family.serBuf, family.serBufSize);
    if (family.clientCompressionType != CompressionType::OFF) {
      bytes = Document::CompressSerializedDoc(bytes, false, family.clientCompressionType, arena);
    }
    out[filled]->cfid = static_cast<int32_t>(family.famId);
    out[filled]->cfRowCol = bytes;
    ++filled;
  }
  *retNumRowCol = filled;
  *retCFRowCols = out.data();
  return 0;
}

int JsonCoDec::decode(Arena* arena, const CfIdPathMap& cfIdMap, PerCFRowCol** pRowCol,
                      int numRowCols, JsonRecord* retJsonRec, uint64_t rowTs) {
  if ((pRowCol == nullptr && numRowCols > 0) || retJsonRec == nullptr) {
    printf("ERROR: Caller needs to provide a rowcol to decode and non-null empty record.\n");
    return EINVAL;
  }
  if (retJsonRec->getDocument() != nullptr) {
    printf("ERROR: Caller should provide a record without a document set.");
    return EINVAL;
  }
  // A shared map may replace or drop a text while the row is decoded: its paths are copied.
  std::span<std::string_view> paths =
      NewArrayInArena<std::string_view>(arena, static_cast<size_t>(std::max(numRowCols, 0)));
  std::string copy;
  for (int i = 0; i < numRowCols; ++i) {
    const PerCFRowCol* piece = pRowCol[i];
    if (piece == nullptr) {
      printf("ERROR: Caller needs to provide a valid rowcol elem @ %d to decode.\n", i);
      return EINVAL;
    }
    if (piece->cfRowCol.data() == nullptr || static_cast<uint32_t>(piece->cfRowCol.size()) == 0) {
      printf("ERROR: Caller needs to provide a valid rowcol (%p/%d) to decode @ idx %d.\n",
             static_cast<const void*>(piece->cfRowCol.data()),
             static_cast<int>(piece->cfRowCol.size()), i);
      return EINVAL;
    }
    // A family the schema does not know came from a server whose schema is newer.
    const std::string* found = nullptr;
    if (!cfIdMap.shared()) {
      found = cfIdMap.Lookup(piece->cfid);
    } else if (cfIdMap.LookupCopy(piece->cfid, &copy)) {
      found = &copy;
    }
    if (found == nullptr) {
      printf("ERROR: No path for cf id=%d in the table's schema.\n", piece->cfid);
      return ENOENT;
    }
    paths[i] = found != &copy ? std::string_view(*found)
                              : std::string_view(CopyBytesToArena(arena, copy.data(), copy.size()),
                                                 copy.size());
  }

  const TimeAndUniq rowTime{rowTs, 0};
  Document* result = Document::Alloc(arena, true, false);
  // The default family first, so that no graft is parsed over; then the other families, a
  // family before any whose path lies above its own. A family's value is stored with its update
  // and delete times alike, and a graft into such a node, as into any deleted one, is dropped:
  // grafted the other way round, the outer family's members join the node that the inner one
  // made.
  std::span<int> order = NewArrayInArena<int>(arena, paths.size());
  for (int i = 0; i < numRowCols; ++i) order[i] = i;
  SortFew(order, [&](int a, int b) {
    const bool aDefault = paths[a].empty(), bDefault = paths[b].empty();
    if (aDefault != bDefault) return aDefault;
    return paths[a].size() > paths[b].size();
  });
  for (const int i : order) {
    const PerCFRowCol& piece = *pRowCol[i];
    const std::string_view path = paths[i];
    const bool isDefault = isDefaultPath(path.data(), path.size());
    ByteReader reader(piece.cfRowCol.data(), static_cast<uint32_t>(piece.cfRowCol.size()));
    Document* parsed = isDefault ? result : Document::Alloc(arena, true, false);
    if (const int err = parsed->ParseFromRowCol(&reader, nullptr, 0, true)) {
      printf("cf %d doc parse failed for id=%d with %d.\n", i, piece.cfid, err);
      return err;
    }
    if (isDefault) continue;

    TimeAndUniq rootTs = *parsed->GetRowTs();
    if (rowTs != 0 && rootTs.time_ == 0) rootTs.time_ = rowTs;
    TimeAndUniq times[3] = {*parsed->GetCreateTime(), *parsed->GetUpdateTime(),
                            *parsed->GetDeleteTime()};
    for (TimeAndUniq& time : times) {
      if (time.IsValidWithRefTime() && rootTs.time_ > 1) time = rootTs;
    }
    DocKeyValue* graft = nullptr;
    bool isDelete = false;
    const int slot = parsed->FindElement(kdummyKeyName, kdummyKeyLen);
    if (slot >= 0) {
      graft = parsed->GetKeyValueAtIndex(slot);
      graft->SetCreateTime(times[0]);
      graft->SetUpdateTime(times[1]);
      graft->SetDeleteTime(times[2]);
    } else {
      graft = DocKeyValue::Alloc(arena, false);
      DocValue* null = DocValue::Alloc(arena);
      null->SetNull();
      graft->SetValue(null);
      graft->SetDeleteTime(times[2]);
      graft->SetUpdateTime(times[1]);
      isDelete = true;
    }
    JsonFieldNameParser parser{StringRef(path)};
    if (const int err = appendCFKV(arena, isDelete, result, &parser, graft)) return err;
  }

  fixReferenceTime(result, rowTime);
  for (const int i : order) {
    const std::string_view path = paths[i];
    if (isDefaultPath(path.data(), path.size())) continue;
    const auto size = static_cast<uint32_t>(path.size());
    if (result->GetKeyValueAtPath(path.data(), size) != nullptr) {
      (void)fixUpdateTime(result, path.data(), size);
    }
  }
  result->InvalidateCachedSize();
  retJsonRec->setDocument(result);
  return 0;
}

int JsonCoDec::decode(Arena* arena, TableState& table, PerCFRowCol** pRowCol, int numRowCols,
                      JsonRecord* retJsonRec) {
  std::shared_ptr<const JsonFamilyMaps> maps;
  if (const int err = TakeJsonFamilyMaps(table, &maps)) {
    printf("ERROR: Failed to get CF map, err %d\n", err);
    return err;
  }
  // A view only: nothing is inserted, so the schema's table is never changed.
  const CfIdPathMap view(false, const_cast<IdToJsonPath*>(&maps->idToPath));
  return decode(arena, view, pRowCol, numRowCols, retJsonRec, 0);
}

int JsonCoDec::appendCFKV(Arena* arena, bool isDelete, Document* doc, JsonFieldNameParser* parser,
                          DocKeyValue* docKV) {
  if (parser == nullptr || docKV == nullptr || doc == nullptr) return EINVAL;
  while (true) {
    const char* name = "";
    uint32_t len = 0;
    JsonFieldNameParserFieldType next = JsonFieldTypeScalar;
    if (const int err = parser->GetNextField(&name, &len, &next)) {
      printf("Failed to parse the fieldname %.*s\n", static_cast<int>(len), len ? name : "");
      return err;
    }
    const bool last = next == JsonFieldTypeScalar;
    const int slot =
        doc->IsArray()
            ? doc->FindElement(static_cast<int>(ParseArrayPosition(StringRef(name, len))))
            : doc->FindElement(name, len);
    if (slot < 0) {
      if (last) {
        AppendGraft(arena, doc, docKV, name, len);
        return 0;
      }
      doc = MakeContainer(arena, isDelete, doc, name, len, next == JsonFieldTypeArray);
      continue;
    }
    DocKeyValue* existing = doc->GetKeyValueAtIndex(slot);
    if (IsDeleted(*existing)) return 0;
    Document* inner = existing->GetContainer();
    if (last) {
      Document* value = docKV->GetContainer();
      if (value != nullptr && !value->IsArray() && inner != nullptr && !inner->IsArray()) {
        for (DocKeyValue* child : value->children()) inner->AppendElement(child, true);
        return 0;
      }
      doc->RemoveChild(slot);
      AppendGraft(arena, doc, docKV, name, len);
      return 0;
    }
    if (inner != nullptr) {
      doc = inner;
      continue;
    }
    // A null gives way to the container; any other value stays beside it, under the same name.
    if (existing->GetType() == FIELD_TYPE_NULL) doc->RemoveChild(slot);
    doc = MakeContainer(arena, isDelete, doc, name, len, next == JsonFieldTypeArray);
  }
}

void JsonCoDec::fixReferenceTime(Document* doc, const TimeAndUniq& rowTs) {
  if (doc == nullptr || rowTs.time_ <= 1) return;
  if (doc->GetRowTs()->IsValidWithRefTime()) doc->SetRowTs(rowTs);
  FixTree(doc, rowTs);
}

TimeAndUniq JsonCoDec::fixUpdateTime(DocKeyValue* node, JsonFieldNameParser* parser) {
  Document* inner = node->GetContainer();
  if (inner == nullptr || !parser->HasMoreFields()) return *node->GetUpdateTime();
  PathSegment step;
  if (parser->Next(&step) != 0) return *node->GetUpdateTime();
  const int slot = inner->IsArray()
                       ? inner->FindElement(static_cast<int>(ParseArrayPosition(step.name)))
                       : inner->FindElement(step.name.data(), step.name.size());
  if (slot < 0) return *node->GetUpdateTime();
  TimeAndUniq raised = *node->GetUpdateTime();
  raised.RaiseTo(fixUpdateTime(inner->GetKeyValueAtIndex(slot), parser));
  node->SetUpdateTime(raised);
  return raised;
}

TimeAndUniq JsonCoDec::fixUpdateTime(Document* doc, const char* path, uint32_t pathLen) {
  JsonFieldNameParser parser(StringRef(path, pathLen));
  TimeAndUniq raised = *doc->GetUpdateTime();
  PathSegment step;
  if (parser.Next(&step) == 0) {
    const int slot = doc->FindElement(step.name.data(), step.name.size());
    if (slot >= 0) raised.RaiseTo(fixUpdateTime(doc->GetKeyValueAtIndex(slot), &parser));
  }
  doc->SetUpdateTime(raised);
  return raised;
}

}  // namespace vekt::fs

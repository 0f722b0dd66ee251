/*
 * Turns the tag stored in a topic's metadata document into a RunnelTopicMetaEntryTag message. The
 * document overload finds the tag and hands its value to the value overload, which reads the
 * upstream description, then the column families, then the change-data settings. TagMap does the
 * lookups by name, and each reader decides whether an absent or mistyped field is skipped or fails
 * the tag. Fields go into the output as they are read, so a failure midway leaves a partly filled
 * message. The vectors of elements hold pointers into the document, which must outlive the call.
 */
#include "stream/cdc/topic_tag.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "format/document/doc_key_value.h"
#include "format/document/document.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Lookups by name in one map, as the stored tag is read: a field of another type than asked is
// as good as absent (EINVAL), and nothing is converted.
class TagMap {
 public:
  explicit TagMap(const Document* map) : map_(map) {}

  // Gives null alike for an empty name, a missing field and a slot without a node, so callers need
  // a single null test.
  const DocValue* Find(const std::string& name) const {
    if (name.empty()) return nullptr;
    const int slot = map_->FindElement(name.data(), static_cast<uint32_t>(name.size()));
    if (slot < 0) return nullptr;
    const DocKeyValue* node = map_->GetKeyValueAtIndex(static_cast<uint32_t>(slot));
    return node != nullptr ? node->GetValue() : nullptr;
  }

  // Asks for FIELD_TYPE_INT64 exactly: a stored int32 gives EINVAL, and `number` keeps its old
  // value on failure.
  int GetLong(const std::string& name, int64_t* number) const {
    const DocValue* value = Find(name);
    if (value == nullptr || value->type != FIELD_TYPE_INT64) return EINVAL;
    *number = value->value.v_int64;
    return 0;
  }

  // A present, non-empty string.
  bool GetText(const std::string& name, std::string* text) const {
    const DocValue* value = Find(name);
    if (value == nullptr || value->type != FIELD_TYPE_UTF8 || value->value.v_utf8->len == 0) {
      return false;
    }
    text->assign(value->Bytes().view());
    return true;
  }

  int GetArray(const std::string& name, std::vector<const DocValue*>* elements) const {
    return Elements(Find(name), elements);
  }

  static int Elements(const DocValue* value, std::vector<const DocValue*>* elements) {
    // Cleared before the type test, so a vector reused for a second list comes back empty when
    // that list is no array, and not with the elements of the first.
    elements->clear();
    if (value == nullptr || value->type != FIELD_TYPE_ARRAY) return EINVAL;
    for (const DocKeyValue* element : value->value.v_doc->children()) {
      // Pushed without a look at its type or at null; IsText, IsInteger and MapOf, which the
      // readers apply to the elements, reject both.
      elements->push_back(element->GetValue());
    }
    return 0;
  }

 private:
  const Document* map_;
};

const Document* MapOf(const DocValue* value) {
  return value != nullptr && value->type == FIELD_TYPE_DOCUMENT ? value->value.v_doc : nullptr;
}

bool IsText(const DocValue* value) { return value != nullptr && value->type == FIELD_TYPE_UTF8; }

// The range test leans on the enum order: the integer type codes must stay contiguous from
// FIELD_TYPE_INT8 to FIELD_TYPE_INT64, or another type would pass as a number.
bool IsInteger(const DocValue* value) {
  return value != nullptr && value->type >= FIELD_TYPE_INT8 && value->type <= FIELD_TYPE_INT64;
}

bool ToDataType(int64_t stored, CDCDataType* type) {
  if (stored < CDT_NONE || stored > CDT_ROW) return false;
  *type = static_cast<CDCDataType>(stored);
  return true;
}

// Each field stands alone: one that is absent, of another type or, for the texts, empty is just
// not set, and the rest are still read. Nothing here fails the tag.
void ReadUpstream(const RunnelInternalDefaults& v, const TagMap& in, RunnelTopicMetaEntryTag* out) {
  TableUpstreamDesc desc;
  std::string text;
  if (in.GetText(v.ftopictagupstreamdescclustername(), &text)) desc.set_clustername(text);
  if (in.GetText(v.ftopictagupstreamdesctablepath(), &text)) desc.set_tablepath(text);
  if (in.GetText(v.ftopictagupstreamdesctableuuid(), &text)) desc.set_tableuuid(text);
  if (const DocValue* paused = in.Find(v.ftopictagupstreamdescispaused());
      paused != nullptr && paused->type == FIELD_TYPE_BOOL) {
    desc.set_ispaused(paused->BoolValue());
  }
  int64_t number = 0;
  if (in.GetLong(v.ftopictagupstreamdescidx(), &number) == 0) {
    desc.set_idx(static_cast<uint32_t>(number));
  }
  if (in.GetLong(v.ftopictagupstreamdescreplicaidxinupstream(), &number) == 0) {
    desc.set_replicaidxinupstream(static_cast<uint32_t>(number));
  }
  // Written as a boolean, and by older writers as a long 1 or 0.
  if (const DocValue* multi = in.Find(v.ftopictagupstreamdescmultiversion()); multi != nullptr) {
    if (multi->type == FIELD_TYPE_BOOL) desc.set_multiversion(multi->BoolValue());
    if (multi->type == FIELD_TYPE_INT64) desc.set_multiversion(multi->value.v_int64 != 0);
  }
  // An upstream map that gave no field at all leaves upstreamdesc unset in `out`, rather than
  // present and empty.
  if (desc.has_clustername() || desc.has_tablepath() || desc.has_tableuuid() ||
      desc.has_ispaused() || desc.has_idx() || desc.has_replicaidxinupstream() ||
      desc.has_multiversion()) {
    *out->mutable_upstreamdesc() = std::move(desc);
  }
}

// False for a malformed family list; `done` when the tag ends without one.
bool ReadFamilies(const RunnelInternalDefaults& v, const TagMap& tag, RunnelTopicMetaEntryTag* out,
                  bool* done) {
  std::vector<const DocValue*> ids, names, paths;
  int err = tag.GetArray(v.ftopictagcolumnfamilyids(), &ids);
  if (err != 0) {
    // No id array ends the whole decode with success: `done` makes the caller return true at once,
    // so cdcInfo is not read either.
    VEKT_TRACE(Global, Err, "json record->src column family err(%d): no cfs", err);
    *done = true;
    return true;
  }
  const int count = static_cast<int>(ids.size());
  err = tag.GetArray(v.ftopictagcolumnfamilynames(), &names);
  if (err != 0) {
    VEKT_TRACE(Global, Err, "json record->src column family err(%d): has %d ids, but no cf names",
               err, count);
    return false;
  }
  // Names and paths are indexed by the position of the id below, so unequal lengths must fail
  // here. With ids [1, 2] and names ["a"], names[1] would lie past the end.
  if (names.size() != ids.size()) return false;
  err = tag.GetArray(v.ftopictagcolumnfamilyjsonpaths(), &paths);
  // The paths are optional as a whole: without the array the families are added with no jsonpath,
  // but an array that is there must match the ids in length and hold only strings.
  const bool hasPaths = err == 0;
  if (!hasPaths) {
    VEKT_TRACE(Global, Debug, "json record->src column family err(%d):has %d ids, but no cf paths",
               err, count);
  } else if (paths.size() != ids.size()) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    // Ids may be of any integer width here, unlike the fields read by GetLong. A bad element at i
    // = 1 returns false with family 0 already in `out`.
    if (!IsInteger(ids[i]) || !IsText(names[i]) || (hasPaths && !IsText(paths[i]))) return false;
    ColumnFamily* family = out->add_srccolumnfamilymap();
    family->set_id(static_cast<int32_t>(ids[i]->INT64Value()));
    family->set_name(std::string(names[i]->Bytes().view()));
    if (hasPaths) family->set_jsonpath(std::string(paths[i]->Bytes().view()));
    VEKT_TRACE(Global, Debug, "json record->src column family: id(%d) name(%s) path(%s)",
               family->id(), Printable(family->name()),
               Printable(hasPaths ? family->jsonpath() : std::string("NULL")));
  }
  return true;
}

// `previous` picks only the wording of the traces. `type` is written only on success, so the
// caller stores nothing after a failure.
bool ReadDataType(const TagMap& cdc, const std::string& name, bool previous, CDCDataType* type) {
  int64_t stored = 0;
  const int err = cdc.GetLong(name, &stored);
  if (err != 0) {
    if (previous) {
      VEKT_TRACE(Global, Err, "json record->src get cdcinfo prevDataType falied, err(%d)", err);
    } else {
      VEKT_TRACE(Global, Err, "json record->src get cdcinfo newDataType falied, err(%d)", err);
    }
    return false;
  }
  if (!ToDataType(stored, type)) {
    if (previous) {
      VEKT_TRACE(Global, Err, "json record->src no prevdatatype(%ld) not valid", stored);
    } else {
      VEKT_TRACE(Global, Err, "json record->src no newdatatype(%ld) not valid", stored);
    }
    return false;
  }
  return true;
}

bool ReadCdcInfo(const RunnelInternalDefaults& v, const DocValue* value, CDCInfo* info) {
  const TagMap cdc(value->value.v_doc);
  int64_t version = 0;
  if (const int err = cdc.GetLong(v.ftopictagcdcinfoversion(), &version); err != 0) {
    VEKT_TRACE(Global, Err, "json record->src get cdcinfo version falied, err(%d)", err);
    return false;
  }
  info->set_version(static_cast<int32_t>(version));
  CDCDataType type = CDT_NONE;
  if (!ReadDataType(cdc, v.ftopictagcdcinfoprevdatatype(), true, &type)) return false;
  info->set_prevdatatype(type);
  if (!ReadDataType(cdc, v.ftopictagcdcinfonewdatatype(), false, &type)) return false;
  info->set_newdatatype(type);

  const DocValue* include = cdc.Find(v.ftopictagcdcinfoincludefields());
  if (include == nullptr) return true;
  std::vector<const DocValue*> families, qualifiers;
  (void)TagMap::Elements(include, &families);  // a value that is no array has no elements
  VEKT_TRACE(Global, Debug, "record->src: includeDataType(%d) famnum(%d)", info->newdatatype(),
             families.size());
  for (const DocValue* element : families) {
    const Document* map = MapOf(element);
    if (map == nullptr) return false;
    const TagMap field(map);
    Qualifier* qualifier = info->add_includefields();
    int64_t family = 0;
    if (const int err = field.GetLong(v.ftopictagcdcinfoincludefieldsfamily(), &family); err != 0) {
      VEKT_TRACE(Global, Err, "json record->src get cdcinfo includefamid falied, err(%d)", err);
      return false;
    }
    qualifier->set_family(static_cast<int32_t>(family));
    const DocValue* list = field.Find(v.ftopictagcdcinfoincludefieldsqualifers());
    // An entry without qualifiers is kept, with its family and an empty list.
    if (list == nullptr) continue;
    (void)TagMap::Elements(list, &qualifiers);
    VEKT_TRACE(Global, Debug, "record->src: famid(%d) qualnum(%d)", qualifier->family(),
               qualifiers.size());
    for (const DocValue* name : qualifiers) {
      if (!IsText(name)) return false;
      qualifier->add_qualifiers(std::string(name->Bytes().view()));
    }
  }
  return true;
}

}  // namespace

bool RunnelMetaDecoder::ExtractRunnelTopicMetaEntryTag(const DocValue* tag,
                                                       RunnelTopicMetaEntryTag* out) const {
  const Document* map = MapOf(tag);
  if (map == nullptr) return false;
  // The setters below run only for fields that are present, so what an earlier row left in `out`
  // must go first.
  out->Clear();
  const RunnelInternalDefaults& v = *mDef_;
  const TagMap in(map);

  // Without an upstream the families are not read, whatever the tag holds.
  if (const DocValue* upstream = in.Find(v.ftopictagupstreamdesc()); upstream != nullptr) {
    const Document* upstreamMap = MapOf(upstream);
    if (upstreamMap == nullptr) return false;
    ReadUpstream(v, TagMap(upstreamMap), out);
    bool done = false;
    // The family arrays lie beside upstreamDesc in the tag, not inside it, so they are read from
    // `in`.
    if (!ReadFamilies(v, in, out, &done)) return false;
    if (done) return true;
  }

  const DocValue* cdc = in.Find(v.ftopictagcdcinfo());
  if (cdc == nullptr) return true;
  // An absent cdcInfo is accepted, but one of another type fails the tag. ReadCdcInfo counts on
  // this test, as it takes v_doc without one of its own.
  if (MapOf(cdc) == nullptr) {
    VEKT_TRACE(Global, Err, "json record->src cdcinfo is not a doc, its type is %d", cdc->type);
    return false;
  }
  return ReadCdcInfo(v, cdc, out->mutable_cdcinfo());
}

bool RunnelMetaDecoder::ExtractRunnelTopicMetaEntryTag(const Document* topic,
                                                       RunnelTopicMetaEntryTag* out) const {
  const std::string& name = mDef_->ftopictag();
  const int slot = topic->FindElement(name.data(), static_cast<uint32_t>(name.size()));
  const DocKeyValue* node =
      slot < 0 ? nullptr : topic->GetKeyValueAtIndex(static_cast<uint32_t>(slot));
  return ExtractRunnelTopicMetaEntryTag(node != nullptr ? node->GetValue() : nullptr, out);
}

}  // namespace vekt::fs

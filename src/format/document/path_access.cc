// Reading and changing a tree by field path.

#include <algorithm>
#include <cstdio>

#include "format/document/path_walk.h"

namespace vekt::fs {
namespace {

enum Mark : unsigned { kCreated = 1, kUpdated = 2, kDeleted = 4, kWritten = kCreated | kUpdated };

// Turns on the times whose bits are given and leaves the others alone.
void SetMarks(TimeDescriptor* times, unsigned marks) {
  if (marks & kCreated) times->SetCreateTimeValid();
  if (marks & kUpdated) times->SetUpdateTimeValid();
  if (marks & kDeleted) times->SetDeleteTimeValid();
}

int FindByKey(const Document& doc, const PathSegment& segment) {
  return doc.FindElement(segment.name.data(), segment.name.size());
}

int FindByKeyOrPosition(const Document& doc, const PathSegment& segment) {
  if (!doc.IsArray()) return FindByKey(doc, segment);
  // WalkPath has already refused positions above INT32_MAX, and the lower clamp turns anything
  // below -1 into -1, so the cast to int cannot wrap into some valid slot.
  return doc.FindElement(static_cast<int>(std::max<int64_t>(ParseArrayPosition(segment.name), -1)));
}

int FindNothing(const Document&, const PathSegment&) { return -1; }

DocKeyValue* ChildAt(const Document& doc, int slot) {
  return slot < 0 ? nullptr : doc.GetKeyValueAtIndex(slot);
}

// Walks a path from a root that may have been read lazily, and reports a malformed one.
template <typename Visit>
int Walk(Document* top, JsonFieldNameParser* path, const char* failure, Visit visit) {
  // Children are looked up in the decoded tree, so decoding comes before the first step. Its error
  // is returned without the failure text, which is kept for bad paths.
  if (int err = top->EnsureFullyDecoded()) return err;
  // A visitor that stops early also gives 0, so a path that leads nowhere is not an error here;
  // callers notice it by what the visitor left behind.
  const int err = WalkPath(top, path, visit);
  if (err != 0) fputs(failure, stdout);
  return err;
}

constexpr const char* kResolveFailure = "Failed to parse the fieldname.\n";

// One step of a lookup: the child ends it, or must be the kind of container that the path says.
Document* Resolve(const Document& doc, const PathSegment& segment, DocKeyValue** found) {
  DocKeyValue* child = ChildAt(doc, FindByKeyOrPosition(doc, segment));
  if (segment.isLast()) *found = child;
  if (segment.isLast() || child == nullptr) return nullptr;
  // The kind of the next segment decides what this child must be: if an array step follows and the
  // child is a map, the lookup ends with nothing found.
  const FIELDTYPE wanted =
      segment.next == JsonFieldTypeArray ? FIELD_TYPE_ARRAY : FIELD_TYPE_DOCUMENT;
  return child->GetType() == wanted ? child->GetContainer() : nullptr;
}

// What the ways of storing a value differ in. The marks tell the reducer what a write means.
struct StorePolicy {
  int (*find)(const Document&, const PathSegment&);
  // Applied by Store, and only where the top of the walk is a root.
  unsigned rootMarks;
  unsigned leafMarks;
  // For containers that already exist on the way to the leaf. Policies that leave it out get 0 and
  // do not mark them.
  unsigned passedNodeMarks;
  unsigned newNodeMarks;
  unsigned newContainerMarks;
  bool replacesScalars;  // That the path runs through. Otherwise nothing is stored.
  const char* failure;
};

constexpr StorePolicy SetPolicy(unsigned rootMarks) {
  return {.find = FindByKeyOrPosition,
          .rootMarks = rootMarks,
          .leafMarks = kWritten,
          .passedNodeMarks = kWritten,
          .newNodeMarks = kWritten,
          .newContainerMarks = kWritten,
          .replacesScalars = true,
          .failure = "Failed to parse the fieldname\n"};
}
constexpr StorePolicy kSet = SetPolicy(kWritten | kDeleted);
// Differs from kSet only in not setting the root's delete time.
constexpr StorePolicy kAppend = SetPolicy(kWritten);
// Since nothing is ever found, adding a.b to a tree that has a appends a second a. The marks for
// passed nodes never come into play and stay 0.
constexpr StorePolicy kAdd{.find = FindNothing,
                           .rootMarks = kWritten,
                           .leafMarks = kWritten | kDeleted,
                           .newNodeMarks = kWritten,
                           .failure = "Failed to parse the fieldname 2\n"};
// Leaves a marked node in the tree instead of removing it. Missing nodes on the way are created,
// but a scalar there ends the walk with nothing stored at the leaf.
constexpr StorePolicy kMarkDeleted{.find = FindByKey,
                                   .rootMarks = kUpdated,
                                   .leafMarks = kUpdated | kDeleted,
                                   .newNodeMarks = kUpdated,
                                   .failure = "Failed to parse the fieldname\n"};

Document* StoreStep(Document* doc, const PathSegment& segment, DocValue* value,
                    const StorePolicy& policy) {
  // Each document on the path needs this, because a change further down alters the size of all
  // that enclose it.
  doc->InvalidateCachedSize();
  DocKeyValue* child = ChildAt(*doc, policy.find(*doc, segment));
  if (child != nullptr && !segment.isLast()) {
    if (Document* nested = child->GetContainer()) {
      SetMarks(child, policy.passedNodeMarks);
      return nested;
    }
    if (!policy.replacesScalars) return nullptr;
  }

  Arena* arena = doc->GetArena();
  Document* nested = nullptr;
  if (!segment.isLast()) {
    nested = Document::Alloc(arena, false, segment.next == JsonFieldTypeArray);
    SetMarks(nested, policy.newContainerMarks);
    // Only the local pointer changes. The lambda in Store still holds the caller's value and
    // passes it again for the next segment.
    value = DocValue::Alloc(arena);
    value->SetContainer(nested);
  }
  if (child == nullptr) {
    child = DocKeyValue::Alloc(arena, doc->IsArray());
    doc->AppendElement(child, segment.next != JsonFieldTypeArray);
  }
  // A child that was found keeps its slot and has its value replaced; this is how a scalar on the
  // path becomes a container.
  child->SetKeyValue(segment.name.data(), segment.name.size(), value);
  SetMarks(child, segment.isLast() ? policy.leafMarks : policy.newNodeMarks);
  return nested;
}

int Store(Document* top, JsonFieldNameParser* path, DocValue* value, const StorePolicy& policy) {
  if (top->IsRoot()) SetMarks(top, policy.rootMarks);
  return Walk(top, path, policy.failure, [&](Document* doc, const PathSegment& segment) {
    return StoreStep(doc, segment, value, policy);
  });
}

// A body that does not decode fails the write of the tree that it joins.
void MakeNested(Document* document) {
  (void)document->EnsureFullyDecoded();
  document->SetIsRoot(false);
}

// Builds a complete array first and then stores it as one value, so an array already at the path
// is replaced under both policies, not extended. A count of 0 stores an empty array.
template <typename Value>
void StoreArray(Document* top, StringRef path, Value** values, int count,
                const StorePolicy& policy) {
  Arena* arena = top->GetArena();
  Document* array = Document::Alloc(arena, false, true);
  for (int i = 0; i < count; ++i) {
    DocKeyValue* element = DocKeyValue::Alloc(arena, true);
    element->SetArrayKeyValue(ArrayIndexDescriptor::Alloc(arena),
                              static_cast<DocValue*>(values[i]));
    element->GetArrayIndexDescriptor()->SetAssocIndexWithAbsIndex(i);
    if (Document* nested = element->GetContainer()) MakeNested(nested);
    SetMarks(element, kWritten);
    array->AppendElement(element, false);
  }
  JsonFieldNameParser parser(path);
  Store(top, &parser, array->AsDocValue(), policy);
}

// Stores a new value at `path` and returns it for the caller to fill.
DocValue* StoreNew(Document* top, StringRef path) {
  // Callers fill the value after it is linked, which relies on the tree holding this very object.
  // If the path is malformed, the value is still returned and simply belongs to no tree, so
  // callers need no null check.
  DocValue* value = DocValue::Alloc(top->GetArena());
  top->set(path, value);
  return value;
}

// The type must match exactly, with no widening. A missing field and one of another type both give
// EINVAL and leave `out` untouched.
template <typename T>
int Fetch(Document* top, StringRef path, FIELDTYPE type, T DocValue::Payload::*member, T* out) {
  const DocValue* found = top->getValue(path);
  if (found == nullptr || found->type != type) return EINVAL;
  *out = found->value.*member;
  return 0;
}

template <typename T>
T* FetchPointer(Document* top, StringRef path, FIELDTYPE type, T* DocValue::Payload::*member) {
  T* pointer = nullptr;
  Fetch(top, path, type, member, &pointer);
  return pointer;
}

}  // namespace

DocKeyValue* Document::GetKeyValueAtPath(const char* path, uint32_t len) {
  JsonFieldNameParser parser(StringRef(path, len));
  DocKeyValue* found = nullptr;
  Walk(this, &parser, kResolveFailure,
       [&](Document* doc, const PathSegment& segment) { return Resolve(*doc, segment, &found); });
  return found;
}

DocValue* Document::GetValueAtPath(const char* path, uint32_t len) {
  JsonFieldNameParser parser(StringRef(path, len));
  DocKeyValue* found = nullptr;
  DocValue* array = nullptr;
  Walk(this, &parser, kResolveFailure, [&](Document* doc, const PathSegment& segment) -> Document* {
    if (!segment.isEntireArray()) {
      // Inside an array only a bracketed segment counts here, so a[0] finds the element and a.0
      // finds nothing.
      return doc->IsArray() && !segment.inBrackets ? nullptr : Resolve(*doc, segment, &found);
    }
    if (segment.isLast()) {
      // The result is the array's own value and not that of one child, so it is kept apart from
      // `found`.
      array = doc->AsDocValue();
    } else {
      printf("Array IN() was used followed by subfield.\n");
    }
    return nullptr;
  });
  return found != nullptr ? found->GetValue() : array;
}

void Document::createOrInsertElement(JsonFieldNameParser* path, DocValue* value,
                                     SetOrAppend operation) {
  Store(this, path, value, operation == SET ? kSet : kAppend);
}

int Document::AddElement(JsonFieldNameParser* path, DocValue* value) {
  return Store(this, path, value, kAdd);
}

void Document::setDelete(JsonFieldNameParser* path, DocValue* value) {
  Store(this, path, value, kMarkDeleted);
}

void Document::setDelete(StringRef path) {
  JsonFieldNameParser parser(path);
  DocValue* null = DocValue::Alloc(arena_);
  null->SetNull();
  setDelete(&parser, null);
}

// Takes the child out of the tree and leaves no mark, unlike setDelete. A missing path is not an
// error and gives 0.
int Document::DeleteElement(JsonFieldNameParser* path) {
  return Walk(this, path, "Failed to parse the fieldname in delete\n",
              [](Document* doc, const PathSegment& segment) -> Document* {
                const int slot = FindByKeyOrPosition(*doc, segment);
                if (slot < 0) return nullptr;
                doc->InvalidateCachedSize();
                if (!segment.isLast()) return doc->GetKeyValueAtIndex(slot)->GetContainer();
                doc->RemoveChild(slot);
                return nullptr;
              });
}

int Document::deleteField(StringRef path) {
  JsonFieldNameParser parser(path);
  return DeleteElement(&parser);
}

void Document::set(StringRef path, DocValue* value) {
  JsonFieldNameParser parser(path);
  createOrInsertElement(&parser, value, SET);
}

void Document::set(StringRef path, const uint8_t* bytes, uint32_t len) {
  StoreNew(this, path)->SetBinary(arena_, bytes, len);
}
// The C++ type of the argument picks the stored type, and Fetch asks for that same type: a number
// set as int16_t cannot be read with getLong.
void Document::set(StringRef path, int8_t number) { StoreNew(this, path)->SetInt8(number); }
void Document::set(StringRef path, int16_t number) { StoreNew(this, path)->SetInt16(number); }
void Document::set(StringRef path, int64_t number) { StoreNew(this, path)->SetInt64(number); }
void Document::set(StringRef path, bool flag) { StoreNew(this, path)->SetBool(flag); }
void Document::set(StringRef path, StringRef text) { StoreNew(this, path)->SetUtf8(arena_, text); }

void Document::set(StringRef path, Document* document) {
  MakeNested(document);
  StoreNew(this, path)->SetContainer(document);
}

void Document::setArray(StringRef path, JsonValue** values, int count) {
  StoreArray(this, path, values, count, kSet);
}
void Document::setArray(StringRef path, DocValue** values, int count) {
  StoreArray(this, path, values, count, kSet);
}
void Document::appendArray(StringRef path, JsonValue** values, int count) {
  StoreArray(this, path, values, count, kAppend);
}
void Document::appendArray(StringRef path, DocValue** values, int count) {
  StoreArray(this, path, values, count, kAppend);
}

BinaryValue* Document::getBytes(StringRef path) {
  return FetchPointer(this, path, FIELD_TYPE_BINARY, &DocValue::Payload::v_binary);
}
StringValue* Document::getString(StringRef path) {
  return FetchPointer(this, path, FIELD_TYPE_UTF8, &DocValue::Payload::v_utf8);
}
Document* Document::getArrayDoc(StringRef path) {
  return FetchPointer(this, path, FIELD_TYPE_ARRAY, &DocValue::Payload::v_doc);
}
int Document::getLong(StringRef path, int64_t* number) {
  return Fetch(this, path, FIELD_TYPE_INT64, &DocValue::Payload::v_int64, number);
}
int Document::getInt8(StringRef path, int8_t* number) {
  return Fetch(this, path, FIELD_TYPE_INT8, &DocValue::Payload::v_int8, number);
}
int Document::getBoolean(StringRef path, bool* flag) {
  return Fetch(this, path, FIELD_TYPE_BOOL, &DocValue::Payload::v_bool, flag);
}

int Document::getArraySize(StringRef path, int* size) {
  const Document* array = getArrayDoc(path);
  if (array == nullptr) return EINVAL;
  *size = static_cast<int>(array->NumChild());
  return 0;
}

}  // namespace vekt::fs

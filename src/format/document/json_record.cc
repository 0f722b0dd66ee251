/*
 * Guards a document behind the record interface: a call goes through only if there is a document
 * and, for access by path, the path is not empty. Setters drop other calls silently, getters
 * answer null or EINVAL. Records nest through their documents: storing a record as a value leaves
 * a pointer to it in its document, and looking up the record of that value follows the pointer
 * back. Arrays are handed out as a list of element pointers built in the record's arena.
 */
#include "format/document/json_record.h"

#include <cerrno>

#include "base/arena.h"
#include "format/document/doc_key_value.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"

namespace vekt::fs {

// The key is referred to, not copied, so its bytes must outlive the record. With init but no arena
// there is no document, and the record acts as an empty one.
JsonRecord::JsonRecord(const char* key, size_t keyLen, Arena* arena, bool isRoot, bool isArray,
                       bool init)
    : rowkey_(key, keyLen) {
  userArena_ = arena;
  if (init && arena != nullptr) jsonDoc_ = Document::Alloc(arena, isRoot, isArray);
}

JsonRecord* JsonRecord::GetJsonRecordfromValue(JsonValue* value, Arena* arena) {
  if (value == nullptr || value->GetType() != FIELD_TYPE_DOCUMENT) return nullptr;
  // Neither this cast nor the one of the context below is checked: the value must hold a Document,
  // and its context must be a JsonRecord, which is what set stores there.
  auto* doc = static_cast<Document*>(value->GetDocument());
  if (doc == nullptr) return nullptr;
  if (doc->getJsonCtx() != nullptr) return static_cast<JsonRecord*>(doc->getJsonCtx());
  if (arena == nullptr) return nullptr;
  // Placed in the arena, so it must not be deleted. As the document is not told of the view, the
  // next call makes another one on the same document.
  auto* record = new (arena->AllocateAligned(sizeof(JsonRecord)))
      JsonRecord(nullptr, 0, arena, false, false, false);
  record->setDocument(doc);
  return record;
}

uint64_t JsonRecord::getTimeStamp() { return jsonDoc_ != nullptr ? jsonDoc_->getTimeStamp() : 0; }

void JsonRecord::set(StringRef path, const uint8_t* bytes, uint32_t len) {
  if (Usable(path)) jsonDoc_->set(path, bytes, len);
}
void JsonRecord::set(StringRef path, int8_t number) {
  if (Usable(path)) jsonDoc_->set(path, number);
}
void JsonRecord::set(StringRef path, int16_t number) {
  if (Usable(path)) jsonDoc_->set(path, number);
}
void JsonRecord::set(StringRef path, int64_t number) {
  if (Usable(path)) jsonDoc_->setInt64(path, number);
}
void JsonRecord::set(StringRef path, bool flag) {
  if (Usable(path)) jsonDoc_->set(path, flag);
}
void JsonRecord::set(StringRef path, const std::string& text) {
  if (Usable(path)) jsonDoc_->set(path, text);
}
void JsonRecord::set(StringRef path, StringRef text) {
  if (Usable(path)) jsonDoc_->set(path, text);
}

void JsonRecord::set(StringRef path, JsonRecordBase* record) {
  auto* sub = dynamic_cast<JsonRecord*>(record);
  // A null record ends here too, since the cast of null is null.
  if (!Usable(path) || sub == nullptr || sub->jsonDoc_ == nullptr) return;
  // Lets GetJsonRecordfromValue return this very record for the stored map instead of a new view.
  // The document keeps a bare pointer, so the record must live as long as it can be looked up.
  sub->jsonDoc_->setJsonCtx(sub);
  jsonDoc_->set(path, sub->jsonDoc_);
}

void JsonRecord::setArray(StringRef path, JsonValue** values, int count) {
  if (Usable(path)) jsonDoc_->setArray(path, values, count);
}

JsonValue* JsonRecord::getValue(StringRef path) {
  return Usable(path) ? jsonDoc_->getValue(path) : nullptr;
}
BinaryValue* JsonRecord::getBytes(StringRef path) {
  return Usable(path) ? jsonDoc_->getBytes(path) : nullptr;
}
StringValue* JsonRecord::getString(StringRef path) {
  return Usable(path) ? jsonDoc_->getString(path) : nullptr;
}
int JsonRecord::getLong(StringRef path, int64_t* number) {
  return Usable(path) ? jsonDoc_->getLong(path, number) : EINVAL;
}
int JsonRecord::getBoolean(StringRef path, bool* flag) {
  return Usable(path) ? jsonDoc_->getBoolean(path, flag) : EINVAL;
}
int JsonRecord::getArraySize(StringRef path, int* size) {
  return Usable(path) ? jsonDoc_->getArraySize(path, size) : EINVAL;
}

// Does not test the document itself: callers must have checked Usable first.
JsonValue** JsonRecord::Elements(StringRef path, int count) {
  const Document* array = jsonDoc_->getArrayDoc(path);
  if (array == nullptr || userArena_ == nullptr || count < 0) return nullptr;
  // One slot even for no elements: an arena hands out null for zero bytes.
  const size_t slots = count == 0 ? 1 : static_cast<size_t>(count);
  auto** out =
      reinterpret_cast<JsonValue**>(userArena_->AllocateAligned(slots * sizeof(JsonValue*)));
  // With a count of 0 this is the only slot, and it stays null.
  out[0] = nullptr;
  for (int i = 0; i < count && static_cast<uint32_t>(i) < array->NumChild(); ++i) {
    const DocKeyValue* element = array->GetKeyValueAtIndex(static_cast<uint32_t>(i));
    out[i] = element != nullptr ? element->GetValue() : nullptr;
  }
  return out;
}

JsonValue** JsonRecord::getArray(StringRef path) {
  if (!Usable(path)) return nullptr;
  int count = 0;
  if (getArraySize(path, &count) != 0) return nullptr;
  return Elements(path, count);
}

JsonValue** JsonRecord::getArrayAndSize(StringRef path, int* size) {
  if (!Usable(path)) return nullptr;
  int count = 0;
  if (jsonDoc_->getArraySize(path, &count) != 0) return nullptr;
  JsonValue** out = Elements(path, count);
  // On failure the caller's size is left as it was.
  if (out != nullptr) *size = count;
  return out;
}

int JsonRecord::deleteField(StringRef path) {
  if (jsonDoc_ == nullptr) return EINVAL;
  // Tests the pointer as well as the size: an empty path that does point somewhere goes on to the
  // document and does not delete everything. That is why Usable is not asked here.
  if (path.data() == nullptr && path.size() == 0) {
    jsonDoc_->SetDeleteTimeValid();  // Time 1, uniquifier 0.
    return 0;
  }
  return jsonDoc_->deleteField(path);
}

void JsonRecord::destroy() {
  if (jsonDoc_ != nullptr) jsonDoc_->destroy();
}

void JsonRecord::print(bool detail) {
  if (jsonDoc_ != nullptr) jsonDoc_->print(detail);
}

}  // namespace vekt::fs

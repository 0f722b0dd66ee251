// A document together with the key of its row: the record that the document API hands to its
// users. Accessors check the path and pass the call to the document. Nothing handed out is the
// caller's to free: values live in the document's arena, the arrays of getArray and
// getArrayAndSize in the record's. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_ref.h"
#include "format/document/json_record_base.h"
#include "vekt/export.h"

namespace vekt::fs {

class Arena;
class Document;

class VEKT_EXPORT JsonRecord final : public JsonRecordBase {
 public:
  // With `init`, a fresh document (a root and an array as the flags say) from `arena`; without,
  // the document comes later through setDocument.
  JsonRecord(const char* key, size_t keyLen, Arena* arena, bool isRoot, bool isArray, bool init);

  // The record of a map value: the one already attached to its document, else a new view made on
  // `arena`, not attached. Null for a value that is not a map, or when a view is needed and there
  // is no arena.
  static JsonRecord* GetJsonRecordfromValue(JsonValue* value, Arena* arena);

  void setDocument(Document* doc) { jsonDoc_ = doc; }
  Document* getDocument() const { return jsonDoc_; }
  StringRef rowKey() const { return rowkey_; }
  Arena* arena() const { return userArena_; }

  // A record without a document answers as for a missing field and changes nothing. So does an
  // empty path, except that deleteField of a path with no data marks the whole document deleted.
  uint64_t getTimeStamp() override;
  void set(StringRef path, const uint8_t* bytes, uint32_t len) override;
  void set(StringRef path, int8_t number) override;
  void set(StringRef path, int16_t number) override;
  void set(StringRef path, int64_t number) override;
  void set(StringRef path, bool flag) override;
  void set(StringRef path, const std::string& text) override;
  void set(StringRef path, StringRef text) override;
  // `record` must be a JsonRecord with a document; anything else is ignored.
  void set(StringRef path, JsonRecordBase* record) override;
  void setArray(StringRef path, JsonValue** values, int count) override;
  using JsonRecordBase::set;

  JsonValue* getValue(StringRef path) override;
  BinaryValue* getBytes(StringRef path) override;
  StringValue* getString(StringRef path) override;
  [[nodiscard]] int getLong(StringRef path, int64_t* number) override;
  [[nodiscard]] int getBoolean(StringRef path, bool* flag) override;
  [[nodiscard]] int getArraySize(StringRef path, int* size) override;
  // One slot per element, empty slots null; a zero-element array is still a non-null array.
  JsonValue** getArray(StringRef path) override;
  JsonValue** getArrayAndSize(StringRef path, int* size) override;

  [[nodiscard]] int deleteField(StringRef path) override;
  void destroy() override;
  void print(bool detail) override;

 private:
  bool Usable(StringRef path) const { return jsonDoc_ != nullptr && !path.empty(); }
  // The elements of the array at `path`, of which there are `count`.
  JsonValue** Elements(StringRef path, int count);

  StringRef rowkey_;
  Document* jsonDoc_ = nullptr;
};

}  // namespace vekt::fs

// The abstract record and value that the table and stream interfaces hand to their users.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_ref.h"
#include "format/document/field_type.h"
#include "vekt/export.h"

namespace vekt::fs {

class Arena;
class JsonRecordBase;

// Setters refer to the caller's bytes. A getter must fit the type: ask GetType first.
class VEKT_EXPORT JsonValue {
 public:
  virtual ~JsonValue() = default;

  virtual void Init() = 0;
  virtual bool IsArray() const = 0;
  virtual bool IsDocument() const = 0;  // A map or an array.
  virtual FIELDTYPE GetType() const = 0;

  virtual void SetInt64(int64_t number) = 0;
  virtual void SetUtf8(Arena* arena, const std::string& text) = 0;
  virtual void SetUtf8(Arena* arena, StringRef text) = 0;
  virtual void SetBinary(Arena* arena, const uint8_t* bytes, uint32_t len) = 0;
  virtual void SetArray(JsonRecordBase* document) = 0;
  virtual void SetDocument(JsonRecordBase* document) = 0;
  virtual void SetBool(bool flag) = 0;

  virtual int64_t INT64Value() const = 0;  // Of an integer of any width.
  virtual bool BoolValue() const = 0;
  virtual void GetStringValue(StringValue& out) const = 0;
  virtual void GetBinaryValue(BinaryValue& out) const = 0;
  virtual JsonRecordBase* GetDocument() const = 0;

  FIELDTYPE type = FIELD_TYPE_EOD;
};

// Setters create the maps and arrays that the path runs through, and refer to the bytes of the path
// and of the value. Getters convert nothing: a missing field or another type is null or EINVAL.
class VEKT_EXPORT JsonRecordBase {
 public:
  virtual ~JsonRecordBase() = default;

  virtual uint64_t getTimeStamp() = 0;

  virtual void set(StringRef path, const uint8_t* bytes, uint32_t len) = 0;
  virtual void set(StringRef path, int8_t number) = 0;
  virtual void set(StringRef path, int16_t number) = 0;
  virtual void set(StringRef path, int64_t number) = 0;
  virtual void set(StringRef path, bool flag) = 0;
  virtual void set(StringRef path, const std::string& text) = 0;
  virtual void set(StringRef path, StringRef text) = 0;
  virtual void set(StringRef path, JsonRecordBase* record) = 0;
  virtual void setArray(StringRef path, JsonValue** values, int count) = 0;
  // Without this, a literal would be stored as true.
  void set(StringRef path, const char* text) { set(path, StringRef(text)); }

  virtual JsonValue* getValue(StringRef path) = 0;
  virtual BinaryValue* getBytes(StringRef path) = 0;
  virtual StringValue* getString(StringRef path) = 0;
  [[nodiscard]] virtual int getLong(StringRef path, int64_t* number) = 0;
  [[nodiscard]] virtual int getBoolean(StringRef path, bool* flag) = 0;
  [[nodiscard]] virtual int getArraySize(StringRef path, int* size) = 0;
  virtual JsonValue** getArray(StringRef path) = 0;
  virtual JsonValue** getArrayAndSize(StringRef path, int* size) = 0;

  [[nodiscard]] virtual int deleteField(StringRef path) = 0;
  virtual void destroy() = 0;
  virtual void print(bool detail) = 0;

  Arena* userArena_ = nullptr;
};

}  // namespace vekt::fs

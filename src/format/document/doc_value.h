#pragma once

#include "format/document/json_record_base.h"
#include "format/in_arena.h"

namespace vekt::fs {

class Document;

// A typed value in an arena. Only CopyToArena copies the bytes that it refers to.
class VEKT_EXPORT DocValue final : public JsonValue {
 public:
  union Payload {
    int64_t v_int64;
    bool v_bool;
    StringValue* v_utf8;
    int8_t v_int8;
    int16_t v_int16;
    int32_t v_int32;
    float v_float;
    double v_double;
    DecimalValue* v_decimal;
    int64_t v_date;
    int64_t v_time;
    int64_t v_timestamp;
    int64_t v_interval;
    BinaryValue* v_binary;
    Document* v_doc;
  };

  static DocValue* Alloc(Arena* arena) { return NewInArena<DocValue>(arena); }
  static DecimalValue* AllocDecimalValue(Arena* arena) { return NewInArena<DecimalValue>(arena); }
  // Records that refer to the caller's bytes; the first two refer to none yet.
  static StringValue* AllocStringValue(Arena* arena) { return NewInArena<StringValue>(arena); }
  static BinaryValue* AllocBinaryValue(Arena* arena) { return NewInArena<BinaryValue>(arena); }
  static StringValue* AllocAndInitStringValue(Arena* arena, const uint8_t* bytes, uint32_t len) {
    return NewInArena<StringValue>(arena, StringValue{bytes, len});
  }
  static BinaryValue* AllocAndInitBinaryValue(Arena* arena, const uint8_t* bytes, uint32_t len) {
    return AllocAndInitStringValue(arena, bytes, len);
  }

  void Init() override { type = FIELD_TYPE_EOD; }
  FIELDTYPE GetType() const override { return type; }
  bool IsArray() const override { return type == FIELD_TYPE_ARRAY; }
  bool IsDocument() const override { return type == FIELD_TYPE_DOCUMENT || IsArray(); }
  bool IsInteger() const { return type >= FIELD_TYPE_INT8 && type <= FIELD_TYPE_INT64; }
  bool IsNumber() const { return type >= FIELD_TYPE_INT8 && type <= FIELD_TYPE_DOUBLE; }
  bool IsDecimal() const { return type == FIELD_TYPE_DECIMAL; }
  bool IsComparable() const { return type >= FIELD_TYPE_BOOL && type <= FIELD_TYPE_BINARY; }

  void SetNull() { type = FIELD_TYPE_NULL; }
  void SetBool(bool flag) override { Become(FIELD_TYPE_BOOL).v_bool = flag; }
  void SetInt8(int8_t number) { Become(FIELD_TYPE_INT8).v_int8 = number; }
  void SetInt16(int16_t number) { Become(FIELD_TYPE_INT16).v_int16 = number; }
  void SetInt32(int32_t number) { Become(FIELD_TYPE_INT32).v_int32 = number; }
  void SetInt64(int64_t number) override { Become(FIELD_TYPE_INT64).v_int64 = number; }
  void SetFloat(float number) { Become(FIELD_TYPE_FLOAT).v_float = number; }
  void SetDouble(double number) { Become(FIELD_TYPE_DOUBLE).v_double = number; }
  void SetDecimal(DecimalValue* number) { Become(FIELD_TYPE_DECIMAL).v_decimal = number; }
  void SetDate(int64_t days) { Become(FIELD_TYPE_DATE).v_date = days; }
  void SetTime(int64_t millis) { Become(FIELD_TYPE_TIME).v_time = millis; }
  void SetTimestamp(int64_t millis) { Become(FIELD_TYPE_TIMESTAMP).v_timestamp = millis; }
  void SetInterval(int64_t count) { Become(FIELD_TYPE_INTERVAL).v_interval = count; }
  void SetUtf8(StringValue* text) { Become(FIELD_TYPE_UTF8).v_utf8 = text; }
  void SetUtf8(Arena* arena, const std::string& text) override { SetUtf8(arena, StringRef(text)); }
  void SetUtf8(Arena* arena, StringRef text) override;
  void SetBinary(BinaryValue* bytes) { Become(FIELD_TYPE_BINARY).v_binary = bytes; }
  void SetBinary(Arena* arena, const uint8_t* bytes, uint32_t len) override {
    SetBinary(AllocAndInitStringValue(arena, bytes, len));
  }
  void SetDocument(Document* map) { Become(FIELD_TYPE_DOCUMENT).v_doc = map; }
  void SetArray(Document* array) { Become(FIELD_TYPE_ARRAY).v_doc = array; }
  // The record must be a Document.
  void SetDocument(JsonRecordBase* map) override;
  void SetArray(JsonRecordBase* array) override;
  // A map or an array, whichever `document` is.
  void SetContainer(Document* document);

  bool BoolValue() const override { return As(FIELD_TYPE_BOOL).v_bool; }
  int64_t INT64Value() const override;
  double DoubleValue() const;  // Of any number.
  int64_t DateValue() const { return As(FIELD_TYPE_DATE).v_date; }
  int64_t TimeValue() const { return As(FIELD_TYPE_TIME).v_time; }
  int64_t TimestampValue() const { return As(FIELD_TYPE_TIMESTAMP).v_timestamp; }
  void GetStringValue(StringValue& out) const override { out = *As(FIELD_TYPE_UTF8).v_utf8; }
  void GetBinaryValue(BinaryValue& out) const override { out = *As(FIELD_TYPE_BINARY).v_binary; }
  StringRef Bytes() const;  // Of a string or a byte string.
  JsonRecordBase* GetDocument() const override;

  DocValue* CopyToArena(Arena* arena) const;

  // Numbers compare with numbers, other comparable types only with themselves, and all with null.
  bool IsComparableTo(const DocValue* other) const;
  // Requires IsComparableTo. Only the sign of the result counts; a null `other` sorts first.
  int CompareTo(const DocValue* other) const;
  int CompareNumber(const DocValue* other) const;  // 0 if either is NaN.
  int CompareDecimal(const DocValue* other) const;
  // Numbers are equal by value, whatever their types; NaN equals only NaN.
  bool Equals(const DocValue* other) const;
  bool StronglyEquals(const DocValue* other) const { return Equals(other) && type == other->type; }

  OPTYPE opType = OP_NONE;
  Payload value = {};

 private:
  Payload& Become(FIELDTYPE newType) {
    type = newType;
    return value;
  }
  const Payload& As(FIELDTYPE expected) const;
};

inline JsonValue* JsonValueAlloc(Arena* arena) { return DocValue::Alloc(arena); }

}  // namespace vekt::fs

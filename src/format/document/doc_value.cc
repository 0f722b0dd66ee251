/*
 * Holds, copies and compares one typed value, a type tag beside a union payload. The readers check
 * the tag before they touch the union, since the wrong member would yield meaningless bits. Equals
 * and CompareTo both rely on CompareNumber, so numeric order and equality agree except on NaN.
 * Nested documents are handed to Document, which compares its children's values with the methods
 * here.
 */
#include "format/document/doc_value.h"

#include <cmath>

#include "base/check.h"
#include "format/document/decimal.h"
#include "format/document/document.h"

namespace vekt::fs {
namespace {

template <typename T>
int ThreeWay(T a, T b) {
  // Two comparisons instead of a subtraction, which could overflow for int64_t; a NaN makes both
  // false and so gives 0.
  return (a > b) - (a < b);
}

bool HoldsBytes(FIELDTYPE type) { return type == FIELD_TYPE_UTF8 || type == FIELD_TYPE_BINARY; }

}  // namespace

void DocValue::SetUtf8(Arena* arena, StringRef text) {
  SetUtf8(
      AllocAndInitStringValue(arena, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The cast picks the Document overload; without it this method would call itself without end.
void DocValue::SetDocument(JsonRecordBase* map) { SetDocument(static_cast<Document*>(map)); }

void DocValue::SetArray(JsonRecordBase* array) { SetArray(static_cast<Document*>(array)); }

void DocValue::SetContainer(Document* document) {
  Become(document->IsArray() ? FIELD_TYPE_ARRAY : FIELD_TYPE_DOCUMENT).v_doc = document;
}

const DocValue::Payload& DocValue::As(FIELDTYPE expected) const {
  VEKT_CHECK(type == expected);
  return value;
}

int64_t DocValue::INT64Value() const {
  if (type == FIELD_TYPE_INT8) return value.v_int8;
  if (type == FIELD_TYPE_INT16) return value.v_int16;
  if (type == FIELD_TYPE_INT32) return value.v_int32;
  return As(FIELD_TYPE_INT64).v_int64;
}

double DocValue::DoubleValue() const {
  if (type == FIELD_TYPE_FLOAT) return value.v_float;
  if (type == FIELD_TYPE_DOUBLE) return value.v_double;
  return static_cast<double>(INT64Value());
}

StringRef DocValue::Bytes() const {
  VEKT_CHECK(HoldsBytes(type));
  return {reinterpret_cast<const char*>(value.v_utf8->data), value.v_utf8->len};
}

JsonRecordBase* DocValue::GetDocument() const {
  VEKT_CHECK(IsDocument());
  return value.v_doc;
}

DocValue* DocValue::CopyToArena(Arena* arena) const {
  // The plain copy is enough for scalars; the branches below replace pointers that would still
  // lead to the source's memory.
  auto* copy = NewInArena<DocValue>(arena, *this);
  if (HoldsBytes(type)) {
    const auto [data, len] = *value.v_utf8;
    copy->value.v_utf8 = AllocAndInitStringValue(arena, CopyBytesToArena(arena, data, len), len);
  } else if (IsDecimal()) {
    auto* decimal = NewInArena<DecimalValue>(arena, *value.v_decimal);
    decimal->data = CopyBytesToArena(arena, decimal->data, decimal->len);
    copy->value.v_decimal = decimal;
  } else if (IsDocument()) {
    copy->value.v_doc = value.v_doc->CopyToArena(arena);
  }
  return copy;
}

bool DocValue::IsComparableTo(const DocValue* other) const {
  if (!IsComparable()) return false;
  return other == nullptr || other->type == type || (IsNumber() && other->IsNumber());
}

int DocValue::CompareTo(const DocValue* other) const {
  if (other == nullptr) return 1;
  VEKT_CHECK(IsComparableTo(other));
  if (IsNumber()) return CompareNumber(other);
  if (IsDecimal()) return CompareDecimal(other);
  if (HoldsBytes(type)) return Bytes().cmp(other->Bytes());
  if (type == FIELD_TYPE_BOOL) return ThreeWay(value.v_bool, other->value.v_bool);
  // v_date, v_time, v_timestamp and v_interval are int64_t members of the same union, so reading
  // v_int64 serves each of them.
  return ThreeWay(value.v_int64, other->value.v_int64);
}

int DocValue::CompareNumber(const DocValue* other) const {
  // Integers are not widened to double, which would lose digits: 9007199254740993 and
  // 9007199254740992 differ here, but as doubles both are 9007199254740992.
  if (IsInteger() && other->IsInteger()) return ThreeWay(INT64Value(), other->INT64Value());
  return ThreeWay(DoubleValue(), other->DoubleValue());
}

int DocValue::CompareDecimal(const DocValue* other) const {
  const Decimal theirs(other->As(FIELD_TYPE_DECIMAL).v_decimal);
  return Decimal(As(FIELD_TYPE_DECIMAL).v_decimal).CompareTo(&theirs);
}

bool DocValue::Equals(const DocValue* other) const {
  if (other == nullptr) return false;
  if (IsNumber()) {
    // CompareNumber gives 0 for NaN against 5, so the isnan test is what keeps them unequal; NaN
    // against NaN passes both.
    return other->IsNumber() && CompareNumber(other) == 0 &&
           std::isnan(DoubleValue()) == std::isnan(other->DoubleValue());
  }
  if (type != other->type) return false;
  if (IsDocument()) return value.v_doc->Equals(other->value.v_doc);
  if (HoldsBytes(type)) {
    const StringRef ours = Bytes();
    const StringRef theirs = other->Bytes();
    if (ours.data() == nullptr || theirs.data() == nullptr) return ours.empty() && theirs.empty();
  }
  // Two values of one type outside the comparable range, which CompareTo would reject, are equal
  // by type alone.
  return !IsComparable() || CompareTo(other) == 0;
}

}  // namespace vekt::fs

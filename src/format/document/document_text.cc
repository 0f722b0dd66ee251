// The diagnostic text of a tree.

#include "format/document/diagnostic_text.h"
#include "format/document/document.h"
#include "format/document/record_layout.h"

namespace vekt::fs {
namespace {

// A child is begun only with this many bytes left; with less, the text ends there, without the
// closing brace.
constexpr uint32_t kRoomForChild = 128;

void AppendTime(DiagnosticText& text, const char* label, const TimeAndUniq* time, const char* end) {
  text.Append("%s:%s%s", label, HexTime(*time).text, end);
}

void AppendTimes(DiagnosticText& text, const TimeDescriptor& times, const char* afterUpdate) {
  AppendTime(text, "ct", times.GetCreateTime(), ", ");
  AppendTime(text, "ut", times.GetUpdateTime(), afterUpdate);
  AppendTime(text, "dt", times.GetDeleteTime(), ", ");
}

// An element without an associative index adds nothing to the text.
void AppendIndex(DiagnosticText& text, const ArrayIndexDescriptor& index, bool detail) {
  if (!index.IsAssociative()) return;
  if (detail) {
    text.Append("arrayindex type:%u, ", index.GetIndexType());
    AppendTime(text, "time", index.GetAssocTimestamp(), " ");
  }
  text.Append("uniqsize:%zu, uniq %x ", index.GetAssocIndexUniq().size(), AssocUniqNumber(index));
}

void AppendScalar(DiagnosticText& text, const DocValue& scalar) {
  const DocValue::Payload& value = scalar.value;
  // Integers are taken out first and printed whole; the other numbers go through DoubleValue, and
  // the switch sees what is left. Strings, binaries and decimals give their lengths, not their
  // bytes.
  if (scalar.IsInteger()) return text.Append("value: %ld ", scalar.INT64Value());
  if (scalar.IsNumber()) return text.Append("value: %f ", scalar.DoubleValue());
  switch (scalar.type) {
    case FIELD_TYPE_NULL:
      return text.Append("value:NULL ");
    case FIELD_TYPE_BOOL:
      return text.Append("value: %u", value.v_bool);
    case FIELD_TYPE_TIMESTAMP:
      return text.Append("value: %ld ", value.v_timestamp);
    case FIELD_TYPE_DATE:
    case FIELD_TYPE_TIME:
    case FIELD_TYPE_INTERVAL:
      return text.Append("value: %lx ", value.v_int64);
    case FIELD_TYPE_UTF8:
      return text.Append("value:strsize %u, ", value.v_utf8->len);
    case FIELD_TYPE_BINARY:
      return text.Append("value:binary size %u, ", value.v_binary->len);
    case FIELD_TYPE_DECIMAL:
      return text.Append("value: decimal precision %d, scale %d, len %d ",
                         value.v_decimal->precision, value.v_decimal->scale, value.v_decimal->len);
    default:
      printf(kInvalidTypeText, scalar.type);
  }
}

}  // namespace

// The nested call gets the same buffer and offset, so the offset is the one cursor of the whole
// tree and each level goes on where the one before stopped.
void DocKeyValue::ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const {
  DiagnosticText text(buf, len, offset);
  if (!text.HasRoomToBegin()) return;
  if (detail) AppendTimes(text, times(), ", ");
  text.Append("type %u, keysize %u, valuesize %u, ", GetType(), keySize_, valueSize_);
  if (isArrayElement_) {
    AppendIndex(text, *arrayIndexDescriptor_, detail);
  } else {
    // The precision bounds the print to keySize_ bytes, because a key stored in a record has no
    // terminator behind it.
    text.Append("order %u, key:%.*s, ", orderOfField_, static_cast<int>(keySize_),
                keySize_ != 0 ? key_ : "");
  }
  if (const Document* nested = GetContainer()) {
    nested->ToString(buf, len, offset, detail);
  } else {
    AppendScalar(text, *value_);
  }
}

// For the key "name" with order 2 this prints (n/4 2): first character, length, order. Array
// elements print nothing.
void DocKeyValue::printOrder() const {
  if (!isArrayElement_) printf(" (%c/%d %d)", keySize_ ? key_[0] : ' ', keySize_, orderOfField_);
}

void Document::ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const {
  DiagnosticText text(buf, len, offset);
  if (!text.HasRoomToBegin()) return;
  if (isRoot_ && detail) {
    text.Append("hasDeletes %u, ", HasDeletes());
    AppendTime(text, "rowts", GetRowTs(), ", ");
    AppendTimes(text, times(), ": ");
  }
  // Printing does not decode. An undecoded document gives only the number of its kept bytes and
  // the offset of its body.
  if (!IsFullyDecoded()) {
    return text.Append("not fully encoded, bufLen %zu, bufOffset %u\n", kept_.size(),
                       keptBodyOffset_);
  }
  // The count is of slots. Null slots are skipped below, so fewer children may follow than it
  // says.
  text.Append("numchild %u :  { ", numChild_);
  for (uint32_t slot = 0; slot < numChild_; ++slot) {
    if (text.Room() < kRoomForChild) return;
    if (child_[slot] == nullptr) continue;
    text.Append("\n");
    child_[slot]->ToString(buf, len, offset, detail);
    if (slot + 1 < numChild_) text.Append(", ");
  }
  text.Append(" }%s", isRoot_ ? "\n" : "");
}

void Document::print(bool detail) {
  // The buffer starts as an empty string, so it can be printed even if nothing was added; the text
  // of a larger tree is cut off. Printing with fputs leaves percent signs in keys alone.
  char buf[4000] = "";
  uint32_t offset = 0;
  ToString(buf, sizeof(buf), &offset, detail);
  fputs(buf, stdout);
}

void Document::printChildOrder() const {
  for (const DocKeyValue* child : children()) child->printOrder();
}

}  // namespace vekt::fs

/*
 * Turns the text arguments of compare filters into protobuf fields by looking them up in two
 * constant tables. An operator maps straight to an enum value. A comparator is first cut at its
 * first colon; the type word then picks the table row whose encoder serializes the value into that
 * type's own message. Both setters write to the caller's message only once a row has matched,
 * which is what leaves it unchanged on an error.
 */
#include "table/filter/comparator.h"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "proto/dbfilters.pb.h"
#include "table/filter/filter_ids.h"
#include "table/filter/trace_bytes.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct CompareOp {
  std::string_view text;
  CompareOpProto value;
  const char* name;
};

// Entries are compared with the whole text, so "<" never catches "<=" and the order of rows is
// free.
constexpr CompareOp kCompareOps[] = {
    {"<", LESS, "LESS"},
    {"<=", LESS_OR_EQUAL, "LESS_OR_EQUAL"},
    {"=", EQUAL, "EQUAL"},
    {"!=", NOT_EQUAL, "NOT_EQUAL"},
    {">=", GREATER_OR_EQUAL, "GREATER_OR_EQUAL"},
    {">", GREATER, "GREATER"},
};

// Each type puts the value into the one field of its own message; no other field is set, so the
// receiver applies its defaults.
template <typename Message, auto kSetValue>
std::string Encode(std::string_view value) {
  Message message;
  kSetValue(message, value);
  return message.SerializeAsString();
}

struct ComparatorKind {
  std::string_view type;
  uint32_t id;
  const char* name;
  std::string (*encode)(std::string_view value);
};

// Type words match exactly and case counts. The name column is only for the trace; what goes into
// the message is made from the id.
constexpr ComparatorKind kComparatorKinds[] = {
    {"binary", kBinaryComparatorId, "BinaryComparator",
     Encode<BinaryComparatorProto, [](auto& m, auto v) { m.set_comparable(v.data(), v.size()); }>},
    {"binaryprefix", kBinaryPrefixComparatorId, "BinaryPrefixComparator",
     Encode<BinaryPrefixComparatorProto,
            [](auto& m, auto v) { m.set_comparable(v.data(), v.size()); }>},
    {"regexstring", kRegexStringComparatorId, "RegexStringComparator",
     Encode<RegexStringComparatorProto,
            [](auto& m, auto v) { m.set_pattern(v.data(), v.size()); }>},
    {"substring", kSubstringComparatorId, "SubstringComparator",
     Encode<SubstringComparatorProto, [](auto& m, auto v) { m.set_substr(v.data(), v.size()); }>},
};

}  // namespace

int setCompareOp(FilterComparatorProto* proto, const char* op, uint32_t len) {
  const std::string_view text(op, len);
  for (const CompareOp& entry : kCompareOps) {
    if (text == entry.text) {
      VEKT_TRACE(LibHbaseApi, Debug, "CompareOp: %s", entry.name);
      proto->set_compareop(entry.value);
      return 0;
    }
  }
  // No valid operator is longer than two bytes, so two are enough to trace of a text that may be
  // long.
  VEKT_TRACE(LibHbaseApi, Err, "Invalid compare op: %s", TraceBytes(op, len < 2 ? len : 2));
  return EINVAL;
}

int32_t getComparatorTypeValueSeparator(const char* text, uint32_t len) {
  const size_t colon = std::string_view(text, len).find(':');
  // The index is returned as an int32_t with -1 for failure, so a colon beyond INT32_MAX counts as
  // none.
  if (colon == std::string_view::npos || colon > INT32_MAX) {
    VEKT_TRACE(LibHbaseApi, Err, " %s is not a valid comparator.", TraceBytes(text, len));
    return -1;
  }
  return static_cast<int32_t>(colon);
}

int setComparatorProto(ComparatorProto* proto, const char* text, uint32_t len) {
  const int32_t colon = getComparatorTypeValueSeparator(text, len);
  if (colon < 0) {
    VEKT_TRACE(LibHbaseApi, Err, "No separator found in comparator argument");
    return EINVAL;
  }
  const std::string_view whole(text, len);
  const std::string_view type = whole.substr(0, static_cast<size_t>(colon));
  // For "binary:a:b" the colon is at 6, giving type "binary" and value "a:b". With nothing after
  // the colon the start equals the size, which substr allows, and the value is empty. A leading
  // colon gives an empty type, which matches no row.
  const std::string_view value = whole.substr(static_cast<size_t>(colon) + 1);
  for (const ComparatorKind& kind : kComparatorKinds) {
    if (type != kind.type) continue;
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %s", kind.name, TraceBytes(value));
    const std::array<char, 8> id = FilterIdDigits(kind.id);
    proto->set_name(id.data(), id.size());
    proto->set_serializedcomparator(kind.encode(value));
    return 0;
  }
  VEKT_TRACE(LibHbaseApi, Err, "Invalid comparator format");
  return EINVAL;
}

}  // namespace vekt::fs

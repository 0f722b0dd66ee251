// The class ids that name filters and comparators on the wire, and the names that select them in
// a filter expression. Everything that writes a FilterMsg or a ComparatorProto takes its id here.
//
// For the table service's own class names the id is the 32-bit string hash of the name behind the
// server's package prefix (h = 31 * h + c over its characters, wrapping). The three ids marked
// "fixed" follow no rule.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

struct FilterClassName {
  std::string_view name;
  uint32_t id;
};

// Every name that a filter call may begin with, in the name's byte order. Only some of them are
// filters that an expression can make (filter_classes.cc); the rest are refused.
inline constexpr FilterClassName kFilterClassNames[] = {
    {"BinaryComparator", 0x05f39865},
    {"BinaryPrefixComparator", 0xdf087157},
    {"BitComparator", 0x6d0837d5},
    {"ColumnCountGetFilter", 0x186c38c3},
    {"ColumnPaginationFilter", 0x8285f556},
    {"ColumnPrefixFilter", 0x9c81c84e},
    {"ColumnRangeFilter", 0x1aad36f1},
    {"DependentColumnFilter", 0x1327171f},
    {"FamilyFilter", 0x80e32faa},
    {"FilterList", 0xa42ebf64},
    {"FirstKeyOnlyFilter", 0xf1482e61},
    {"FirstKeyValueMatchingQualifiersFilter", 0x27a7bb52},
    {"FuzzyRowFilter", 0xd5cd0f36},
    {"InclusiveStopFilter", 0xe73dbdb8},
    {"IndexRowFilter", 0x17544506},  // fixed
    {"KeyOnlyFilter", 0xbe2b7415},
    {"MultipleColumnPrefixFilter", 0x4705b87e},
    {"NullComparator", 0x8543f5eb},
    {"PageFilter", 0x36affe15},
    {"PrefixFilter", 0xe560ec58},
    {"QualifierFilter", 0xe56c8254},
    {"RandomRowFilter", 0x69918e01},
    {"RegexStringComparator", 0xe2d7ba40},
    {"RowFilter", 0x469dbd04},
    {"SingleColumnValueExcludeFilter", 0x8f3d668d},
    {"SingleColumnValueFilter", 0x3d83d73d},
    {"SkipFilter", 0xf3df8d05},
    {"SubstringComparator", 0x0f960e99},
    {"TimestampsFilter", 0xf97998a3},
    {"UniquePrefixLenFilter", 0xef8e637c},
    {"ValueFilter", 0xac0ecadb},
    {"WhileMatchFilter", 0xa96ebe5a},
};

static_assert(std::ranges::is_sorted(kFilterClassNames, {}, &FilterClassName::name));

// The entry of `name`, or null. Names are matched byte for byte, with case.
constexpr const FilterClassName* FindFilterClass(std::string_view name) {
  const auto* entry = std::ranges::lower_bound(kFilterClassNames, name, {}, &FilterClassName::name);
  return entry != std::end(kFilterClassNames) && entry->name == name ? entry : nullptr;
}

consteval uint32_t FilterClassId(std::string_view name) {
  for (const FilterClassName& entry : kFilterClassNames) {
    if (entry.name == name) return entry.id;
  }
  throw "not a filter class name";
}

inline constexpr uint32_t kFilterListId = FilterClassId("FilterList");
inline constexpr uint32_t kSkipFilterId = FilterClassId("SkipFilter");
inline constexpr uint32_t kWhileMatchFilterId = FilterClassId("WhileMatchFilter");
inline constexpr uint32_t kRowFilterId = FilterClassId("RowFilter");
inline constexpr uint32_t kSingleColumnValueFilterId = FilterClassId("SingleColumnValueFilter");
inline constexpr uint32_t kBinaryComparatorId = FilterClassId("BinaryComparator");
inline constexpr uint32_t kBinaryPrefixComparatorId = FilterClassId("BinaryPrefixComparator");
inline constexpr uint32_t kNullComparatorId = FilterClassId("NullComparator");
inline constexpr uint32_t kRegexStringComparatorId = FilterClassId("RegexStringComparator");
inline constexpr uint32_t kSubstringComparatorId = FilterClassId("SubstringComparator");

// The condition on a document field that the streams client writes, and the comparator of the
// field's value in it (fixed).
inline constexpr uint32_t kDocumentConditionFilterId = 0x8cbdcd12;
inline constexpr uint32_t kDocumentValueComparatorId = 0x45a94888;

// The id as it travels: eight lower-case hexadecimal digits, most significant first.
constexpr std::array<char, 8> FilterIdDigits(uint32_t id) {
  std::array<char, 8> digits{};
  for (int i = 7; i >= 0; --i, id >>= 4) digits[i] = "0123456789abcdef"[id & 0xf];
  return digits;
}

inline std::string FilterIdText(uint32_t id) {
  const std::array<char, 8> digits = FilterIdDigits(id);
  return std::string(digits.data(), digits.size());
}

}  // namespace vekt::fs

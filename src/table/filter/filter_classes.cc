// The classes that a filter call can name, each a row: its argument count and how its arguments
// become its message. Refusals are traced at ERROR, values at DEBUG, in LibHbaseApi.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proto/dbfilters.pb.h"
#include "table/filter/comparator.h"
#include "table/filter/filter_arguments.h"
#include "table/filter/filter_ids.h"
#include "table/filter/leaf_filter.h"
#include "table/filter/trace_bytes.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The arguments of one call, each read by its kind. A reader that refuses its argument traces why
// and returns false; the build then drops its message.
class Arguments {
 public:
  explicit Arguments(const LeafFilter& filter) : args_(filter.arguments()) {}

  size_t size() const { return args_.size(); }
  const std::string& operator[](size_t i) const { return args_[i]; }

  // As they are; an empty argument sets nothing.
  template <typename Set>
  void Bytes(size_t i, const char* label, Set set) const {
    if (args_[i].empty()) return;
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %s", label, TraceBytes(args_[i]));
    set(args_[i]);
  }

  // An empty integer sets nothing.
  template <typename Set>
  bool Int(size_t i, const char* label, const char* refusal, Set set) const {
    if (args_[i].empty()) return true;
    int32_t value = 0;
    if (getInt(Data(i), Size(i), &value) != 0) return Refuse(refusal);
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %d", label, value);
    set(value);
    return true;
  }

  enum class Empty { kSetsNothing, kRefused };

  template <typename Set>
  bool Long(size_t i, Empty empty, const char* label, const char* refusal, Set set) const {
    if (args_[i].empty() && empty == Empty::kSetsNothing) return true;
    int64_t value = 0;
    if (getLong(Data(i), Size(i), &value) != 0) return Refuse(refusal);
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %ld", label, value);
    set(value);
    return true;
  }

  // An empty float sets nothing.
  template <typename Set>
  bool Float(size_t i, const char* label, const char* refusal, Set set) const {
    if (args_[i].empty()) return true;
    float value = 0;
    if (getFloat(Data(i), Size(i), &value) != 0) return Refuse(refusal);
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %f", label, value);
    set(value);
    return true;
  }

  // An empty boolean is refused.
  template <typename Set>
  bool Bool(size_t i, const char* label, const char* refusal, Set set) const {
    bool value = false;
    if (getBool(Data(i), Size(i), &value) != 0) return Refuse(refusal);
    VEKT_TRACE(LibHbaseApi, Debug, "%s: %d", label, value);
    set(value);
    return true;
  }

  // An empty operator leaves `compareop` unset, which the server reads as LESS.
  bool CompareOp(size_t i, FilterComparatorProto* comparison) const {
    return args_[i].empty() || setCompareOp(comparison, Data(i), Size(i)) == 0;
  }

  // An empty comparator leaves `comparator` unset, unless it is `required`.
  bool Comparator(size_t i, FilterComparatorProto* comparison, bool required = false) const {
    if (args_[i].empty() && !required) return true;
    return setComparatorProto(comparison->mutable_comparator(), Data(i), Size(i)) == 0;
  }

 private:
  // An empty quoted argument reaches the converters as null, which they refuse.
  const char* Data(size_t i) const { return args_[i].empty() ? nullptr : args_[i].data(); }
  // An argument is shorter than the text, whose positions are 32 bits wide.
  uint32_t Size(size_t i) const { return static_cast<uint32_t>(args_[i].size()); }

  static bool Refuse(const char* refusal) {
    VEKT_TRACE(LibHbaseApi, Err, "%s", refusal);
    return false;
  }

  const std::vector<std::string>& args_;
};

FilterMsg* ColumnCountGet(LeafFilter& filter) {
  const Arguments args(filter);
  ColumnCountGetFilterProto message;
  if (!args.Int(0, "Limit", "Could not retrieve limit", [&](int32_t v) { message.set_limit(v); })) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

FilterMsg* ColumnPagination(LeafFilter& filter) {
  const Arguments args(filter);
  ColumnPaginationFilterProto message;
  if (!args.Int(0, "Limit", "Could not retrieve limit", [&](int32_t v) { message.set_limit(v); }) ||
      !args.Int(1, "Offset", "Could not retrieve offset",
                [&](int32_t v) { message.set_offset(v); })) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

FilterMsg* ColumnPrefix(LeafFilter& filter) {
  const Arguments args(filter);
  ColumnPrefixFilterProto message;
  args.Bytes(0, "Prefix", [&](const std::string& v) { message.set_prefix(v); });
  return filter.serializeProtoBuf(message);
}

// A bound's flag is read only when the bound is given.
FilterMsg* ColumnRange(LeafFilter& filter) {
  const Arguments args(filter);
  ColumnRangeFilterProto message;
  if (!args[0].empty()) {
    args.Bytes(0, "Min", [&](const std::string& v) { message.set_mincolumn(v); });
    if (!args.Bool(1, "Min included", "Could not retrieve minInclusive",
                   [&](bool v) { message.set_mincolumninclusive(v); })) {
      return nullptr;
    }
  }
  if (!args[2].empty()) {
    args.Bytes(2, "Max", [&](const std::string& v) { message.set_maxcolumn(v); });
    if (!args.Bool(3, "Max included", "Could not retrieve maxInclusive",
                   [&](bool v) { message.set_maxcolumninclusive(v); })) {
      return nullptr;
    }
  }
  return filter.serializeProtoBuf(message);
}

FilterMsg* FirstKeyValueMatchingQualifiers(LeafFilter& filter) {
  FirstKeyValueMatchingQualifiersFilterProto message;
  for (const std::string& qualifier : filter.arguments()) {
    VEKT_TRACE(LibHbaseApi, Debug, "Qualifier: %s", TraceBytes(qualifier));
    message.add_qualifiers(qualifier);
  }
  return filter.serializeProtoBuf(message);
}

// Pairs of a row key and a mask of as many '0' and '1' characters, sent as bytes 0 and 1.
FilterMsg* FuzzyRow(LeafFilter& filter) {
  const Arguments args(filter);
  FuzzyRowFilterProto message;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& info = args[i + 1];
    if (key.empty() || info.empty()) {
      VEKT_TRACE(LibHbaseApi, Err, "Unable to read row-key(length: %d), fuzzy info(length: %d)",
                 key.size(), info.size());
      return nullptr;
    }
    if (key.size() != info.size()) {
      VEKT_TRACE(LibHbaseApi, Err,
                 "The length of row-key(length: %d) and fuzzy info byte array(length: %d) are not "
                 "equal",
                 key.size(), info.size());
      return nullptr;
    }
    std::string mask(info.size(), '\0');
    for (size_t j = 0; j < info.size(); ++j) {
      if (info[j] != '0' && info[j] != '1') {
        VEKT_TRACE(LibHbaseApi, Err, "Fuzzy info byte array incorrect, only '0's and '1's allowed");
        return nullptr;
      }
      mask[j] = static_cast<char>(info[j] - '0');
    }
    BytesBytesPairProto* pair = message.add_fuzzykeysdata();
    pair->set_first(key);
    pair->set_second(std::move(mask));
  }
  return filter.serializeProtoBuf(message);
}

// Takes no arguments, and ignores any it is given.
FilterMsg* FirstKeyOnly(LeafFilter& filter) {
  return filter.serializeProtoBuf(FirstKeyOnlyFilterProto());
}

FilterMsg* InclusiveStop(LeafFilter& filter) {
  const Arguments args(filter);
  InclusiveStopFilterProto message;
  args.Bytes(0, "Stop row-key", [&](const std::string& v) { message.set_stoprowkey(v); });
  return filter.serializeProtoBuf(message);
}

FilterMsg* Prefix(LeafFilter& filter) {
  const Arguments args(filter);
  PrefixFilterProto message;
  args.Bytes(0, "Prefix", [&](const std::string& v) { message.set_prefix(v); });
  return filter.serializeProtoBuf(message);
}

FilterMsg* Page(LeafFilter& filter) {
  const Arguments args(filter);
  PageFilterProto message;
  if (!args.Long(0, Arguments::Empty::kSetsNothing, "Page Size", "Could not retrieve page size",
                 [&](int64_t v) { message.set_pagesize(v); })) {
    return nullptr;
  }
  message.set_rowsaccepted(0);
  return filter.serializeProtoBuf(message);
}

FilterMsg* RandomRow(LeafFilter& filter) {
  const Arguments args(filter);
  RandomRowFilterProto message;
  if (!args.Float(0, "Chance", "Could not retrieve chance",
                  [&](float v) { message.set_chance(v); })) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

FilterMsg* KeyOnly(LeafFilter& filter) {
  const Arguments args(filter);
  KeyOnlyFilterProto message;
  if (args.size() == 1 &&
      !args.Bool(0, "LenAsVal", "Could not lenAsVal", [&](bool v) { message.set_lenasval(v); })) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

// In the order given, duplicates kept.
FilterMsg* Timestamps(LeafFilter& filter) {
  const Arguments args(filter);
  TimestampsFilterProto message;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args.Long(i, Arguments::Empty::kRefused, "Timestamp", "Could not retrieve timestamp",
                   [&](int64_t v) { message.add_timestamps(v); })) {
      return nullptr;
    }
  }
  return filter.serializeProtoBuf(message);
}

FilterMsg* UniquePrefixLen(LeafFilter& filter) {
  const Arguments args(filter);
  UniquePrefixLenFilterProto message;
  if (!args.Int(0, "uniqueLen", "Could not retrieve uniqueLen",
                [&](int32_t v) { message.set_uniqprefixlen(v); })) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

// The server takes the prefixes in this order, which is not a sort: each pick is the smallest
// of those left over the shorter length of the two compared, and a tie keeps the earlier
// candidate, so "b, ab, a" goes out as ab, a, b while "abc, ab" stays.
FilterMsg* MultipleColumnPrefix(LeafFilter& filter) {
  const std::vector<std::string>& prefixes = filter.arguments();
  const size_t n = prefixes.size();
  const auto less = [](const std::string& a, const std::string& b) {
    return memcmp(a.data(), b.data(), std::min(a.size(), b.size())) < 0;
  };
  MultipleColumnPrefixFilterProto message;
  std::vector<bool> taken(n, false);
  for (size_t i = 0; i < n;) {
    if (taken[i]) {
      ++i;
      continue;
    }
    size_t candidate = i;
    for (size_t j = 0; j < n; ++j) {
      if (!taken[j] && j != candidate && less(prefixes[j], prefixes[candidate])) candidate = j;
    }
    taken[candidate] = true;
    VEKT_TRACE(LibHbaseApi, Debug, "Qualifier Prefix: %s", TraceBytes(prefixes[candidate]));
    message.add_sortedprefixes(prefixes[candidate]);
  }
  return filter.serializeProtoBuf(message);
}

// Row, family, qualifier and value filters: an operator, then a comparator.
template <typename Message>
FilterMsg* Compare(LeafFilter& filter) {
  const Arguments args(filter);
  Message message;
  FilterComparatorProto* comparison = message.mutable_filtercomparator();
  if (!args.CompareOp(0, comparison) || !args.Comparator(1, comparison)) return nullptr;
  return filter.serializeProtoBuf(message);
}

// Family, qualifier, operator, comparator, and optionally filterIfMissing and latestVersionOnly.
bool FillSingleColumnValue(const Arguments& args, SingleColumnValueFilterProto* message) {
  FilterComparatorProto* comparison = message->mutable_filtercomparator();
  args.Bytes(0, "Family", [&](const std::string& v) { message->set_columnfamily(v); });
  args.Bytes(1, "Qualifier", [&](const std::string& v) { message->set_columnqualifier(v); });
  if (!args.CompareOp(2, comparison) || !args.Comparator(3, comparison)) return false;
  if (args.size() < 6) return true;
  return args.Bool(4, "FilterIfMissing", "Could not retrieve filterIfMissing", [&](bool v) {
    message->set_filterifmissing(v);
  }) && args.Bool(5, "LatestVersionOnly", "Could not retrieve latestVersionOnly", [&](bool v) {
    message->set_latestversiononly(v);
  });
}

FilterMsg* SingleColumnValue(LeafFilter& filter) {
  SingleColumnValueFilterProto message;
  if (!FillSingleColumnValue(Arguments(filter), &message)) return nullptr;
  return filter.serializeProtoBuf(message);
}

FilterMsg* SingleColumnValueExclude(LeafFilter& filter) {
  SingleColumnValueExcludeFilterProto message;
  if (!FillSingleColumnValue(Arguments(filter), message.mutable_singlecolumnvaluefilter())) {
    return nullptr;
  }
  return filter.serializeProtoBuf(message);
}

// Family and qualifier, then optionally dropDependentColumn, an operator and, with exactly five
// arguments, a comparator that may not be empty. Arguments past the fourth are otherwise ignored.
FilterMsg* DependentColumn(LeafFilter& filter) {
  const Arguments args(filter);
  DependentColumnFilterProto message;
  FilterComparatorProto* comparison = message.mutable_filtercomparator();
  args.Bytes(0, "Family", [&](const std::string& v) { message.set_columnfamily(v); });
  args.Bytes(1, "Qualifier", [&](const std::string& v) { message.set_columnqualifier(v); });
  if (args.size() >= 3 &&
      !args.Bool(2, "DropDependentColumn", "Could not retrieve dropDependentColumn",
                 [&](bool v) { message.set_dropdependentcolumn(v); })) {
    return nullptr;
  }
  if (args.size() >= 4 && !args.CompareOp(3, comparison)) return nullptr;
  if (args.size() == 5 && !args.Comparator(4, comparison, true)) return nullptr;
  VEKT_TRACE(LibHbaseApi, Err, " cf=%s qual=%s", TraceBytes(message.columnfamily()),
             TraceBytes(message.columnqualifier()));
  VEKT_TRACE(LibHbaseApi, Err, " compOp=%d", comparison->compareop());
  return filter.serializeProtoBuf(message);
}

constexpr ArgumentCount Any() { return {}; }
constexpr ArgumentCount Exactly(uint8_t n, ArgumentCount::Words words) {
  return {ArgumentCount::kExactly, n, words};
}

consteval LeafClass Row(std::string_view name, ArgumentCount count,
                        FilterMsg* (*build)(LeafFilter&)) {
  return {name, FilterClassId(name), count, build};
}

using enum ArgumentCount::Words;

constexpr LeafClass kLeafClasses[] = {
    Row("ColumnCountGetFilter", Exactly(1, kUpperError), ColumnCountGet),
    Row("ColumnPaginationFilter", Exactly(2, kMixedError), ColumnPagination),
    Row("ColumnPrefixFilter", Exactly(1, kUpperError), ColumnPrefix),
    Row("ColumnRangeFilter", Exactly(4, kUpperError), ColumnRange),
    Row("DependentColumnFilter", {ArgumentCount::kAtLeast, 2}, DependentColumn),
    Row("FamilyFilter", Exactly(2, kUpperError), Compare<FamilyFilterProto>),
    Row("FirstKeyOnlyFilter", Any(), FirstKeyOnly),
    Row("FirstKeyValueMatchingQualifiersFilter", Any(), FirstKeyValueMatchingQualifiers),
    Row("FuzzyRowFilter", {ArgumentCount::kNonZeroEven}, FuzzyRow),
    Row("InclusiveStopFilter", Exactly(1, kUpperError), InclusiveStop),
    Row("KeyOnlyFilter", {ArgumentCount::kAtMost, 1}, KeyOnly),
    Row("MultipleColumnPrefixFilter", Any(), MultipleColumnPrefix),
    Row("PageFilter", Exactly(1, kPlain), Page),
    Row("PrefixFilter", Exactly(1, kPlain), Prefix),
    Row("QualifierFilter", Exactly(2, kPlain), Compare<QualifierFilterProto>),
    Row("RandomRowFilter", Exactly(1, kPlain), RandomRow),
    Row("RowFilter", Exactly(2, kPlain), Compare<RowFilterProto>),
    Row("SingleColumnValueFilter", {ArgumentCount::kFourOrSix}, SingleColumnValue),
    Row("SingleColumnValueExcludeFilter", {ArgumentCount::kFourOrSix}, SingleColumnValueExclude),
    Row("TimestampsFilter", Any(), Timestamps),
    Row("UniquePrefixLenFilter", Exactly(1, kUpperError), UniquePrefixLen),
    Row("ValueFilter", Exactly(2, kUpperError), Compare<ValueFilterProto>),
};

}  // namespace

const LeafClass* FindLeafClass(uint32_t id) {
  for (const LeafClass& leafClass : kLeafClasses) {
    if (leafClass.id == id) return &leafClass;
  }
  return nullptr;
}

}  // namespace vekt::fs

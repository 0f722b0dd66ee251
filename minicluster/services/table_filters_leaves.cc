// The filters that hold no other filter, and the comparators of the compare filters.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "minicluster/services/table_filters.h"
#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

template <typename State>
State StateOf(const std::string& bytes) {
  State state;
  Require(state.ParseFromString(bytes), EINVAL);
  return state;
}

// Unsigned bytes, then the shorter first.
int CompareBytes(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string Lower(std::string_view bytes) {
  std::string lower(bytes);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A comparator, which sets the comparator's value against the data: 0 for a match, below 0 when
// the value comes first.
class Comparator {
 public:
  enum class Kind { kBinary, kPrefix, kSubstring, kRegex };

  static Comparator Read(const ComparatorProto& proto) {
    const std::string& name = proto.name();
    const std::string& bytes = proto.serializedcomparator();
    if (name == "05f39865") {
      return {Kind::kBinary, StateOf<BinaryComparatorProto>(bytes).comparable()};
    }
    if (name == "df087157") {
      return {Kind::kPrefix, StateOf<BinaryPrefixComparatorProto>(bytes).comparable()};
    }
    if (name == "0f960e99") {
      // Substrings match without regard to case.
      return {Kind::kSubstring, Lower(StateOf<SubstringComparatorProto>(bytes).substr())};
    }
    if (name == "e2d7ba40") return Regex(StateOf<RegexStringComparatorProto>(bytes));
    // Nulls, bits and document values.
    const bool known = name == "8543f5eb" || name == "6d0837d5" || name == "45a94888";
    throw Refusal{known ? EOPNOTSUPP : EINVAL};
  }

  int CompareTo(std::string_view data) const {
    switch (kind_) {
      case Kind::kBinary:
        return CompareBytes(value_, data);
      case Kind::kPrefix:
        return CompareBytes(value_, data.substr(0, value_.size()));
      case Kind::kSubstring:
        return Lower(data).find(value_) == std::string::npos ? 1 : 0;
      case Kind::kRegex: {
        // Found anywhere in the data; a pattern anchors itself when it means the whole.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(regex_.get(), nullptr), &pcre2_match_data_free);
        const int found = pcre2_match(regex_.get(), reinterpret_cast<PCRE2_SPTR>(data.data()),
                                      data.size(), 0, 0, match.get(), nullptr);
        return found >= 0 ? 0 : 1;
      }
    }
    return 1;
  }

 private:
  Comparator(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  // A pattern that does not compile is the request's fault. Keys are bytes: in UTF mode a key that
  // is no UTF-8 text simply does not match where its bytes are invalid.
  static Comparator Regex(const RegexStringComparatorProto& state) {
    const std::string& pattern = state.pattern();
    const uint32_t options = state.isutf8() ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    Require(code != nullptr, EINVAL);
    Comparator out(Kind::kRegex, pattern);
    out.regex_.reset(code, &pcre2_code_free);
    return out;
  }

  Kind kind_;
  std::string value_;
  std::shared_ptr<pcre2_code> regex_;
};

// An operator and a comparator. The data stands on the left: "<" and binary:m pass what sorts
// before m.
class Comparison {
 public:
  static Comparison Read(bool present, const FilterComparatorProto& proto) {
    Require(present && proto.has_comparator(), EINVAL);
    return {proto.compareop(), Comparator::Read(proto.comparator())};
  }

  bool Passes(std::string_view data) const {
    const int order = comparator_.CompareTo(data);
    switch (op_) {
      case LESS:
        return order > 0;
      case LESS_OR_EQUAL:
        return order >= 0;
      case EQUAL:
        return order == 0;
      case NOT_EQUAL:
        return order != 0;
      case GREATER_OR_EQUAL:
        return order <= 0;
      case GREATER:
        return order < 0;
      case NO_OP:
        break;
    }
    return false;
  }

 private:
  Comparison(CompareOpProto op, Comparator comparator)
      : op_(op), comparator_(std::move(comparator)) {}

  CompareOpProto op_;
  Comparator comparator_;
};

// A leaf sends on the state it came with, unless it says otherwise.
class Leaf : public TableFilter {
 public:
  explicit Leaf(const FilterMsg& message) : message_(message) {}
  FilterMsg State() const override { return message_; }

 protected:
  FilterMsg message_;
};

// A filter that decides by the key: it turns down the cells of the rows it drops, so that it
// also works under a list or a wrapper.
class KeyFilter : public Leaf {
 public:
  using Leaf::Leaf;
  void Reset() override { dropped_ = false; }
  bool DropRowKey(std::string_view key) override { return dropped_ = !Admits(key); }
  CellVerdict Judge(const CellView&) override {
    return dropped_ ? CellVerdict::kNextRow : CellVerdict::kInclude;
  }
  bool DropRow() override { return dropped_; }
  bool KeysOnly() const override { return true; }

 protected:
  virtual bool Admits(std::string_view key) = 0;

 private:
  bool dropped_ = false;
};

class PrefixFilter final : public KeyFilter {
 public:
  explicit PrefixFilter(const FilterMsg& message)
      : KeyFilter(message),
        prefix_(StateOf<PrefixFilterProto>(message.serializedstate()).prefix()) {}
  bool AllRemaining() override { return passed_; }

 private:
  // Keys come in order, so once one sorts after the prefix no later one has it.
  bool Admits(std::string_view key) override {
    const int order = CompareBytes(key.substr(0, prefix_.size()), prefix_);
    if (order > 0) passed_ = true;
    return order == 0;
  }

  std::string prefix_;
  bool passed_ = false;
};

class RowFilter final : public KeyFilter {
 public:
  explicit RowFilter(const FilterMsg& message) : KeyFilter(message), comparison_(Read(message)) {}

 private:
  static Comparison Read(const FilterMsg& message) {
    const auto state = StateOf<RowFilterProto>(message.serializedstate());
    return Comparison::Read(state.has_filtercomparator(), state.filtercomparator());
  }
  bool Admits(std::string_view key) override { return comparison_.Passes(key); }

  Comparison comparison_;
};

// Counts the rows that pass everything else, and ends the scan at the page's end. The count
// travels with the scan's next request.
class PageFilter final : public Leaf {
 public:
  explicit PageFilter(const FilterMsg& message)
      : Leaf(message), state_(StateOf<PageFilterProto>(message.serializedstate())) {}

  bool AllRemaining() override { return state_.rowsaccepted() >= state_.pagesize(); }
  // The count a request brings is the client's: it stops at the page's size, never overflows.
  bool DropRow() override {
    if (AllRemaining()) return true;
    state_.set_rowsaccepted(state_.rowsaccepted() + 1);
    return false;
  }
  FilterMsg State() const override {
    FilterMsg message = message_;
    message.set_serializedstate(state_.SerializeAsString());
    return message;
  }

 private:
  PageFilterProto state_;
};

class KeyOnlyFilter final : public Leaf {
 public:
  explicit KeyOnlyFilter(const FilterMsg& message)
      : Leaf(message),
        lengthAsValue_(StateOf<KeyOnlyFilterProto>(message.serializedstate()).lenasval()) {}

  // The value gives way to nothing, or to its length as four bytes, most significant first.
  void Transform(Cell& cell) override {
    const auto length = static_cast<uint32_t>(cell.payload.size());
    cell.payload.clear();
    if (!lengthAsValue_) return;
    for (int shift = 24; shift >= 0; shift -= 8) cell.payload += static_cast<char>(length >> shift);
  }

 private:
  bool lengthAsValue_;
};

class FirstKeyOnlyFilter final : public Leaf {
 public:
  explicit FirstKeyOnlyFilter(const FilterMsg& message) : Leaf(message) {
    StateOf<FirstKeyOnlyFilterProto>(message.serializedstate());
  }
  void Reset() override { found_ = false; }
  CellVerdict Judge(const CellView&) override {
    if (found_) return CellVerdict::kNextRow;
    found_ = true;
    return CellVerdict::kInclude;
  }

 private:
  bool found_ = false;
};

class ColumnPrefixFilter final : public Leaf {
 public:
  explicit ColumnPrefixFilter(const FilterMsg& message)
      : Leaf(message),
        prefix_(StateOf<ColumnPrefixFilterProto>(message.serializedstate()).prefix()) {}

  // Columns come in order within a family.
  CellVerdict Judge(const CellView& cell) override {
    const int order = CompareBytes(cell.column.substr(0, prefix_.size()), prefix_);
    return order == 0  ? CellVerdict::kInclude
           : order < 0 ? CellVerdict::kNextColumn
                       : CellVerdict::kNextRow;
  }

 private:
  std::string prefix_;
};

// Compares a part of each cell, and turns down the versions that fail.
template <typename Message, std::string_view (*Part)(const CellView&)>
class CellCompareFilter final : public Leaf {
 public:
  explicit CellCompareFilter(const FilterMsg& message)
      : Leaf(message), comparison_(Read(message)) {}

  CellVerdict Judge(const CellView& cell) override {
    return comparison_.Passes(Part(cell)) ? CellVerdict::kInclude : CellVerdict::kSkip;
  }

 private:
  static Comparison Read(const FilterMsg& message) {
    const auto state = StateOf<Message>(message.serializedstate());
    return Comparison::Read(state.has_filtercomparator(), state.filtercomparator());
  }

  Comparison comparison_;
};

std::string_view ColumnOf(const CellView& cell) { return cell.column; }
std::string_view ValueOf(const CellView& cell) { return cell.cell.payload; }

using QualifierFilter = CellCompareFilter<QualifierFilterProto, ColumnOf>;
using ValueFilter = CellCompareFilter<ValueFilterProto, ValueOf>;

// Keeps a row whose column passes, with all its cells; a row without the column unless asked
// not to. Unless only the latest version counts, any version read may pass.
class SingleColumnValueFilter final : public Leaf {
 public:
  SingleColumnValueFilter(const FilterMsg& message, const TableRecord& table)
      : Leaf(message),
        state_(StateOf<SingleColumnValueFilterProto>(message.serializedstate())),
        comparison_(Comparison::Read(state_.has_filtercomparator(), state_.filtercomparator())) {
    const auto family =
        std::ranges::find(table.families(), state_.columnfamily(), &TableFamily::name);
    if (family != table.families().end()) family_ = family->id();
  }

  void Reset() override { found_ = matched_ = false; }
  CellVerdict Judge(const CellView& cell) override {
    if (matched_) return CellVerdict::kInclude;
    if (found_ && state_.latestversiononly()) return CellVerdict::kNextRow;
    if (!Tests(cell)) return CellVerdict::kInclude;
    found_ = true;
    if (!comparison_.Passes(cell.cell.payload)) {
      return state_.latestversiononly() ? CellVerdict::kNextRow : CellVerdict::kInclude;
    }
    matched_ = true;
    return CellVerdict::kInclude;
  }
  bool DropRow() override { return found_ ? !matched_ : state_.filterifmissing(); }

  // Whether the cell is of the column that decides.
  bool Tests(const CellView& cell) const {
    return family_ && cell.family == *family_ && cell.column == state_.columnqualifier();
  }

 private:
  SingleColumnValueFilterProto state_;
  Comparison comparison_;
  std::optional<int32_t> family_;  // None for a family that the table lacks.
  bool found_ = false;
  bool matched_ = false;
};

class TimestampsFilter final : public Leaf {
 public:
  explicit TimestampsFilter(const FilterMsg& message) : Leaf(message) {
    const auto state = StateOf<TimestampsFilterProto>(message.serializedstate());
    times_.insert(state.timestamps().begin(), state.timestamps().end());
  }

  // Versions come newest first.
  CellVerdict Judge(const CellView& cell) override {
    if (times_.contains(cell.cell.time)) return CellVerdict::kInclude;
    return times_.empty() || cell.cell.time < *times_.begin() ? CellVerdict::kNextColumn
                                                              : CellVerdict::kSkip;
  }

 private:
  std::set<int64_t> times_;
};

// The same rows, without the cells of the column that decides.
class SingleColumnValueExcludeFilter final : public Leaf {
 public:
  SingleColumnValueExcludeFilter(const FilterMsg& message, const TableRecord& table)
      : Leaf(message), filter_(Inner(message), table) {}

  void Reset() override { filter_.Reset(); }
  CellVerdict Judge(const CellView& cell) override {
    const CellVerdict verdict = filter_.Judge(cell);
    return verdict == CellVerdict::kInclude && filter_.Tests(cell) ? CellVerdict::kSkip : verdict;
  }
  bool DropRow() override { return filter_.DropRow(); }

 private:
  static FilterMsg Inner(const FilterMsg& message) {
    const auto state = StateOf<SingleColumnValueExcludeFilterProto>(message.serializedstate());
    FilterMsg inner;
    inner.set_id("3d83d73d");
    inner.set_serializedstate(state.singlecolumnvaluefilter().SerializeAsString());
    return inner;
  }

  SingleColumnValueFilter filter_;
};

std::optional<int32_t> FamilyId(const TableRecord& table, std::string_view name) {
  const auto family = std::ranges::find(table.families(), name, &TableFamily::name);
  if (family == table.families().end()) return std::nullopt;
  return family->id();
}

// Compares the name of each cell's family.
class FamilyFilter final : public Leaf {
 public:
  FamilyFilter(const FilterMsg& message, const TableRecord& table)
      : Leaf(message), comparison_(Read(message)) {
    for (const TableFamily& family : table.families()) {
      if (comparison_.Passes(family.name())) passing_.insert(family.id());
    }
  }

  CellVerdict Judge(const CellView& cell) override {
    return passing_.contains(cell.family) ? CellVerdict::kInclude : CellVerdict::kNextRow;
  }

 private:
  static Comparison Read(const FilterMsg& message) {
    const auto state = StateOf<FamilyFilterProto>(message.serializedstate());
    return Comparison::Read(state.has_filtercomparator(), state.filtercomparator());
  }

  Comparison comparison_;
  std::set<int32_t> passing_;
};

// Keeps the cells stamped as a version of one column, of those versions whose value passes if a
// comparator is given; the column's own cells too unless they are to be dropped. A row without
// such a version keeps nothing.
class DependentColumnFilter final : public Leaf {
 public:
  DependentColumnFilter(const FilterMsg& message, const TableRecord& table)
      : Leaf(message), state_(StateOf<DependentColumnFilterProto>(message.serializedstate())) {
    family_ = FamilyId(table, state_.columnfamily());
    if (state_.has_filtercomparator() && state_.filtercomparator().has_comparator()) {
      comparison_.emplace(Comparison::Read(true, state_.filtercomparator()));
    }
  }

  void Reset() override { stamps_.clear(); }
  CellVerdict Judge(const CellView& cell) override {
    if (!family_ || cell.family != *family_ || cell.column != state_.columnqualifier()) {
      return CellVerdict::kInclude;
    }
    if (comparison_ && !comparison_->Passes(cell.cell.payload)) return CellVerdict::kSkip;
    stamps_.insert(cell.cell.time);
    return state_.dropdependentcolumn() ? CellVerdict::kSkip : CellVerdict::kInclude;
  }
  void KeepRowCells(std::vector<std::pair<int32_t, FamilyCells>>& families) override {
    for (auto& [id, cells] : families) {
      for (Column& column : cells.columns) {
        std::erase_if(column.cells, [&](const Cell& cell) { return !stamps_.contains(cell.time); });
      }
      std::erase_if(cells.columns, [](const Column& column) { return column.cells.empty(); });
    }
  }

 private:
  DependentColumnFilterProto state_;
  std::optional<int32_t> family_;
  std::optional<Comparison> comparison_;
  std::set<int64_t> stamps_;
};

// Rows up to the stop key and that one; the first key past it ends the scan.
class InclusiveStopFilter final : public KeyFilter {
 public:
  explicit InclusiveStopFilter(const FilterMsg& message)
      : KeyFilter(message), state_(StateOf<InclusiveStopFilterProto>(message.serializedstate())) {}
  bool AllRemaining() override { return state_.done(); }
  FilterMsg State() const override {
    FilterMsg message = message_;
    message.set_serializedstate(state_.SerializeAsString());
    return message;
  }

 private:
  bool Admits(std::string_view key) override {
    if (CompareBytes(key, state_.stoprowkey()) <= 0) return true;
    state_.set_done(true);
    return false;
  }

  InclusiveStopFilterProto state_;
};

// Keys that fit one of the patterns: a key, and a mask of as many bytes, 0 where the key's byte
// must be that one and 1 where any byte will do. A row key may be longer than a pattern.
class FuzzyRowFilter final : public KeyFilter {
 public:
  explicit FuzzyRowFilter(const FilterMsg& message) : KeyFilter(message) {
    const auto state = StateOf<FuzzyRowFilterProto>(message.serializedstate());
    for (const BytesBytesPairProto& pair : state.fuzzykeysdata()) {
      Require(pair.first().size() == pair.second().size(), EINVAL);
      patterns_.emplace_back(pair.first(), pair.second());
    }
  }

 private:
  bool Admits(std::string_view key) override {
    return std::ranges::any_of(patterns_, [&](const auto& pattern) {
      const auto& [fixed, mask] = pattern;
      if (key.size() < fixed.size()) return false;
      for (size_t i = 0; i < fixed.size(); ++i) {
        if (mask[i] == 0 && key[i] != fixed[i]) return false;
      }
      return true;
    });
  }

  std::vector<std::pair<std::string, std::string>> patterns_;
};

// Each row with the chance given, 0 to 1.
class RandomRowFilter final : public KeyFilter {
 public:
  explicit RandomRowFilter(const FilterMsg& message)
      : KeyFilter(message),
        chance_(StateOf<RandomRowFilterProto>(message.serializedstate()).chance()),
        random_(std::random_device()()) {}

 private:
  bool Admits(std::string_view) override {
    if (!(chance_ > 0)) return false;
    return chance_ >= 1 || std::uniform_real_distribution<float>(0, 1)(random_) < chance_;
  }

  float chance_;
  std::mt19937 random_;
};

// The first row of each run of keys that begin alike over the length given. The beginning of the
// last row let through travels with the scan's next request, in a field of the state that only
// this service writes and reads.
class UniquePrefixLenFilter final : public KeyFilter {
 public:
  explicit UniquePrefixLenFilter(const FilterMsg& message)
      : KeyFilter(message), state_(StateOf<UniquePrefixLenFilterProto>(message.serializedstate())) {
    last_ = ReadLast(state_.unknown_fields());
  }

  FilterMsg State() const override {
    UniquePrefixLenFilterProto state;
    if (state_.has_uniqprefixlen()) state.set_uniqprefixlen(state_.uniqprefixlen());
    std::string bytes = state.SerializeAsString();
    if (last_) {
      bytes += static_cast<char>(kLastField << 3 | 2);
      for (uint64_t size = last_->size();; size >>= 7) {
        bytes += static_cast<char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0));
        if (size < 0x80) break;
      }
      bytes += *last_;
    }
    FilterMsg message = message_;
    message.set_serializedstate(bytes);
    return message;
  }

 private:
  static constexpr uint32_t kLastField = 15;

  // The field among those the message does not define; none if they do not read.
  static std::optional<std::string> ReadLast(std::string_view fields) {
    std::optional<std::string> last;
    const auto varint = [&](uint64_t& value) {
      value = 0;
      for (int shift = 0; shift < 64 && !fields.empty(); shift += 7) {
        const auto byte = static_cast<uint8_t>(fields.front());
        fields.remove_prefix(1);
        value |= uint64_t{byte & 0x7fu} << shift;
        if (byte < 0x80) return true;
      }
      return false;
    };
    while (!fields.empty()) {
      uint64_t tag = 0, size = 0;
      if (!varint(tag)) return std::nullopt;
      switch (tag & 7) {
        case 0:
          if (!varint(size)) return std::nullopt;
          continue;
        case 1:
        case 5: {
          const size_t width = (tag & 7) == 1 ? 8 : 4;
          if (fields.size() < width) return std::nullopt;
          fields.remove_prefix(width);
          continue;
        }
        case 2:
          if (!varint(size) || size > fields.size()) return std::nullopt;
          if (tag >> 3 == kLastField) last = std::string(fields.substr(0, size));
          fields.remove_prefix(size);
          continue;
        default:
          return std::nullopt;
      }
    }
    return last;
  }

  bool Admits(std::string_view key) override {
    const std::string_view prefix =
        key.substr(0, static_cast<size_t>(std::max(state_.uniqprefixlen(), 0)));
    if (last_ && *last_ == prefix) return false;
    last_ = std::string(prefix);
    return true;
  }

  UniquePrefixLenFilterProto state_;
  std::optional<std::string> last_;
};

// Columns whose name starts with one of the prefixes.
class MultipleColumnPrefixFilter final : public Leaf {
 public:
  explicit MultipleColumnPrefixFilter(const FilterMsg& message) : Leaf(message) {
    const auto state = StateOf<MultipleColumnPrefixFilterProto>(message.serializedstate());
    prefixes_.assign(state.sortedprefixes().begin(), state.sortedprefixes().end());
  }

  CellVerdict Judge(const CellView& cell) override {
    const bool fits = std::ranges::any_of(
        prefixes_, [&](const std::string& prefix) { return cell.column.starts_with(prefix); });
    return fits ? CellVerdict::kInclude : CellVerdict::kNextColumn;
  }

 private:
  std::vector<std::string> prefixes_;
};

// Columns between two names, each end in or out as the message says; no end where it names none.
class ColumnRangeFilter final : public Leaf {
 public:
  explicit ColumnRangeFilter(const FilterMsg& message)
      : Leaf(message), state_(StateOf<ColumnRangeFilterProto>(message.serializedstate())) {}

  // Columns come in order within a family.
  CellVerdict Judge(const CellView& cell) override {
    if (state_.has_mincolumn()) {
      const int order = CompareBytes(cell.column, state_.mincolumn());
      if (order < 0 || (order == 0 && !state_.mincolumninclusive()))
        return CellVerdict::kNextColumn;
    }
    if (state_.has_maxcolumn()) {
      const int order = CompareBytes(cell.column, state_.maxcolumn());
      if (order > 0 || (order == 0 && !state_.maxcolumninclusive())) return CellVerdict::kNextRow;
    }
    return CellVerdict::kInclude;
  }

 private:
  ColumnRangeFilterProto state_;
};

// Counts a row's columns over all its families, and keeps the newest version that it is shown of
// each column whose place in the row lies in [first, end).
class ColumnWindowFilter : public Leaf {
 public:
  ColumnWindowFilter(const FilterMsg& message, int64_t first, int64_t end)
      : Leaf(message), first_(first), end_(end) {}

  void Reset() override {
    columns_ = 0;
    family_ = 0;
    column_.clear();
  }
  CellVerdict Judge(const CellView& cell) override {
    if (columns_ > 0 && cell.family == family_ && cell.column == column_) {
      return CellVerdict::kNextColumn;
    }
    if (columns_ >= end_) return CellVerdict::kNextRow;
    family_ = cell.family;
    column_ = cell.column;
    return columns_++ < first_ ? CellVerdict::kNextColumn : CellVerdict::kInclude;
  }

 private:
  int64_t first_;
  int64_t end_;
  int64_t columns_ = 0;  // Seen in the row.
  int32_t family_ = 0;   // Of the last column seen.
  std::string column_;
};

class ColumnCountGetFilter final : public ColumnWindowFilter {
 public:
  explicit ColumnCountGetFilter(const FilterMsg& message)
      : ColumnWindowFilter(message, 0,
                           StateOf<ColumnCountGetFilterProto>(message.serializedstate()).limit()) {}
};

class ColumnPaginationFilter final : public ColumnWindowFilter {
 public:
  explicit ColumnPaginationFilter(const FilterMsg& message)
      : ColumnPaginationFilter(message,
                               StateOf<ColumnPaginationFilterProto>(message.serializedstate())) {}

 private:
  ColumnPaginationFilter(const FilterMsg& message, const ColumnPaginationFilterProto& state)
      : ColumnWindowFilter(message, state.offset(), int64_t{state.offset()} + state.limit()) {}
};

// A row's cells up to the first whose column is one of those named, that one included.
class FirstKeyValueMatchingQualifiersFilter final : public Leaf {
 public:
  explicit FirstKeyValueMatchingQualifiersFilter(const FilterMsg& message) : Leaf(message) {
    const auto state =
        StateOf<FirstKeyValueMatchingQualifiersFilterProto>(message.serializedstate());
    qualifiers_.insert(state.qualifiers().begin(), state.qualifiers().end());
  }

  void Reset() override { found_ = false; }
  CellVerdict Judge(const CellView& cell) override {
    if (found_) return CellVerdict::kNextRow;
    found_ = qualifiers_.contains(std::string(cell.column));
    return CellVerdict::kInclude;
  }

 private:
  std::set<std::string> qualifiers_;
  bool found_ = false;
};

template <typename Filter>
std::unique_ptr<TableFilter> Make(const FilterMsg& message, const TableRecord&) {
  return std::make_unique<Filter>(message);
}

// For the filters that read the table's families.
template <typename Filter>
std::unique_ptr<TableFilter> MakeOf(const FilterMsg& message, const TableRecord& table) {
  return std::make_unique<Filter>(message, table);
}

struct LeafClass {
  std::string_view id;
  std::unique_ptr<TableFilter> (*make)(const FilterMsg&, const TableRecord&);
};

// Null `make`: a filter that the service knows of but does not run.
constexpr LeafClass kLeafClasses[] = {
    {"e560ec58", Make<PrefixFilter>},
    {"36affe15", Make<PageFilter>},
    {"be2b7415", Make<KeyOnlyFilter>},
    {"f1482e61", Make<FirstKeyOnlyFilter>},
    {"9c81c84e", Make<ColumnPrefixFilter>},
    {"469dbd04", Make<RowFilter>},
    {"e56c8254", Make<QualifierFilter>},
    {"ac0ecadb", Make<ValueFilter>},
    {"3d83d73d", MakeOf<SingleColumnValueFilter>},
    {"f97998a3", Make<TimestampsFilter>},
    {"186c38c3", Make<ColumnCountGetFilter>},
    {"8285f556", Make<ColumnPaginationFilter>},
    {"1aad36f1", Make<ColumnRangeFilter>},
    {"1327171f", MakeOf<DependentColumnFilter>},
    {"80e32faa", MakeOf<FamilyFilter>},
    {"27a7bb52", Make<FirstKeyValueMatchingQualifiersFilter>},
    {"d5cd0f36", Make<FuzzyRowFilter>},
    {"e73dbdb8", Make<InclusiveStopFilter>},
    {"17544506", nullptr},  // index row
    {"4705b87e", Make<MultipleColumnPrefixFilter>},
    {"69918e01", Make<RandomRowFilter>},
    {"8f3d668d", MakeOf<SingleColumnValueExcludeFilter>},
    {"ef8e637c", Make<UniquePrefixLenFilter>},
    {"8cbdcd12", nullptr},  // document condition
};

}  // namespace

std::unique_ptr<TableFilter> ReadLeafFilter(const FilterMsg& message, const TableRecord& table) {
  const auto leaf = std::ranges::find(kLeafClasses, message.id(), &LeafClass::id);
  Require(leaf != std::end(kLeafClasses), EINVAL);
  Require(leaf->make != nullptr, EOPNOTSUPP);
  return leaf->make(message, table);
}

}  // namespace vekt::fs::minicluster

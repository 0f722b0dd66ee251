// The filters that hold no other filter, and the comparators of the compare filters.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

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
    if (!family_ || cell.family != *family_ || cell.column != state_.columnqualifier()) {
      return CellVerdict::kInclude;
    }
    found_ = true;
    if (!comparison_.Passes(cell.cell.payload)) {
      return state_.latestversiononly() ? CellVerdict::kNextRow : CellVerdict::kInclude;
    }
    matched_ = true;
    return CellVerdict::kInclude;
  }
  bool DropRow() override { return found_ ? !matched_ : state_.filterifmissing(); }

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

template <typename Filter>
std::unique_ptr<TableFilter> Make(const FilterMsg& message, const TableRecord&) {
  return std::make_unique<Filter>(message);
}

std::unique_ptr<TableFilter> MakeSingleColumnValue(const FilterMsg& message,
                                                   const TableRecord& table) {
  return std::make_unique<SingleColumnValueFilter>(message, table);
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
    {"3d83d73d", MakeSingleColumnValue},
    {"f97998a3", Make<TimestampsFilter>},
    {"186c38c3", nullptr},  // column count
    {"8285f556", nullptr},  // column pagination
    {"1aad36f1", nullptr},  // column range
    {"1327171f", nullptr},  // dependent column
    {"80e32faa", nullptr},  // family
    {"27a7bb52", nullptr},  // first key matching qualifiers
    {"d5cd0f36", nullptr},  // fuzzy row
    {"e73dbdb8", nullptr},  // inclusive stop
    {"17544506", nullptr},  // index row
    {"4705b87e", nullptr},  // multiple column prefixes
    {"69918e01", nullptr},  // random row
    {"8f3d668d", nullptr},  // single column value, excluded
    {"ef8e637c", nullptr},  // unique prefix length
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

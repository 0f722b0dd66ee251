// Lists and wrappers of filters, and a row's way through a filter.
#include "minicluster/services/table_filters.h"

#include <algorithm>

#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

// Declared ahead because lists and wrappers build their children through it, and it in turn builds
// them.
std::unique_ptr<TableFilter> ReadAt(const FilterMsg& message, const TableRecord& table, int depth);

template <typename State>
State StateOf(const FilterMsg& message) {
  State state;
  Require(state.ParseFromString(message.serializedstate()), EINVAL);
  return state;
}

// Keeps the id the filter came with, so that the next request reads the state back into the same
// class.
FilterMsg Envelope(const google::protobuf::MessageLite& state, const std::string& id) {
  FilterMsg message;
  message.set_id(id);
  message.set_serializedstate(state.SerializeAsString());
  return message;
}

// All of its filters or one of them. An empty list passes everything.
class FilterList final : public TableFilter {
 public:
  FilterList(const FilterMsg& message, const TableRecord& table, int depth) : id_(message.id()) {
    const auto state = StateOf<FilterListProto>(message);
    // An operator other than MUST_PASS_ONE counts as "all".
    all_ = state.operator_() != FilterListProto::MUST_PASS_ONE;
    for (const FilterMsg& child : state.filters()) children_.push_back(ReadAt(child, table, depth));
    included_.resize(children_.size());
  }

  void Reset() override {
    for (const auto& child : children_) child->Reset();
  }

  bool AllRemaining() override {
    // Without this an empty list under "one" would end the scan at once, since all_of is true of
    // nothing.
    if (children_.empty()) return false;
    const auto done = [](const auto& child) { return child->AllRemaining(); };
    return all_ ? std::ranges::any_of(children_, done) : std::ranges::all_of(children_, done);
  }

  bool KeysOnly() const override {
    return std::ranges::all_of(children_, [](const auto& child) { return child->KeysOnly(); });
  }

  // Every filter sees the key, except those that are done.
  bool DropRowKey(std::string_view key) override {
    // An empty "one" list would otherwise keep the starting value below, true, and drop each row.
    if (children_.empty()) return false;
    bool dropped = !all_;
    for (const auto& child : children_) {
      // Worked out before it is combined, so that a child's answer never keeps the next one from
      // seeing the key: a KeyFilter's later verdicts on cells rest on what it noted here. A
      // finished child counts as dropping the row.
      const bool drops = child->AllRemaining() || child->DropRowKey(key);
      dropped = all_ ? dropped || drops : dropped && drops;
    }
    return dropped;
  }

  // Under "all" the first filter that turns a cell down decides, and those after it do not see
  // it; under "one" every filter sees each cell, and the cell is kept if any includes it.
  CellVerdict Judge(const CellView& cell) override {
    if (children_.empty()) return CellVerdict::kInclude;
    if (all_) {
      for (const auto& child : children_) {
        if (child->AllRemaining()) return CellVerdict::kNextRow;
        const CellVerdict verdict = child->Judge(cell);
        if (verdict != CellVerdict::kInclude) return verdict;
      }
      return CellVerdict::kInclude;
    }
    // Children's kNextColumn and kNextRow shrink to kSkip here, because another child may still
    // include a later cell that such a jump would pass over.
    CellVerdict verdict = CellVerdict::kSkip;
    for (size_t i = 0; i < children_.size(); ++i) {
      included_[i] =
          !children_[i]->AllRemaining() && children_[i]->Judge(cell) == CellVerdict::kInclude;
      if (included_[i]) verdict = CellVerdict::kInclude;
    }
    return verdict;
  }

  // By the filters that included the cell.
  void Transform(Cell& cell) override {
    // Under "all" an included cell was included by each child. Under "one" this reads what the
    // last Judge left in included_, so it has to run before the next cell is judged.
    for (size_t i = 0; i < children_.size(); ++i) {
      if (all_ || included_[i]) children_[i]->Transform(cell);
    }
  }

  // Each filter in turn, whatever the operator.
  void KeepRowCells(std::vector<std::pair<int32_t, FamilyCells>>& families) override {
    for (const auto& child : children_) child->KeepRowCells(families);
  }

  bool DropRow() override {
    if (children_.empty()) return false;
    for (const auto& child : children_) {
      const bool drops = child->AllRemaining() || child->DropRow();
      // Under "all" the first child that drops settles it, under "one" the first that does not.
      // Later children are not asked, so under "all" a PageFilter counts only the rows that the
      // children before it let through.
      if (drops == all_) return drops;
    }
    return !all_;
  }

  FilterMsg State() const override {
    FilterListProto state;
    state.set_operator_(all_ ? FilterListProto::MUST_PASS_ALL : FilterListProto::MUST_PASS_ONE);
    // Asks each child for its present state, so a page count deep in the tree travels too.
    for (const auto& child : children_) *state.add_filters() = child->State();
    return Envelope(state, id_);
  }

 private:
  std::string id_;
  bool all_ = true;
  std::vector<std::unique_ptr<TableFilter>> children_;
  std::vector<bool> included_;  // Of the last cell judged, under "one".
};

template <typename State>
std::unique_ptr<TableFilter> ReadWrapped(const FilterMsg& message, const TableRecord& table,
                                         int depth) {
  const auto state = StateOf<State>(message);
  Require(state.has_filter(), EINVAL);
  return ReadAt(state.filter(), table, depth);
}

// Drops a row of which its filter turns down any cell. The filter sees the key first, so a
// filter of keys under it drops the rows that it would drop alone.
class SkipFilter final : public TableFilter {
 public:
  SkipFilter(const FilterMsg& message, const TableRecord& table, int depth)
      : id_(message.id()), filter_(ReadWrapped<SkipFilterProto>(message, table, depth)) {}

  void Reset() override {
    filter_->Reset();
    dropped_ = false;
  }
  bool DropRowKey(std::string_view key) override {
    // The answer is set aside, but a KeyFilter remembers it and turns down the row's cells with
    // kNextRow, which Judge notes in dropped_.
    filter_->DropRowKey(key);
    return false;
  }
  CellVerdict Judge(const CellView& cell) override {
    const CellVerdict verdict = filter_->Judge(cell);
    // Only judged versions count. If the newest version passes a ValueFilter and the second fails,
    // the row is dropped when two versions are wanted, but kept when one is, as PassRow then never
    // shows the second.
    dropped_ = dropped_ || verdict != CellVerdict::kInclude;
    return verdict;
  }
  void Transform(Cell& cell) override { filter_->Transform(cell); }
  void KeepRowCells(std::vector<std::pair<int32_t, FamilyCells>>& families) override {
    filter_->KeepRowCells(families);
  }
  bool DropRow() override { return dropped_; }

  FilterMsg State() const override {
    SkipFilterProto state;
    *state.mutable_filter() = filter_->State();
    return Envelope(state, id_);
  }

 private:
  std::string id_;
  std::unique_ptr<TableFilter> filter_;
  bool dropped_ = false;
};

// Passes rows while its filter does: the first key, cell or row that the filter turns down ends
// the scan.
class WhileMatchFilter final : public TableFilter {
 public:
  WhileMatchFilter(const FilterMsg& message, const TableRecord& table, int depth)
      : id_(message.id()), filter_(ReadWrapped<WhileMatchFilterProto>(message, table, depth)) {}

  // Leaves done_ alone, since the end of the scan must outlast the row.
  void Reset() override { filter_->Reset(); }
  bool AllRemaining() override { return done_ || filter_->AllRemaining(); }
  bool DropRowKey(std::string_view key) override {
    // Asked first, as the assignment below could otherwise set done_ back to false.
    if (AllRemaining()) return true;
    done_ = filter_->DropRowKey(key);
    return done_;
  }
  CellVerdict Judge(const CellView& cell) override {
    const CellVerdict verdict = filter_->Judge(cell);
    // Even a kSkip ends the scan. PassRow asks AllRemaining before the next cell and again after
    // the last, so the current row is dropped as well.
    done_ = done_ || verdict != CellVerdict::kInclude;
    return verdict;
  }
  void Transform(Cell& cell) override { filter_->Transform(cell); }
  void KeepRowCells(std::vector<std::pair<int32_t, FamilyCells>>& families) override {
    filter_->KeepRowCells(families);
  }
  bool DropRow() override {
    done_ = done_ || filter_->DropRow();
    return done_;
  }

  FilterMsg State() const override {
    WhileMatchFilterProto state;
    *state.mutable_filter() = filter_->State();
    return Envelope(state, id_);
  }

 private:
  std::string id_;
  std::unique_ptr<TableFilter> filter_;
  bool done_ = false;
};

// `depth` counts the lists and wrappers above the message.
std::unique_ptr<TableFilter> ReadAt(const FilterMsg& message, const TableRecord& table, int depth) {
  const std::string& id = message.id();
  const bool compound = id == "a42ebf64" || id == "f3df8d05" || id == "a96ebe5a";
  if (!compound) return ReadLeafFilter(message, table);
  // The outermost list or wrapper has depth 0, so 100 of them may nest and the 101st, at depth
  // 100, is refused before its state is parsed. This bounds the recursion here and in later calls
  // down the tree.
  Require(depth < kMostFilterDepth, EINVAL);
  if (id == "a42ebf64") return std::make_unique<FilterList>(message, table, depth + 1);
  if (id == "f3df8d05") return std::make_unique<SkipFilter>(message, table, depth + 1);
  return std::make_unique<WhileMatchFilter>(message, table, depth + 1);
}

}  // namespace

std::unique_ptr<TableFilter> ReadFilter(const FilterMsg& message, const TableRecord& table) {
  return ReadAt(message, table, 0);
}

// When this returns false, `families` may be left partly filtered.
bool PassRow(TableFilter& filter, std::string_view key,
             std::vector<std::pair<int32_t, FamilyCells>>& families, int maxVersions) {
  filter.Reset();
  if (filter.AllRemaining() || filter.DropRowKey(key)) return false;
  // A limit of zero or less is taken as one version.
  const size_t most = static_cast<size_t>(std::max(maxVersions, 1));
  for (auto& [id, cells] : families) {
    std::vector<Column> kept;
    bool nextRow = false;
    for (Column& column : cells.columns) {
      if (nextRow) break;
      Column out{.name = column.name};
      for (const Cell& cell : column.cells) {
        // Checked before the filter is asked. With a limit of 1 and versions 5, 4 and 3, a filter
        // that skips 5 and includes 4 never sees 3.
        if (out.cells.size() == most) break;
        if (filter.AllRemaining()) return false;
        const CellVerdict verdict =
            filter.Judge({.family = id, .column = column.name, .cell = cell});
        if (verdict == CellVerdict::kInclude) {
          // Changes the copy in `out`; the cells still to be judged stay as they were read.
          filter.Transform(out.cells.emplace_back(cell));
          continue;
        }
        if (verdict == CellVerdict::kSkip) continue;
        // Both remaining verdicts leave this column, but only kNextRow also stops the family's
        // later columns. Versions already kept stay in either case.
        nextRow = verdict == CellVerdict::kNextRow;
        break;
      }
      if (!out.cells.empty()) kept.push_back(std::move(out));
    }
    cells.columns = std::move(kept);
  }
  // Comes before the empty families are erased, because it may itself take a family's last cells.
  filter.KeepRowCells(families);
  std::erase_if(families, [](const auto& family) { return family.second.columns.empty(); });
  // Rows without cells must leave before DropRow, or a PageFilter would count them. With a page
  // size of 10 and 9 rows accepted, AllRemaining is still false here, DropRow makes the count 10
  // and the row passes; the next row is turned away at the top.
  if (families.empty() || filter.AllRemaining()) return false;
  return !filter.DropRow();
}

}  // namespace vekt::fs::minicluster

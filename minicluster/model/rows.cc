#include "minicluster/model/rows.h"

#include <algorithm>
#include <cerrno>

#include "base/byte_order.h"
#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

// The cells of a family as stored; the store wrote them, so bytes that do not read are damage.
FamilyCells CellsOf(const StoredFamily& family) {
  std::optional<FamilyCells> cells = ReadCells(family.cells(), 0);
  Require(cells.has_value(), EIO);
  return std::move(*cells);
}

StoredFamily& FamilyOf(RowRecord& row, int32_t id) {
  auto& families = *row.mutable_families();
  const auto at = std::ranges::find_if(families, [&](const auto& f) { return f.id() >= id; });
  if (at != families.end() && at->id() == id) return *at;
  const auto index = static_cast<int>(at - families.begin());
  // Repeated message fields have no insert.
  families.Add()->set_id(id);
  for (int i = families.size() - 1; i > index; --i) families.SwapElements(i, i - 1);
  return families[index];
}

Column& ColumnOf(FamilyCells& family, std::string_view name) {
  auto& columns = family.columns;
  const auto at = std::ranges::find_if(columns, [&](const Column& c) { return c.name >= name; });
  if (at != columns.end() && at->name == name) return *at;
  return *columns.insert(at, Column{.name = std::string(name)});
}

template <typename Doomed>
void EraseCells(Column& column, Doomed doomed) {
  std::erase_if(column.cells, doomed);
}

void Delete(Column& column, const Cell& cell) {
  if (cell.type == CellType::kDeleteAll) {
    EraseCells(column, [&](const Cell& stored) { return stored.time <= cell.time; });
  } else {
    EraseCells(column, [&](const Cell& stored) { return stored.time == cell.time; });
  }
}

void Insert(Column& column, const Cell& cell) {
  Delete(column, {.type = CellType::kDeleteExact, .time = cell.time});
  const auto at = std::ranges::find_if(column.cells,
                                       [&](const Cell& stored) { return stored.time < cell.time; });
  column.cells.insert(at, {.type = cell.type, .time = cell.time, .payload = cell.payload});
}

// Writes the family back, and drops it from the row once it has no columns left.
void StoreCells(RowRecord& row, int32_t id, FamilyCells& cells) {
  std::erase_if(cells.columns, [](const Column& c) { return c.cells.empty(); });
  auto& families = *row.mutable_families();
  const auto at = std::ranges::find(families, id, &StoredFamily::id);
  if (cells.columns.empty()) {
    if (at != families.end()) families.erase(at);
    return;
  }
  at->set_cells(WriteCells(cells));
}

bool Wanted(const ReadLimits& limits, std::string_view column) {
  return !limits.columns || limits.columns->empty() ||
         std::ranges::find(*limits.columns, column) != limits.columns->end();
}

bool InRange(const ReadLimits& limits, int64_t time) {
  return time >= limits.minTime && time <= limits.maxTime;
}

// Whether what a client wrote to a family only adds versions: no deletes of any kind, and its
// columns named in order, once each. Most writes are such, and they are merged into the stored
// cells without taking those apart.
bool OnlyAdds(const FamilyCells& cells) {
  if (std::ranges::any_of(cells.rowCells, &Cell::IsDelete)) return false;
  for (size_t i = 0; i < cells.columns.size(); ++i) {
    if (i > 0 && cells.columns[i - 1].name >= cells.columns[i].name) return false;
    if (std::ranges::any_of(cells.columns[i].cells, &Cell::IsDelete)) return false;
  }
  return true;
}

// The versions that a written column adds, newest first; of two at one time, the later one.
void Added(const Column& column, std::vector<const Cell*>& added) {
  added.clear();
  for (const Cell& cell : column.cells) {
    if (cell.type != CellType::kMap) added.push_back(&cell);
  }
  if (added.size() < 2) return;
  std::ranges::stable_sort(added, std::ranges::greater(), &Cell::time);
  const auto same = [](const Cell* newer, const Cell* older) { return newer->time == older->time; };
  // Of each run at one time, the last one written stays.
  std::ranges::reverse(added);
  added.erase(std::unique(added.begin(), added.end(), same), added.end());
  std::ranges::reverse(added);
}

// The stored cells of a family (empty for a new one) with what `written` adds, laid out as
// WriteCells lays them out; `written` only adds. Empty if the family is left without columns.
std::string Merged(std::string_view stored, const FamilyCells& written) {
  constexpr char kLast = static_cast<char>(0x80);
  size_t size = stored.empty() ? 1 : stored.size();
  for (const Column& column : written.columns) {
    size += 2 + column.name.size();
    for (const Cell& cell : column.cells) size += 14 + cell.payload.size();
  }
  std::string out;
  out.reserve(size);
  out += static_cast<char>(static_cast<uint8_t>(CellType::kMap) | 0x80);
  WrittenCells cells(stored);
  bool have = !stored.empty() && cells.Next();
  Require(stored.empty() || cells.ok(), EIO);
  std::vector<const Cell*> added;
  size_t last = 0;  // Where the column's last value so far begins.
  const auto name = [&out](std::string_view column) {
    out += static_cast<char>(column.size() & 0xff);
    out += static_cast<char>(column.size() >> 8);
    out += column;
  };
  const auto keep = [&] {  // The stored value in hand, then the next.
    const bool lastOfColumn = cells.lastOfColumn();
    last = out.size();
    out += cells.value();
    out[last] = static_cast<char>(out[last] & ~kLast);
    have = cells.Next();
    return !lastOfColumn;
  };
  const auto add = [&](const Cell& cell) {
    last = out.size();
    AppendCell(out, cell, false);
  };
  for (size_t w = 0; have || w < written.columns.size();) {
    const Column* column = w < written.columns.size() ? &written.columns[w] : nullptr;
    if (have && (!column || cells.column() < column->name)) {
      name(cells.column());
      while (keep()) {
      }
      out[last] = static_cast<char>(out[last] | kLast);
      continue;
    }
    ++w;
    Added(*column, added);
    const bool both = have && cells.column() == column->name;
    if (!both && added.empty()) continue;
    name(column->name);
    bool storedLeft = both;
    size_t i = 0;
    while (storedLeft || i < added.size()) {
      if (storedLeft && (i == added.size() || cells.time() > added[i]->time)) {
        storedLeft = keep();
      } else if (storedLeft && cells.time() == added[i]->time) {
        // Replaced by the version written at its time.
        const bool lastOfColumn = cells.lastOfColumn();
        have = cells.Next();
        storedLeft = !lastOfColumn;
      } else {
        add(*added[i++]);
      }
    }
    out[last] = static_cast<char>(out[last] | kLast);
  }
  Require(cells.ok() || stored.empty(), EIO);
  if (out.size() == 1) out.clear();
  return out;
}

}  // namespace

void ApplyCells(RowRecord& row, int32_t id, const FamilyCells& cells) {
  const StoredFamily* found = FindFamily(row, id);
  if (OnlyAdds(cells) && (!found || WrittenCells(found->cells()).ok())) {
    std::string merged = Merged(found ? std::string_view(found->cells()) : "", cells);
    if (!merged.empty()) {
      FamilyOf(row, id).set_cells(std::move(merged));
    } else if (found) {
      row.mutable_families()->erase(std::ranges::find(row.families(), id, &StoredFamily::id));
    }
    return;
  }
  StoredFamily& stored = FamilyOf(row, id);
  FamilyCells family = stored.has_cells() ? CellsOf(stored) : FamilyCells();
  for (const Cell& cell : cells.rowCells) {
    if (!cell.IsDelete()) continue;
    for (Column& column : family.columns) Delete(column, cell);
  }
  for (const Column& written : cells.columns) {
    Column& column = ColumnOf(family, written.name);
    for (const Cell& cell : written.cells) {
      if (cell.IsDelete()) Delete(column, cell);
    }
    for (const Cell& cell : written.cells) {
      if (!cell.IsDelete() && cell.type != CellType::kMap) Insert(column, cell);
    }
  }
  StoreCells(row, id, family);
}

void KeepNewest(RowRecord& row, int32_t id, size_t versions) {
  const StoredFamily* found = FindFamily(row, id);
  if (!found) return;
  // Most writes leave every column within bounds, which shows without a copy of the cells.
  WrittenCells written(found->cells());
  size_t run = 0;
  while (written.Next()) {
    run = written.firstOfColumn() ? 1 : run + 1;
    if (run > versions) break;
  }
  if (written.ok() && run <= versions) return;
  FamilyCells family = CellsOf(*found);
  for (Column& column : family.columns) {
    if (column.cells.size() > versions) column.cells.resize(versions);
  }
  StoreCells(row, id, family);
}

FamilyCells ReadFamily(const StoredFamily& family, const ReadLimits& limits) {
  FamilyCells read;
  for (Column& column : CellsOf(family).columns) {
    if (!Wanted(limits, column.name)) continue;
    std::erase_if(column.cells, [&](const Cell& cell) { return !InRange(limits, cell.time); });
    if (static_cast<int>(column.cells.size()) > std::max(limits.maxVersions, 1)) {
      column.cells.resize(static_cast<size_t>(std::max(limits.maxVersions, 1)));
    }
    if (!column.cells.empty()) read.columns.push_back(std::move(column));
  }
  return read;
}

namespace {

// A family's versions as the store keeps them, stepped through as WrittenCells steps through a
// family's bytes, so that one writer serves both.
class StoredVersionCells {
 public:
  explicit StoredVersionCells(std::span<const StoredVersion> versions) : versions_(versions) {}

  bool Next() {
    if (!ok_ || next_ == versions_.size()) return false;
    at_ = &versions_[next_++];
    if (ValueSize(at_->value) != at_->value.size()) return ok_ = false;
    return true;
  }
  bool ok() const { return ok_; }
  std::string_view column() const { return at_->column; }
  bool firstOfColumn() const { return at_ == versions_.data() || at_[-1].column != at_->column; }
  bool lastOfColumn() const {
    return next_ == versions_.size() || versions_[next_].column != at_->column;
  }
  std::string_view value() const { return at_->value; }
  int64_t time() const { return LoadLittleEndian<int64_t>(at_->value.data() + 1); }

 private:
  std::span<const StoredVersion> versions_;
  const StoredVersion* at_ = nullptr;
  size_t next_ = 0;
  bool ok_ = true;
};

// Writes the cells that the limits keep onto the end of `out`, each column's last value marked
// as such; nothing, and false, if no column keeps any. EIO for cells that do not read.
template <typename Cells>
bool AppendKept(Cells& cells, const ReadLimits& limits, std::string& out) {
  constexpr char kLast = static_cast<char>(0x80);
  constexpr char kMapMarker = static_cast<char>(static_cast<uint8_t>(CellType::kMap) | 0x80);
  const size_t start = out.size();
  const size_t most = static_cast<size_t>(std::max(limits.maxVersions, 1));
  out += kMapMarker;
  bool wanted = false;
  size_t kept = 0, column = 0, last = 0;
  while (cells.Next()) {
    if (cells.firstOfColumn()) {
      wanted = Wanted(limits, cells.column());
      kept = 0;
      column = out.size();
      if (wanted) {
        const auto length = static_cast<uint16_t>(cells.column().size());
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(length >> 8);
        out += cells.column();
      }
    }
    if (wanted && kept < most && InRange(limits, cells.time())) {
      last = out.size();
      out += cells.value();
      out[last] = static_cast<char>(out[last] & ~kLast);
      ++kept;
    }
    if (wanted && cells.lastOfColumn()) {
      if (kept == 0) {
        out.resize(column);
      } else {
        out[last] = static_cast<char>(out[last] | kLast);
      }
    }
  }
  Require(cells.ok(), EIO);
  if (out.size() == start + 1) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

bool AppendFamily(const StoredFamily& family, const ReadLimits& limits, std::string& out) {
  WrittenCells cells(family.cells());
  return AppendKept(cells, limits, out);
}

bool AppendVersions(std::span<const StoredVersion> family, const ReadLimits& limits,
                    std::string& out) {
  StoredVersionCells cells(family);
  return AppendKept(cells, limits, out);
}

const StoredFamily* FindFamily(const RowRecord& row, int32_t id) {
  const auto at = std::ranges::find(row.families(), id, &StoredFamily::id);
  return at == row.families().end() ? nullptr : &*at;
}

std::optional<StoredCell> Newest(const RowRecord& row, int32_t id, std::string_view name) {
  const StoredFamily* family = FindFamily(row, id);
  if (!family) return std::nullopt;
  // The first version of a column is its newest.
  WrittenCells cells(family->cells());
  while (cells.Next()) {
    if (!cells.firstOfColumn() || cells.column() != name) continue;
    StoredCell newest;
    newest.set_type(static_cast<int32_t>(cells.type()));
    newest.set_time(cells.time());
    newest.set_payload(std::string(cells.payload()));
    return newest;
  }
  Require(cells.ok(), EIO);
  return std::nullopt;
}

std::optional<std::string_view> NewestPayload(const RowRecord& row, int32_t id,
                                              std::string_view name) {
  const StoredFamily* family = FindFamily(row, id);
  if (!family) return std::nullopt;
  WrittenCells cells(family->cells());
  while (cells.Next()) {
    if (cells.firstOfColumn() && cells.column() == name) return cells.payload();
  }
  Require(cells.ok(), EIO);
  return std::nullopt;
}

void SetNewest(RowRecord& row, int32_t id, std::string_view name, int64_t time, std::string value) {
  FamilyCells written;
  written.columns.push_back(
      {.name = std::string(name),
       .cells = {{.type = CellType::kBinary8, .time = time, .payload = std::move(value)}}});
  ApplyCells(row, id, written);
}

RowRecord Shown(const RowRecord& row) {
  RowRecord shown = row;
  for (StoredFamily& family : *shown.mutable_families()) {
    for (const Column& column : CellsOf(family).columns) {
      StoredColumn& listed = *family.add_columns();
      listed.set_name(column.name);
      for (const Cell& cell : column.cells) {
        StoredCell& each = *listed.add_cells();
        each.set_type(static_cast<int32_t>(cell.type));
        each.set_time(cell.time);
        each.set_payload(cell.payload);
      }
    }
  }
  return shown;
}

}  // namespace vekt::fs::minicluster
